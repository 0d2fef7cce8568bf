/*
 * Builds the panel that edits the session name, numbers, tag, barcode and download folder, and
 * keeps it in step with the application's Options. A text, session number or folder edit goes from
 * a widget signal to an update method, which ignores a value equal to the stored one, writes the
 * option, resets numbers if asked to and applies the options; sequence and batch numbers go to the
 * grid instead. Outside changes come back through populateOptions and populateNumbering, where
 * equality tests and signal blockers keep them from counting as edits. The barcode field also has
 * an armed state, shared by the event filter and the barcode slots, which tells a committed code
 * from one being entered. Each saved photo is matched against the fallback and download folders to
 * raise or drop a warning.
 */
#include "app/gui/widget/widget_session.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"
#include "grid/gridactions.h"
#include "grid/gridmsg.h"

#include "qx/core/filesys.h"
#include "qx/core/geometry.h"
#include "qx/core/path.h"
#include "qx/db/schemacontext.h"

#include <unistd.h>

#include <QColor>
#include <QComboBox>
#include <QFileInfo>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace Ui {

// Holds only pointers: the widgets are children of the form, which deletes them, so deleting this
// object frees none of them. The private row helpers put their widgets into gridLayout_2, so
// setupUi has to create that layout before it adds the first row.
class SessionWidget {
public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* topButtonLayout;
    QToolButton* buttonOptions;
    QPushButton* buttonResyncBatchNum;
    QGridLayout* gridLayout_2;
    QLabel* label;
    QLineEdit* textSessionName;
    QToolButton* buttonClearSessionName;
    QToolButton* buttonPasteSessionName;
    QLabel* label_5;
    QSpinBox* spinSessionNum;
    QToolButton* buttonDecrSessionNum;
    QToolButton* buttonIncrSessionNum;
    QLabel* label_3;
    QSpinBox* spinSequenceNum;
    QToolButton* buttonDecrSequenceNum;
    QToolButton* buttonIncrSequenceNum;
    QHBoxLayout* horizontalLayout_2;
    QToolButton* warningBatchNum;
    QLabel* labelBatchNum;
    QSpinBox* spinBatchNum;
    QToolButton* buttonDecrBatchNum;
    QToolButton* buttonIncrBatchNum;
    QLabel* label_2;
    QLineEdit* textUniqueTag;
    QToolButton* buttonClearUniqueTag;
    QToolButton* buttonPasteUniqueTag;
    QLabel* labelBarcode;
    QLineEdit* textBarcode;
    QToolButton* buttonClearBarcode;
    QToolButton* buttonPasteBarcode;
    QGroupBox* groupDownloadFolder;
    QVBoxLayout* downloadFolderLayout;
    QComboBox* comboPhotoPath;
    QLabel* labelFallbackWarning;
    QPushButton* buttonSelectPhotoPath;

