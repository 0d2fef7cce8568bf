/*
 * Builds the widget tree of the Options dialog in code and fills in its translated texts. setupUi
 * creates five bare page widgets, passes each to its build function, which stores the new controls
 * in the form's public pointers, then adds the button row and calls retranslateUi once the
 * pointers are set. Construction itself carries no texts: titles, labels and tool tips come from
 * retranslateUi, so that must run last. The legend table is walked twice, once to create labels
 * and once to fill them, and both walks must skip the same cells. No signals are connected and no
 * options are read here.
 */
#include "app/gui/dialog/dialog_options_ui.h"

#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// The context has to stay equal to the one in the QT_TRANSLATE_NOOP marks of k_legend; a text
// looked up under another context finds no translation and comes back in its source form.
QString tr_form(const char* text) { return QCoreApplication::translate("OptionsDialog", text); }

// Returns the pointer it was given, with its own type, so a widget can be created, named and
// stored in one expression.
template <class T>
T* named(T* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Copies the label's current font and changes just the slant, so family and size stay as they
// were. With wrap set, a long help text breaks into lines instead of forcing the dialog wide.
QLabel* italic_label(QWidget* parent, const char* name, bool wrap = false)
{
    QLabel* label = named(new QLabel(parent), name);
    QFont font = label->font();
    font.setItalic(true);
    label->setFont(font);
    label->setWordWrap(wrap);
    return label;
}

// Given a widget, the layout installs itself on it at once; given null, it has no owner until the
// caller adds it to another layout, as build_name_policy does.
QFormLayout* form(QWidget* parent)
{
    QFormLayout* layout = new QFormLayout(parent);
    layout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return layout;
}

// Takes up the spare height of a page so that the groups above it stay together at the top. Each
// call makes a new item because the layout it is added to takes ownership of it.
QSpacerItem* vspacer() { return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding); }

// The template letters in legend order: five rows of three letter/description pairs; the top middle
// pair is empty.
struct LegendPair {
    // Null marks an empty cell. The loops test this pointer alone, so a pair with a letter must
    // have a description too.
    const char* letter;
    const char* description;
};
// Holds the source texts: QT_TRANSLATE_NOOP marks them for extraction and leaves the literal
// unchanged, and retranslateUi translates them. build_name_policy repeats the dimensions as loop
// limits, so a new row needs its limit raised as well. With 15 cells and one empty there are 14
// pairs, that is 28 labels.
const LegendPair k_legend[5][3] = {
    {{"N", QT_TRANSLATE_NOOP("OptionsDialog", "Session Name")}, {nullptr, nullptr}, {"D", QT_TRANSLATE_NOOP("OptionsDialog", "Date")}},
    {{"I", QT_TRANSLATE_NOOP("OptionsDialog", "Session Number")}, {"U", QT_TRANSLATE_NOOP("OptionsDialog", "Unique tag")},
     {"T", QT_TRANSLATE_NOOP("OptionsDialog", "Time")}},
    {{"S", QT_TRANSLATE_NOOP("OptionsDialog", "Sequence number")}, {"Z", QT_TRANSLATE_NOOP("OptionsDialog", "Barcode")},
     {"M", QT_TRANSLATE_NOOP("OptionsDialog", "Milliseconds")}},
    {{"B", QT_TRANSLATE_NOOP("OptionsDialog", "Batch number")}, {"E", QT_TRANSLATE_NOOP("OptionsDialog", "Photo type (extension)")},
     {"G", QT_TRANSLATE_NOOP("OptionsDialog", "Camera group")}},
    {{"C", QT_TRANSLATE_NOOP("OptionsDialog", "Camera name")}, {"O", QT_TRANSLATE_NOOP("OptionsDialog", "Original photo name")},
     {"X", QT_TRANSLATE_NOOP("OptionsDialog", "Camera serial number")}},
};

// The controls become children of their group boxes and so of the page. Qt deletes them along with
// it, and the pointers stored in ui are borrowed, not owned.
QWidget* build_general(Ui::OptionsDialog& ui, QWidget* page)
{
    QVBoxLayout* layout = new QVBoxLayout(page);

    ui.groupPhotoPath = named(new QGroupBox(page), "groupPhotoPath");
    QHBoxLayout* pathRow = new QHBoxLayout(ui.groupPhotoPath);
    ui.combo_photoPath = named(new QComboBox(ui.groupPhotoPath), "combo_photoPath");
    ui.combo_photoPath->setEditable(true);
    // Typed text stays in the edit field; pressing Enter does not add it to the drop-down list.
    ui.combo_photoPath->setInsertPolicy(QComboBox::NoInsert);
    ui.combo_photoPath->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ui.buttonSelectPhotoPath = named(new QPushButton(ui.groupPhotoPath), "buttonSelectPhotoPath");
    pathRow->addWidget(ui.combo_photoPath);
    pathRow->addWidget(ui.buttonSelectPhotoPath);
    layout->addWidget(ui.groupPhotoPath);

    ui.groupEditor = named(new QGroupBox(page), "groupEditor");
    QGridLayout* editor = new QGridLayout(ui.groupEditor);
    // This is a radio button in spite of its name. Qt makes radio buttons with the same parent
    // exclusive, so checking this one clears radioEditorDefault and the other way round; moving
    // either into another container would break that.
    ui.check_useCustomEditor = named(new QRadioButton(ui.groupEditor), "check_useCustomEditor");
    ui.text_customEditor = named(new QLineEdit(ui.groupEditor), "text_customEditor");
    ui.buttonSelectCustomEditor = named(new QPushButton(ui.groupEditor), "buttonSelectCustomEditor");
    ui.radioEditorDefault = named(new QRadioButton(ui.groupEditor), "radioEditorDefault");
    // Gives the pair a definite state from the start; without this neither button would be checked
    // until other code sets one.
    ui.radioEditorDefault->setChecked(true);
    editor->addWidget(ui.check_useCustomEditor, 0, 0);
    editor->addWidget(ui.text_customEditor, 0, 1);
    editor->addWidget(ui.buttonSelectCustomEditor, 0, 2);
    editor->addWidget(ui.radioEditorDefault, 1, 0);
    layout->addWidget(ui.groupEditor);

    ui.groupBehaviour = named(new QGroupBox(page), "groupBehaviour");
    QVBoxLayout* behaviour = new QVBoxLayout(ui.groupBehaviour);
    ui.check_autoLoadScript = named(new QCheckBox(ui.groupBehaviour), "check_autoLoadScript");
    ui.check_checkForUpdates = named(new QCheckBox(ui.groupBehaviour), "check_checkForUpdates");
    ui.check_startMinimised = named(new QCheckBox(ui.groupBehaviour), "check_startMinimised");
    ui.check_showAutoScanBarcodeWarning = named(new QCheckBox(ui.groupBehaviour), "check_showAutoScanBarcodeWarning");
    for (QCheckBox* box : {ui.check_autoLoadScript, ui.check_checkForUpdates, ui.check_startMinimised,
                           ui.check_showAutoScanBarcodeWarning})
        behaviour->addWidget(box);
    layout->addWidget(ui.groupBehaviour);
    layout->addItem(vspacer());
    return page;
}