    void setupUi(QWidget* form)
    {
        form->setObjectName("SessionWidget");
        form->resize(262, 354);
        form->setFocusPolicy(Qt::ClickFocus);
        verticalLayout = qx::named<QVBoxLayout>(form, "verticalLayout");
        verticalLayout->setContentsMargins(6, 6, 6, 6);

        topButtonLayout = new QHBoxLayout();
        topButtonLayout->setObjectName("topButtonLayout");
        buttonOptions = tool(form, "buttonOptions");
        topButtonLayout->addWidget(buttonOptions);
        buttonResyncBatchNum = qx::named<QPushButton>(form, "buttonResyncBatchNum");
        topButtonLayout->addWidget(buttonResyncBatchNum);
        // The expanding spacer takes the spare width, which keeps both buttons at the left edge.
        topButtonLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addLayout(topButtonLayout);

        gridLayout_2 = new QGridLayout();
        gridLayout_2->setObjectName("gridLayout_2");
        // Grid rows share one column scheme: caption in 0, input in 1, and the two buttons in 2
        // and 3.
        textRow(form, 0, "label", "SessionName", label, textSessionName, buttonClearSessionName,
                buttonPasteSessionName);
        label_5 = caption(form, "label_5", 1);
        spinSessionNum = numberRow(form, 1, 0, "SessionNum", buttonDecrSessionNum, buttonIncrSessionNum);
        // A spin box starts at 0, which this range allows, so 1 is set by hand. The sequence and
        // batch boxes have a minimum of 1, and setting their range already lifts them to it.
        spinSessionNum->setValue(1);
        spinSessionNum->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
        label_3 = caption(form, "label_3", 2);
        spinSequenceNum = numberRow(form, 2, 1, "SequenceNum", buttonDecrSequenceNum, buttonIncrSequenceNum);
        spinSequenceNum->setMaximumWidth(80);
        spinSequenceNum->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
        // The caption cell of the batch row holds a nested layout, so the warning button can sit
        // beside the label and takes no room while it is hidden.
        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName("horizontalLayout_2");
        warningBatchNum = qx::named<QToolButton>(form, "warningBatchNum");
        horizontalLayout_2->addWidget(warningBatchNum);
        labelBatchNum = qx::named<QLabel>(form, "labelBatchNum");
        labelBatchNum->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        horizontalLayout_2->addWidget(labelBatchNum);
        gridLayout_2->addLayout(horizontalLayout_2, 3, 0);
        spinBatchNum = numberRow(form, 3, 1, "BatchNum", buttonDecrBatchNum, buttonIncrBatchNum);
        spinBatchNum->setMaximumWidth(80);
        spinBatchNum->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        textRow(form, 4, "label_2", "UniqueTag", label_2, textUniqueTag, buttonClearUniqueTag, buttonPasteUniqueTag);
        textRow(form, 5, "labelBarcode", "Barcode", labelBarcode, textBarcode, buttonClearBarcode, buttonPasteBarcode);
        verticalLayout->addLayout(gridLayout_2);
        verticalLayout->addItem(new QSpacerItem(0, 6, QSizePolicy::Minimum, QSizePolicy::Fixed));

        groupDownloadFolder = qx::named<QGroupBox>(form, "groupDownloadFolder");
        downloadFolderLayout = qx::named<QVBoxLayout>(groupDownloadFolder, "downloadFolderLayout");
        comboPhotoPath = qx::named<QComboBox>(groupDownloadFolder, "comboPhotoPath");
        comboPhotoPath->setEditable(true);
        // Text typed into the combo is not added to its list; populateOptions fills the list from
        // the folder history.
        comboPhotoPath->setInsertPolicy(QComboBox::NoInsert);
        // Sizing by a fixed count of 10 characters keeps a long path in the history from widening
        // the whole panel.
        comboPhotoPath->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        comboPhotoPath->setMinimumContentsLength(10);
        comboPhotoPath->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        downloadFolderLayout->addWidget(comboPhotoPath);
        labelFallbackWarning = qx::named<QLabel>(groupDownloadFolder, "labelFallbackWarning");
        labelFallbackWarning->setWordWrap(true);
        labelFallbackWarning->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // QColor::name() gives the "#rrggbb" form a style sheet takes, here "#f48120". The same
        // colour marks the batch label and the folder combo when they carry a warning.
        labelFallbackWarning->setStyleSheet(QString("color: %1;").arg(QColor(244, 129, 32).name()));
        downloadFolderLayout->addWidget(labelFallbackWarning);
        buttonSelectPhotoPath = qx::named<QPushButton>(groupDownloadFolder, "buttonSelectPhotoPath");
        buttonSelectPhotoPath->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        downloadFolderLayout->addWidget(buttonSelectPhotoPath, 0, Qt::AlignRight);
        verticalLayout->addWidget(groupDownloadFolder);
        verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

        qx::set_tab_chain({buttonOptions,         buttonResyncBatchNum,   textSessionName,        buttonClearSessionName,
                            buttonPasteSessionName, spinSessionNum,        buttonDecrSessionNum,   buttonIncrSessionNum,
                            spinSequenceNum,       buttonDecrSequenceNum,  buttonIncrSequenceNum,  spinBatchNum,
                            buttonDecrBatchNum,    buttonIncrBatchNum,     textUniqueTag,          buttonClearUniqueTag,
                            buttonPasteUniqueTag,  textBarcode,            buttonClearBarcode,     buttonPasteBarcode,
                            warningBatchNum});
        // Has to come last, because it dereferences widgets created throughout the code above.
        retranslateUi(form);
    }

    void retranslateUi(QWidget* form)
    {
        // "SessionWidget" is the translation context under which the texts are looked up; changing
        // it would lose their translations.
        auto tr = [](const char* text) { return QCoreApplication::translate("SessionWidget", text); };
        form->setWindowTitle(tr("Session"));
        buttonOptions->setToolTip(tr("Options"));
        buttonResyncBatchNum->setText(tr("Resync Batch Number"));
        label->setText(tr("Session Name:"));
        buttonClearSessionName->setToolTip(tr("Clear Session Name"));
        buttonPasteSessionName->setToolTip(tr("Paste contents from clipboard"));
        label_5->setText(tr("Session Number:"));
        label_3->setText(tr("Sequence Number:"));
        warningBatchNum->setToolTip(tr("Batch number is out of sync"));
        labelBatchNum->setText(tr("Batch Number:"));
        label_2->setText(tr("Unique Tag:"));
        buttonClearUniqueTag->setToolTip(tr("Clear Unique Tag"));
        buttonPasteUniqueTag->setToolTip(tr("Paste contents from clipboard"));
        labelBarcode->setText(tr("Barcode:"));
        buttonClearBarcode->setToolTip(tr("Clear Barcode"));
        buttonPasteBarcode->setToolTip(tr("Paste contents from clipboard"));
        groupDownloadFolder->setTitle(tr("Download Folder"));
        buttonSelectPhotoPath->setText(tr("Select ..."));
    }

private:
    // A text field's row: its caption, the edit "text<field>" and its buttons "buttonClear<field>" and
    // "buttonPaste<field>".
    void textRow(QWidget* form, int row, const char* captionName, const char* field, QLabel*& captionLabel,
                 QLineEdit*& edit, QToolButton*& clear, QToolButton*& paste)
    {
        captionLabel = caption(form, captionName, row);
        // For the field "Barcode" the object names become textBarcode, buttonClearBarcode and
        // buttonPasteBarcode. Each joined QByteArray is a temporary that lives until its call
        // returns, so the pointer must not be kept beyond that.
        edit = text(form, ("text" + QByteArray(field)).constData(), row);
        clear = tool(form, ("buttonClear" + QByteArray(field)).constData(), row, 2);
        paste = tool(form, ("buttonPaste" + QByteArray(field)).constData(), row, 3);
    }
    // A number's spin box "spin<field>" and its step buttons "buttonDecr<field>" and "buttonIncr<field>".
    QSpinBox* numberRow(QWidget* form, int row, int minimum, const char* field, QToolButton*& decrement,
                        QToolButton*& increment)
    {
        QSpinBox* box = spin(form, ("spin" + QByteArray(field)).constData(), row, minimum);
        decrement = step(form, ("buttonDecr" + QByteArray(field)).constData(), row, 2);
        increment = step(form, ("buttonIncr" + QByteArray(field)).constData(), row, 3);
        return box;
    }
    QLabel* caption(QWidget* form, const char* name, int row)
    {
        auto* l = new QLabel(form);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        gridLayout_2->addWidget(l, row, 0);
        return l;
    }
    QLineEdit* text(QWidget* form, const char* name, int row)
    {
        auto* edit = new QLineEdit(form);
        edit->setObjectName(name);
        edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        gridLayout_2->addWidget(edit, row, 1);
        return edit;
    }
    QSpinBox* spin(QWidget* form, const char* name, int row, int minimum)
    {
        auto* box = new QSpinBox(form);
        box->setObjectName(name);
        // The upper limit fits an int and no caller passes a negative minimum, so the slots can
        // cast the value to uint32_t without loss.
        box->setRange(minimum, 99999999);
        box->setButtonSymbols(QAbstractSpinBox::NoButtons);
        // An entry below the minimum moves to the nearest allowed value instead of going back to
        // the previous one: 0 typed as a sequence number becomes 1.
        box->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
        gridLayout_2->addWidget(box, row, 1);
        return box;
    }
    QToolButton* tool(QWidget* form, const char* name, int row = -1, int column = 0)
    {
        auto* button = new QToolButton(form);
        button->setObjectName(name);
        // With the default row of -1 the button is created but not placed, and the caller adds it
        // to a layout of its own, as setupUi does with buttonOptions.
        if (row >= 0)
            gridLayout_2->addWidget(button, row, column);
        return button;
    }
    QToolButton* step(QWidget* form, const char* name, int row, int column)
    {
        auto* button = new QToolButton(form);
        button->setObjectName(name);
        // While the button is held down, clicked is emitted again and again, and each one steps
        // the connected spin box once.
        button->setAutoRepeat(true);
        gridLayout_2->addWidget(button, row, column, Qt::AlignHCenter);
        return button;
    }
};

}  // namespace Ui