QWidget* build_name_policy(Ui::OptionsDialog& ui, QWidget* page)
{
    QVBoxLayout* layout = new QVBoxLayout(page);
    ui.groupFilename = named(new QGroupBox(page), "groupFilename");
    QVBoxLayout* group = new QVBoxLayout(ui.groupFilename);
    // Made without a parent because the group box already has its vertical layout and a widget can
    // hold just one; addLayout below puts the rows inside that layout.
    QFormLayout* rows = form(nullptr);
    ui.labelFilenameExpression = named(new QLabel(ui.groupFilename), "labelFilenameExpression");
    ui.text_filenameExpression = named(new QLineEdit(ui.groupFilename), "text_filenameExpression");
    ui.labelPreview = named(new QLabel(ui.groupFilename), "labelPreview");
    ui.labelFilenamePreview = italic_label(ui.groupFilename, "labelFilenamePreview");
    ui.labelFilenamePreview->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui.labelFilenameHelp = italic_label(ui.groupFilename, "labelFilenameHelp", true);
    rows->addRow(ui.labelFilenameExpression, ui.text_filenameExpression);
    rows->addRow(ui.labelPreview, ui.labelFilenamePreview);
    // The empty label fills the label column, so the help text lines up under the edit field
    // instead of starting at the left edge.
    rows->addRow(new QLabel(ui.groupFilename), ui.labelFilenameHelp);
    group->addLayout(rows);

    QFrame* legend = named(new QFrame(ui.groupFilename), "frameLegend");
    legend->setFrameShape(QFrame::StyledPanel);
    QGridLayout* grid = new QGridLayout(legend);
    for (int row = 0; row < 5; ++row) {
        for (int pair = 0; pair < 3; ++pair) {
            // A skipped cell leaves its two grid columns free, because positions come from the
            // pair index and not from a running count: in row 0 the D pair still goes to columns 4
            // and 5.
            if (!k_legend[row][pair].letter)
                continue;
            QLabel* letter = new QLabel(legend);
            QFont bold = letter->font();
            bold.setBold(true);
            bold.setPointSize(10);
            letter->setFont(bold);
            letter->setAlignment(Qt::AlignCenter);
            QLabel* description = italic_label(legend, "");
            grid->addWidget(letter, row, pair * 2);
            grid->addWidget(description, row, pair * 2 + 1);
            // The order is a contract with retranslateUi, which fills this list by a running
            // index: letter first, then its description. Row 0 gives N at 0 and 1 and D at 2 and
            // 3, so row 1 starts at 4.
            ui.legend << letter << description;
        }
    }
    group->addWidget(legend);
    layout->addWidget(ui.groupFilename);
    layout->addItem(vspacer());
    // Added after the spacer, so this line and the website label sit at the bottom of the page.
    ui.labelDocsIntro = italic_label(page, "labelDocsIntro");
    ui.label_DocsWebsite = named(new QLabel(page), "label_DocsWebsite");
    // Fixes the format in advance rather than leaving it to detection from the text, which neither
    // this function nor retranslateUi sets.
    ui.label_DocsWebsite->setTextFormat(Qt::RichText);
    layout->addWidget(ui.labelDocsIntro);
    layout->addWidget(ui.label_DocsWebsite);
    return page;
}

QWidget* build_external_api(Ui::OptionsDialog& ui, QWidget* page)
{
    QVBoxLayout* layout = new QVBoxLayout(page);
    ui.groupAPI = named(new QGroupBox(page), "groupAPI");
    QFormLayout* rows = form(ui.groupAPI);
    ui.check_enableAPI = named(new QCheckBox(ui.groupAPI), "check_enableAPI");
    ui.check_apiLiveviewConsumer = named(new QCheckBox(ui.groupAPI), "check_apiLiveviewConsumer");
    ui.labelPublisherEndpoint = named(new QLabel(ui.groupAPI), "labelPublisherEndpoint");
    ui.text_apiPublisherEndpoint = named(new QLineEdit(ui.groupAPI), "text_apiPublisherEndpoint");
    ui.labelServerEndpoint = named(new QLabel(ui.groupAPI), "labelServerEndpoint");
    ui.text_apiServerEndpoint = named(new QLineEdit(ui.groupAPI), "text_apiServerEndpoint");
    // A row with a single widget spans both columns, which suits check boxes that carry their own
    // caption.
    rows->addRow(ui.check_enableAPI);
    rows->addRow(ui.check_apiLiveviewConsumer);
    rows->addRow(ui.labelPublisherEndpoint, ui.text_apiPublisherEndpoint);
    rows->addRow(ui.labelServerEndpoint, ui.text_apiServerEndpoint);
    layout->addWidget(ui.groupAPI);
    layout->addItem(vspacer());
    return page;
}

QWidget* build_validation(Ui::OptionsDialog& ui, QWidget* page)
{
    QVBoxLayout* layout = new QVBoxLayout(page);
    ui.groupValidation = named(new QGroupBox(page), "groupValidation");
    QFormLayout* rows = form(ui.groupValidation);
    ui.check_validateFilenames = named(new QCheckBox(ui.groupValidation), "check_validateFilenames");
    ui.labelValidationExpression = named(new QLabel(ui.groupValidation), "labelValidationExpression");
    ui.text_filenameValidation = named(new QLineEdit(ui.groupValidation), "text_filenameValidation");
    ui.labelValidationStatus = named(new QLabel(ui.groupValidation), "labelValidationStatus");
    // Stays without text after retranslateUi; the caption of the row is labelValidationStatus, and
    // this label is left free for the result.
    ui.labelFilenameValidationStatus = named(new QLabel(ui.groupValidation), "labelFilenameValidationStatus");
    ui.labelValidationHelp = italic_label(ui.groupValidation, "labelValidationHelp", true);
    rows->addRow(new QLabel(ui.groupValidation), ui.check_validateFilenames);
    rows->addRow(ui.labelValidationExpression, ui.text_filenameValidation);
    rows->addRow(ui.labelValidationStatus, ui.labelFilenameValidationStatus);
    rows->addRow(new QLabel(ui.groupValidation), ui.labelValidationHelp);
    layout->addWidget(ui.groupValidation);
    layout->addItem(vspacer());
    return page;
}