namespace qx {

namespace {

// Converts to the string type the options hold, so the update methods compare and store text in
// one form.
String utf8(const QString& text)
{
    String result;
    string_from_qstring(result, text);
    return result;
}

// Sets a line edit's text without the edit reaching its commit slot.
void set_text_silently(QLineEdit* edit, const QString& text)
{
    // The blocker holds back all signals of the edit, so the caller has to write the matching
    // option itself.
    const QSignalBlocker blocker(edit);
    edit->setText(text);
}

}  // namespace

SessionWidget::SessionWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::SessionWidget)
{
    m_ui->setupUi(this);
    // Without keyboard tracking a typed number is reported once, when editing ends. Otherwise
    // typing 120 would deliver 1, 12 and 120, and each could reset the other numbers or reach the
    // grid.
    m_ui->spinSessionNum->setKeyboardTracking(false);
    m_ui->spinSequenceNum->setKeyboardTracking(false);
    m_ui->spinBatchNum->setKeyboardTracking(false);
    m_ui->warningBatchNum->hide();
    m_ui->labelFallbackWarning->hide();

    auto* menu = new QMenu(this);
    auto* action = new QWidgetAction(this);
    auto* container = new QWidget(this);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    // The options widget is a member object, not a heap child. It is destroyed with the members,
    // before the QWidget base deletes the container, and takes itself out of its parent then, so
    // it is not deleted twice.
    layout->addWidget(&m_optionsWidget);
    action->setDefaultWidget(container);
    menu->addAction(action);
    m_ui->buttonOptions->setMenu(menu);
    m_ui->buttonOptions->setPopupMode(QToolButton::InstantPopup);

    // Without an application object the panel is still built, but it hears of no outside changes
    // and its resync button does nothing.
    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::optionsChanged, this, &SessionWidget::populateOptions);
        connect(app, &GUIApplication::numberingChanged, this, &SessionWidget::populateNumbering);
        connect(app, &GUIApplication::warningsUpdated, this, &SessionWidget::warningsUpdated);
        connect(app, &GUIApplication::photoSaved, this, &SessionWidget::handlePhotoSaved);
        connect(m_ui->buttonResyncBatchNum, &QPushButton::clicked, app->actions(), &Actions::syncBatchNumber);
    }
    // textChanged also fires for text set by code, so populateOptions reaches these two slots as
    // well; they find the option already equal and return.
    connect(m_ui->textSessionName, &QLineEdit::textChanged, this, &SessionWidget::updateSessionName);
    connect(m_ui->textUniqueTag, &QLineEdit::textChanged, this, &SessionWidget::updateUniqueTag);
    // textEdited fires only for the user's own edits, which lets feedBarcode rewrite the field
    // without calling itself. The code is committed at editingFinished, so a partly typed one is
    // not recorded.
    connect(m_ui->textBarcode, &QLineEdit::textEdited, this, &SessionWidget::feedBarcode);
    connect(m_ui->textBarcode, &QLineEdit::editingFinished, this, &SessionWidget::endBarcode);
    connect(m_ui->textBarcode, &QLineEdit::textChanged, m_ui->textBarcode, &QLineEdit::setToolTip);
    // The filter sees a key before the edit handles it, which is the only moment when the cursor
    // can still be moved for that key.
    m_ui->textBarcode->installEventFilter(this);
    connect(m_ui->spinSessionNum, &QSpinBox::valueChanged, this, &SessionWidget::updateSessionNum);
    connect(m_ui->spinSequenceNum, &QSpinBox::valueChanged, this, &SessionWidget::updateSequenceNum);
    connect(m_ui->spinBatchNum, &QSpinBox::valueChanged, this, &SessionWidget::updateBatchNum);
    connect(m_ui->buttonDecrSessionNum, &QToolButton::clicked, m_ui->spinSessionNum, &QSpinBox::stepDown);
    connect(m_ui->buttonIncrSessionNum, &QToolButton::clicked, m_ui->spinSessionNum, &QSpinBox::stepUp);
    connect(m_ui->buttonDecrSequenceNum, &QToolButton::clicked, m_ui->spinSequenceNum, &QSpinBox::stepDown);
    connect(m_ui->buttonIncrSequenceNum, &QToolButton::clicked, m_ui->spinSequenceNum, &QSpinBox::stepUp);
    connect(m_ui->buttonDecrBatchNum, &QToolButton::clicked, m_ui->spinBatchNum, &QSpinBox::stepDown);
    connect(m_ui->buttonIncrBatchNum, &QToolButton::clicked, m_ui->spinBatchNum, &QSpinBox::stepUp);
    connect(m_ui->buttonPasteSessionName, &QToolButton::clicked, this, &SessionWidget::pasteSessionName);
    connect(m_ui->buttonPasteUniqueTag, &QToolButton::clicked, this, &SessionWidget::pasteUniqueTag);
    connect(m_ui->buttonPasteBarcode, &QToolButton::clicked, this, &SessionWidget::pasteBarcode);
    connect(m_ui->buttonClearSessionName, &QToolButton::clicked, this, &SessionWidget::clearSessionName);
    connect(m_ui->buttonClearUniqueTag, &QToolButton::clicked, this, &SessionWidget::clearUniqueTag);
    connect(m_ui->buttonClearBarcode, &QToolButton::clicked, this, &SessionWidget::clearBarcode);
    // The download folder is taken only once the user settles on it: applying it on every keystroke
    // would make each partly typed path the live download folder (photos arriving meanwhile would be
    // filed there) and, with reset on edit, reset the numbers on every key.
    connect(m_ui->comboPhotoPath, &QComboBox::textActivated, this, &SessionWidget::commitPhotoPath);
    connect(m_ui->comboPhotoPath->lineEdit(), &QLineEdit::editingFinished, this,
            [this]() { commitPhotoPath(m_ui->comboPhotoPath->currentText()); });
    connect(m_ui->buttonSelectPhotoPath, &QPushButton::clicked, this, &SessionWidget::selectPhotoPath);

    // Fills the form from the current state, since the signals connected above report only later
    // changes; the same goes for the numbers and the warnings.
    populateOptions();
    populateNumbering();
    if (grid_t* grid = panel_grid())
        warningsUpdated(*grid_warnings(*grid));
}

SessionWidget::~SessionWidget()
{
    // A panel closed as a window of its own hides on its way out, after this: the field that had the
    // keyboard would report the end of its editing to slots that read the form.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
    // Frees the struct of pointers only; the widgets themselves go with the QWidget base. The null
    // is what eventFilter tests, should an event reach it after this line.
    delete m_ui;
    m_ui = nullptr;
}

namespace {

// An event that puts text into a line edit where its cursor is: a character typed (a scanner types),
// a paste by the keyboard, or an input method's committed text.
bool inserts_text(QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const QKeyEvent* key = static_cast<QKeyEvent*>(event);
        // Asked before the text test, because the text of the paste shortcut's key event is not
        // what gets inserted.
        if (key->matches(QKeySequence::Paste))
            return true;
        const QString text = key->text();
        // A typed 7 is printable and counts. Return, Backspace and most control combinations carry
        // a control character, and arrow keys carry no text, so they do not.
        return !text.isEmpty() && text.at(0).isPrint();
    }
    // An event that only updates the text being composed has an empty commit string and does not
    // count.
    if (event->type() == QEvent::InputMethod)
        return !static_cast<QInputMethodEvent*>(event)->commitString().isEmpty();
    return false;
}

}  // namespace

// Only prepares the cursor and never consumes the event: the base class returns false, so the edit
// goes on to handle the key with the cursor where this put it.
bool SessionWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (m_ui && watched == m_ui->textBarcode) {
        // Left by the keyboard, the field shows a code typed or scanned into it from its start (not
        // for its own context menu).
        if (event->type() == QEvent::FocusOut &&
            static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
            m_ui->textBarcode->setCursorPosition(0);
        // While the field shows the last code, the first character of the next scan goes after it
        // whole, as the feed expects, however the field got the keyboard: a shortcut or Tab selects
        // the code, a click puts the cursor inside it, and the character would replace or split it.
        // Only what inserts text is moved: keys that move, select, copy or delete work as usual.
        else if (m_barcodeArmed && inserts_text(event))
            m_ui->textBarcode->end(false);
    }
    return QWidget::eventFilter(watched, event);
}

// Replaces the field's text without its signals, so neither the commit nor the feed runs. It
// leaves m_barcodeText alone, and each caller goes on to call armBarcodeFeed; with a stale text
// there, feedBarcode would cut the next code at the wrong length.
void SessionWidget::showBarcode(const QString& text)
{
    const QSignalBlocker blocker(m_ui->textBarcode);
    show_text_from_start(m_ui->textBarcode, text);
}