// Leaves the tree without rows; just its columns and behaviour are set up here. The tree and the
// status label lie directly on the page, so there is no group box and no spacer: the tree itself
// takes the spare height.
QWidget* build_shortcuts(Ui::OptionsDialog& ui, QWidget* page)
{
    QVBoxLayout* layout = new QVBoxLayout(page);
    ui.check_legacyShortcuts = named(new QCheckBox(page), "check_legacyShortcuts");
    ui.tree_shortcuts = named(new QTreeWidget(page), "tree_shortcuts");
    ui.tree_shortcuts->setColumnCount(2);
    ui.tree_shortcuts->setSelectionMode(QAbstractItemView::NoSelection);
    ui.tree_shortcuts->setRootIsDecorated(false);
    ui.tree_shortcuts->setUniformRowHeights(true);
    ui.tree_shortcuts->setItemsExpandable(false);
    QHeaderView* header = ui.tree_shortcuts->header();
    // Stretching the last section would override the fixed width of the key column. With it off,
    // the action column absorbs changes in width and the key column stays at 180 pixels.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->resizeSection(1, 180);
    ui.label_shortcutStatus = named(new QLabel(page), "label_shortcutStatus");
    ui.label_shortcutStatus->setWordWrap(true);
    ui.buttonResetShortcuts = named(new QPushButton(page), "buttonResetShortcuts");
    QHBoxLayout* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(ui.buttonResetShortcuts);
    layout->addWidget(ui.check_legacyShortcuts);
    layout->addWidget(ui.tree_shortcuts);
    layout->addWidget(ui.label_shortcutStatus);
    layout->addLayout(buttons);
    return page;
}

}  // namespace

namespace Ui {

// Call this once for a dialog and before any pointer of the form is used, since the members have
// no initial values.
void OptionsDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("OptionsDialog"));
    dialog->resize(650, 585);
    dialog->setModal(true);
    QVBoxLayout* layout = new QVBoxLayout(dialog);

    tabs = named(new QTabWidget(dialog), "tabs");
    // The pages start without a parent; addTab below hands them to the tab widget, which then owns
    // them.
    tabPhotoDownload = named(new QWidget(), "tabPhotoDownload");
    tabNamePolicy = named(new QWidget(), "tabNamePolicy");
    tabExternalAPI = named(new QWidget(), "tabExternalAPI");
    tabValidation = named(new QWidget(), "tabValidation");
    tabShortcuts = named(new QWidget(), "tabShortcuts");
    // The titles are empty for now and are set by retranslateUi. The order of these calls is the
    // order of the tabs.
    tabs->addTab(build_general(*this, tabPhotoDownload), QString());
    tabs->addTab(build_name_policy(*this, tabNamePolicy), QString());
    tabs->addTab(build_external_api(*this, tabExternalAPI), QString());
    tabs->addTab(build_validation(*this, tabValidation), QString());
    tabs->addTab(build_shortcuts(*this, tabShortcuts), QString());
    layout->addWidget(tabs);

    QHBoxLayout* buttons = new QHBoxLayout();
    buttonResetOptions = named(new QPushButton(dialog), "buttonResetOptions");
    buttonResetOptions->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    buttonCancel = named(new QPushButton(dialog), "buttonCancel");
    buttonApply = named(new QPushButton(dialog), "buttonApply");
    buttonOK = named(new QPushButton(dialog), "buttonOK");
    buttons->addWidget(buttonResetOptions);
    buttons->addStretch();
    for (QPushButton* b : {buttonCancel, buttonApply, buttonOK}) {
        b->setMinimumWidth(60);
        // Push buttons in a dialog are auto-default unless told otherwise, and would then take
        // over the Enter key when focused. Switched off here, Enter goes to the default button,
        // OK, even while Cancel or Apply has the focus.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    buttonOK->setDefault(true);
    layout->addLayout(buttons);

    // Must follow the build functions: it writes through the pointers they set and through the
    // legend list they filled.
    retranslateUi(dialog);
    tabs->setCurrentIndex(0);
}

// Can be called again to renew the texts, since it overwrites them and creates nothing. The dialog
// argument is not used, so the window title is left alone.
void OptionsDialog::retranslateUi(QDialog*)
{
    // Tabs are found by their page widget and not by number, so reordering the addTab calls does
    // not mix up the titles.
    tabs->setTabText(tabs->indexOf(tabPhotoDownload), tr_form("General"));
    tabs->setTabText(tabs->indexOf(tabNamePolicy), tr_form("Name Policy"));
    tabs->setTabText(tabs->indexOf(tabExternalAPI), tr_form("External API"));
    tabs->setTabText(tabs->indexOf(tabValidation), tr_form("Validation"));
    tabs->setTabText(tabs->indexOf(tabShortcuts), tr_form("Shortcuts"));

    groupPhotoPath->setTitle(tr_form("Download Folder"));
    buttonSelectPhotoPath->setText(tr_form("Select ..."));
    groupEditor->setTitle(tr_form("External Editor"));
    check_useCustomEditor->setText(tr_form("Use Custom Editor"));
    buttonSelectCustomEditor->setText(tr_form("Select ..."));
    radioEditorDefault->setText(tr_form("Use Default Editor"));
    groupBehaviour->setTitle(tr_form("Application Behaviour"));
    check_autoLoadScript->setText(tr_form("Auto Load Script"));
    check_checkForUpdates->setText(tr_form("Check for Updates"));
    check_startMinimised->setText(tr_form("Start Minimised to System Tray"));
    check_showAutoScanBarcodeWarning->setText(tr_form("Show Warning About Auto Scan Barcode Performance"));

    groupFilename->setTitle(tr_form("Photo Filename"));
    labelFilenameExpression->setText(tr_form("Filename Expression:"));
    labelPreview->setText(tr_form("Preview:"));
    labelFilenameHelp->setText(
        tr_form("This controls the filename for each new downloaded photo. This can include the directory separator "
                "'/' to allow control of the sub folder name. The letters in square brackets are automatically "
                "replaced using the following rules. Each letter can also be followed by a number to set the "
                "minimum width, for example [S4]."));
    // Counts labels, not cells: it moves on by two for each pair that has a letter and stays put
    // on the empty one. It ends at 28, the size of the list, as long as this loop skips exactly
    // what build_name_policy skipped.
    int next = 0;
    for (const auto& row : k_legend)
        for (const LegendPair& pair : row) {
            if (!pair.letter)
                continue;
            legend[next++]->setText(QString::fromLatin1(pair.letter));
            legend[next++]->setText(tr_form(pair.description));
        }
    labelDocsIntro->setText(tr_form("For more information, visit the documentation website:"));

    groupAPI->setTitle(tr_form("External API"));
    check_enableAPI->setText(tr_form("Enable External API"));
    check_apiLiveviewConsumer->setText(tr_form("Enable Live view events"));
    labelPublisherEndpoint->setText(tr_form("Event publisher endpoint:"));
    labelServerEndpoint->setText(tr_form("Request/reply server endpoint:"));

    groupValidation->setTitle(tr_form("Filename Validation"));
    check_validateFilenames->setText(tr_form("Enable Filename Validation"));
    labelValidationExpression->setText(tr_form("Regular Expression:"));
    labelValidationStatus->setText(tr_form("Status:"));
    labelValidationHelp->setText(
        tr_form("This regular expression will be used to validate the final photo filename. If the filename does "
                "not match, an error popup will be shown."));

    check_legacyShortcuts->setText(tr_form("Also use the legacy single-key shortcuts"));
    check_legacyShortcuts->setToolTip(
        tr_form("A, S, I, E, Q, M and W select a camera property, T takes a photo, Z takes a multi shot, F auto "
                "focuses and R runs the script. These keys do not work while typing in a text field."));
    tree_shortcuts->setHeaderLabels({tr_form("Action"), tr_form("Key")});
    buttonResetShortcuts->setText(tr_form("Reset Shortcuts"));
    buttonResetShortcuts->setToolTip(tr_form("Reset the shortcuts to their default keys"));

    buttonResetOptions->setText(tr_form("Reset Options"));
    buttonResetOptions->setToolTip(tr_form("Reset options to their default values"));
    buttonCancel->setText(tr_form("Cancel"));
    buttonApply->setText(tr_form("Apply"));
    buttonOK->setText(tr_form("OK"));
}

}  // namespace Ui