void SessionWidget::populateOptions()
{
    Options* options = panel_options();
    // An unchanged version means there is nothing new to show, so repeated signals cost little and
    // leave the fields alone.
    if (!options || options->m_version == m_optionsVersion)
        return;
    // Recorded before the fields are filled, so a call that comes back in meanwhile returns at
    // once.
    m_optionsVersion = options->m_version;

    const QString sessionName = qstring_from_string(options->sessionName);
    // setText moves the cursor to the end, so equal text is left alone; otherwise someone typing
    // in the middle of the name would lose their place.
    if (m_ui->textSessionName->text() != sessionName)
        m_ui->textSessionName->setText(sessionName);
    const QString uniqueTag = qstring_from_string(options->uniqueTag);
    if (m_ui->textUniqueTag->text() != uniqueTag)
        m_ui->textUniqueTag->setText(uniqueTag);
    const QString barcode = qstring_from_string(options->barcode);
    if (m_ui->textBarcode->text() != barcode) {
        showBarcode(barcode);
        // The field now shows a stored code, so the next character typed has to start a new one.
        armBarcodeFeed();
    }

    {
        const QSignalBlocker blocker(m_ui->comboPhotoPath);
        const QString photoPath = qstring_from_path(options->photoPath);
        m_ui->comboPhotoPath->clear();
        for (const string_t& entry : options->photoPathHistory)
            m_ui->comboPhotoPath->addItem(qstring_from_string(entry));
        // Keeps the current folder in the list even when the history lacks it: with the history
        // /a, /b and the folder /c the list reads /c, /a, /b.
        if (!photoPath.isEmpty() && m_ui->comboPhotoPath->findText(photoPath, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            m_ui->comboPhotoPath->insertItem(0, photoPath);
        // Has to follow the filling of the list, because the first item added to an empty combo
        // becomes current and puts its own text into the edit. With no folder set, this empties
        // the edit again.
        m_ui->comboPhotoPath->setEditText(photoPath);
    }

    if (m_ui->spinSessionNum->value() != int(options->sessionNum)) {
        // The box clamps to its range, and the blocker keeps a clamped value from coming back as
        // an edit that overwrites the stored number.
        const QSignalBlocker blocker(m_ui->spinSessionNum);
        m_ui->spinSessionNum->setValue(int(options->sessionNum));
    }
}

// Unlike populateOptions this has no version test, so it compares on each call. It reads the
// numbers from the options, although edits made here are sent to the grid.
void SessionWidget::populateNumbering()
{
    const Options* options = panel_options();
    if (!options)
        return;
    if (m_ui->spinSequenceNum->value() != int(options->sequenceNum)) {
        // Keeps a clamped number from being sent to the grid: for a stored 0 the box shows 1, and
        // the blocker stops that 1 from counting as an edit.
        const QSignalBlocker blocker(m_ui->spinSequenceNum);
        m_ui->spinSequenceNum->setValue(int(options->sequenceNum));
    }
    if (m_ui->spinBatchNum->value() != int(options->batchNum)) {
        const QSignalBlocker blocker(m_ui->spinBatchNum);
        m_ui->spinBatchNum->setValue(int(options->batchNum));
    }
}

// Callers come here only after finding that their value really changed, so committing the same
// text twice does not restart the numbering. The spin boxes are not set here; they follow through
// populateNumbering.
void SessionWidget::resetNumbersOnEdit()
{
    const Options* options = panel_options();
    grid_t* grid = panel_grid();
    if (!options || !grid)
        return;
    if (options->resetSequenceNumOnEdit)
        grid_set_sequence_num(*grid, 1);
    if (options->resetBatchNumOnEdit)
        grid_set_batch_num(*grid, 1);
}

void SessionWidget::updateSessionName(const QString& text)
{
    Options* options = panel_options();
    const String value = utf8(text);
    // Ends the round trip when populateOptions sets the text, and does so before any number is
    // reset.
    if (!options || options->sessionName == value)
        return;
    options->sessionName = value;
    resetNumbersOnEdit();
    if (options->clearTextFieldsOnEdit) {
        // The dependent values are cleared in the options as well as in the fields, and the one
        // apply() below covers them together with the new name.
        options->uniqueTag = String();
        options->barcode = String();
        set_text_silently(m_ui->textUniqueTag, QString());
        showBarcode(QString());
        armBarcodeFeed();
    }
    options->apply();
}

// Works like updateSessionName, but leaves the other text fields as they are.
void SessionWidget::updateUniqueTag(const QString& text)
{
    Options* options = panel_options();
    const String value = utf8(text);
    if (!options || options->uniqueTag == value)
        return;
    options->uniqueTag = value;
    resetNumbersOnEdit();
    options->apply();
}

// Fills candidate even when it returns false. It also returns false without options, so a true
// result tells updatePhotoPath that its own options pointer is not null.
bool SessionWidget::photoPathDiffers(const QString& text, Path& candidate) const
{
    const Options* options = panel_options();
    // Compared in the stored form, so a text that only normalises to the current folder changes nothing.
    path_from_qstring(candidate, text);
    return options && !string_eq(&dirpath_str(candidate), &dirpath_str(options->photoPath));
}

void SessionWidget::updatePhotoPath(const QString& text)
{
    Options* options = panel_options();
    Path candidate;
    if (!photoPathDiffers(text, candidate))
        return;
    dirpath_copy(options->photoPath, candidate);
    resetNumbersOnEdit();
    options->apply();
    // Another folder: whether it takes the photos shows with the next one.
    setFallbackWarning(QString());
}

void SessionWidget::commitPhotoPath(const QString& text)
{
    // Return reports one choice twice (activation and the end of editing): the second finds the
    // folder unchanged and does nothing.
    Path candidate;
    // Tested here as well as in updatePhotoPath, because after that call the folder no longer
    // differs and there would be no telling whether the history needs an entry.
    if (!photoPathDiffers(text, candidate))
        return;
    updatePhotoPath(text);
    commitPhotoPathHistory();
}

void SessionWidget::updateBarcode(const QString& text)
{
    Options* options = panel_options();
    const String value = utf8(text);
    // A code equal to the stored one ends here, so leaving the field after Return has committed it
    // neither resets the numbers nor adds the barcode to the grid again.
    if (!options || options->barcode == value)
        return;
    options->barcode = value;
    options->apply();
    resetNumbersOnEdit();
    // An empty value clears the option but adds no barcode to the grid. The numbers are reset
    // before the code is added.
    if (grid_t* grid = panel_grid(); grid && !value.isEmpty()) {
        rect_t none;
        rect_init(&none);
        grid_add_barcode(*grid, -1, string_cstr(&value), "", none);
    }
}

void SessionWidget::feedBarcode(const QString& text)
{
    if (!m_barcodeArmed)
        return;
    // The field still shows the last committed code: what was typed after it is the start of the
    // next one.
    const qsizetype n = m_barcodeText.size();
    // With 12345 committed, a typed 7 makes the text 123457, and cutting the first 5 characters
    // leaves 7. Text no longer than the old code, such as 1234 after Backspace, leaves the field
    // empty. The cut relies on eventFilter having put the cursor at the end.
    const QString next = text.size() > n ? text.mid(n) : QString();
    // Disarmed from here on, so the following characters simply append: 7, then 78, until
    // endBarcode arms the feed again.
    m_barcodeArmed = false;
    m_barcodeText.clear();
    m_ui->textBarcode->setText(next);
}

// Runs on Return and when the field loses the keyboard, so a scanner that ends its code with
// Return commits it without further action.
void SessionWidget::endBarcode()
{
    updateBarcode(m_ui->textBarcode->text());
    armBarcodeFeed();
}

// Call it once the field shows its final text, because the length remembered here is where
// feedBarcode cuts. After a clear that length is 0, and the next text is kept whole.
void SessionWidget::armBarcodeFeed()
{
    m_barcodeArmed = true;
    m_barcodeText = m_ui->textBarcode->text();
}

void SessionWidget::updateSessionNum(int sessionNum)
{
    Options* options = panel_options();
    if (!options || options->sessionNum == uint32_t(sessionNum))
        return;
    options->sessionNum = uint32_t(sessionNum);
    resetNumbersOnEdit();
    // A new session number clears the session name too, while updateSessionName clears only the
    // tag and the barcode.
    if (options->clearTextFieldsOnEdit) {
        options->sessionName = String();
        options->uniqueTag = String();
        options->barcode = String();
        set_text_silently(m_ui->textSessionName, QString());
        set_text_silently(m_ui->textUniqueTag, QString());
        showBarcode(QString());
        armBarcodeFeed();
    }
    options->apply();
}

// Goes to the grid without comparing first; no loop arises, because populateNumbering sets the box
// with its signals blocked.
void SessionWidget::updateSequenceNum(int sequenceNum)
{
    if (grid_t* grid = panel_grid())
        grid_set_sequence_num(*grid, uint32_t(sequenceNum));
}

void SessionWidget::updateBatchNum(int batchNum)
{
    if (grid_t* grid = panel_grid())
        grid_set_batch_num(*grid, uint32_t(batchNum));
}

void SessionWidget::warningsUpdated(qx::gridwarnings_t warnings)
{
    // The normal state sets white explicitly instead of clearing the style sheet, so the label
    // does not fall back to the palette's text colour.
    const QString normal = QString("color: %1;").arg(QColor(255, 255, 255).name());
    const QString warning = QString("color: %1;").arg(QColor(244, 129, 32).name());
    set_visible_if_changed(m_ui->warningBatchNum, warnings.batch_num_mismatch);
    m_ui->labelBatchNum->setStyleSheet(warnings.batch_num_mismatch ? warning : normal);
}

void SessionWidget::handlePhotoSaved(PhotoId photoId)
{
    const Options* options = panel_options();
    // The global context is tested before SchemaContext is constructed for the lookup.
    if (!options || !gblCtx)
        return;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (!photo.id.isValid() || photo.filename.isEmpty())
        return;
    const QString file = QString::fromUtf8(photo.filename.c_str());
    const QString fallback = qstring_from_path(options->fallbackPath);
    const QString folder = qstring_from_path(options->photoPath);
    // The added slash keeps a sibling from matching: /data/fb matches /data/fb/1.jpg but not
    // /data/fb2/1.jpg. The fallback is tested first because it may lie inside the download folder,
    // where its files would match both. A photo in neither folder leaves the warning as it is.
    if (!fallback.isEmpty() && file.startsWith(fallback + '/')) {
        // Names the folder that actually holds the file, which may be a subfolder of the fallback.
        const QString where = QFileInfo(file).absolutePath();
        const bool full = download_folder_trouble(dirpath_cstr(options->photoPath), photo.num_bytes) ==
                          DownloadTrouble::Full;
        setFallbackWarning(full ? tr("Photos are going to the fallback folder %1: the download folder %2 is full.")
                                      .arg(where, folder)
                                : tr("Photos are going to the fallback folder %1: the download folder %2 cannot "
                                     "be written.")
                                      .arg(where, folder));
    } else if (!folder.isEmpty() && file.startsWith(folder + '/')) {
        // A photo saved in the download folder again: the trouble is over.
        setFallbackWarning(QString());
    }
}

// An empty text withdraws the warning: the label is hidden, and the combo loses its colour and its
// tooltip.
void SessionWidget::setFallbackWarning(const QString& text)
{
    // One warning, shown while photos go astray: a second photo of a Shoot changes nothing on screen.
    if (m_ui->labelFallbackWarning->text() != text)
        m_ui->labelFallbackWarning->setText(text);
    set_visible_if_changed(m_ui->labelFallbackWarning, !text.isEmpty());
    // The folder named above it is not where the photos are.
    const QString style = text.isEmpty() ? QString() : QString("color: %1;").arg(QColor(244, 129, 32).name());
    if (m_ui->comboPhotoPath->styleSheet() != style)
        m_ui->comboPhotoPath->setStyleSheet(style);
    m_ui->comboPhotoPath->setToolTip(text);
}

QString SessionWidget::fallbackWarning() const
{
    // isHidden tells whether the label itself was hidden. isVisible would also be false while the
    // whole panel is not on screen, and an active warning would then read as none.
    return m_ui->labelFallbackWarning->isHidden() ? QString() : m_ui->labelFallbackWarning->text();
}

// Explains a save that has already gone elsewhere, so it has no result for a folder without
// trouble. A missing folder is reported first, then lack of room, and permissions decide the rest.
DownloadTrouble download_folder_trouble(const char* folder, uint64_t photoBytes)
{
    fileinfo_t info;
    filesys_query(info, folder);
    if (!info.exists || !info.is_dir)
        return DownloadTrouble::NotWritable;
    // At least one byte is required because free space is never below 0: for a photo size of 0, a
    // disk with nothing left would otherwise not count as full. A photo of 5000000 bytes with
    // 3000000 free gives Full.
    if (filesys_free_space(folder) < std::max<uint64_t>(photoBytes, 1))
        return DownloadTrouble::Full;
    // A folder that takes files and has room now ran out of it while the photo was written: the saves of
    // several cameras share the disk, and a photo that did not fit is removed again, which gives its room
    // back.
    return access(folder, W_OK | X_OK) == 0 ? DownloadTrouble::Full : DownloadTrouble::NotWritable;
}

void SessionWidget::pasteSessionName()
{
    // With signals on, clear() would commit an empty name first, resetting numbers and perhaps
    // clearing fields, before the paste committed the real one. Blocked, the two steps end in the
    // single update below.
    const QSignalBlocker blocker(m_ui->textSessionName);
    m_ui->textSessionName->clear();
    m_ui->textSessionName->paste();
    updateSessionName(m_ui->textSessionName->text());
}

void SessionWidget::pasteUniqueTag()
{
    const QSignalBlocker blocker(m_ui->textUniqueTag);
    m_ui->textUniqueTag->clear();
    m_ui->textUniqueTag->paste();
    updateUniqueTag(m_ui->textUniqueTag->text());
}

void SessionWidget::pasteBarcode()
{
    // The blocker also keeps the paste from feedBarcode: with 12345 committed and the feed armed,
    // a pasted 999 would be shorter than the old code and be thrown away.
    const QSignalBlocker blocker(m_ui->textBarcode);
    m_ui->textBarcode->clear();
    m_ui->textBarcode->paste();
    // Sets the same text again so that the field shows its start, since pasting leaves the cursor
    // at the end.
    showBarcode(m_ui->textBarcode->text());
    updateBarcode(m_ui->textBarcode->text());
    armBarcodeFeed();
}

void SessionWidget::clearSessionName()
{
    // The clear is silent and the update is called directly, so the empty name is committed once.
    const QSignalBlocker blocker(m_ui->textSessionName);
    m_ui->textSessionName->clear();
    updateSessionName(QString());
}

void SessionWidget::clearUniqueTag()
{
    const QSignalBlocker blocker(m_ui->textUniqueTag);
    m_ui->textUniqueTag->clear();
    updateUniqueTag(QString());
}

// The update runs even though the field is already empty, because it is what clears the stored
// code; the feed is armed last, on the empty text.
void SessionWidget::clearBarcode()
{
    showBarcode(QString());
    updateBarcode(QString());
    armBarcodeFeed();
}

void SessionWidget::focusBarcode()
{
    // A line edit selects its whole text when focus comes by shortcut. While the feed is armed,
    // eventFilter drops that selection at the first character, so the next scan does not overwrite
    // the code shown.
    m_ui->textBarcode->setFocus(Qt::ShortcutFocusReason);
}

void SessionWidget::selectPhotoPath()
{
    // The chooser may change the process's current folder; relative paths elsewhere rely on it.
    const Path current(KNOWNFOLDER_Current);
    const QString folder = QFileDialog::getExistingDirectory(
        this, tr("Select the folder to use when saving downloaded photos"), m_ui->comboPhotoPath->currentText(),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // An empty result means the chooser was cancelled, and the folder and its history stay as they
    // were.
    if (!folder.isEmpty()) {
        {
            const QSignalBlocker blocker(m_ui->comboPhotoPath);
            m_ui->comboPhotoPath->setEditText(folder);
        }
        updatePhotoPath(folder);
        // Called without a test for change, so picking the current folder again still passes it to
        // the history; commitPhotoPath returns early in that case.
        commitPhotoPathHistory();
    }
    // Reached after a choice and after a cancel alike, so the saved folder is restored either way.
    filesys_chdir(string_cstr(&dirpath_str(current)));
}

// Takes the folder from the options and not from the combo, so the new folder must be stored
// first, as updatePhotoPath does. The combo's list is not touched here; populateOptions rebuilds
// it from the history.
void SessionWidget::commitPhotoPathHistory()
{
    Options* options = panel_options();
    if (!options)
        return;
    options->addPhotoPathHistory(&dirpath_str(options->photoPath));
    options->save();
    options->apply();
}

}  // namespace qx
