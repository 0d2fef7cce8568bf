/*
 * Holds the common dialog base and the language, error, notice, warning and about dialogs, with
 * the code that builds their forms. For each form, setupUi creates the widgets and ends in
 * retranslateUi, which fills in the fixed texts; the qx class then replaces what depends on
 * product data, options or arguments and connects most of the signals. Accepting or rejecting a
 * dialog runs through Dialog::done, which hands the keyboard back to the parent window. Results
 * are read from the dialog object after it has run, and nothing here writes an option. Two free
 * functions at the end show a dialog on their own, one of them creating its own QApplication.
 */
#include "app/gui/gui_dialogs.h"

#include "app/appcontext.h"
#include "app/cmdline.h"
#include "app/gui/gui_application.h"
#include "app/gui/gui_dialogs_ui.h"
#include "app/gui/qthelpers.h"
#include "app/notice.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "qx/core/base.h"
#include "qx/core/context.h"
#include "qx/core/file.h"
#include "qx/core/log.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QStyle>
#include <QTimer>

#include <cstdlib>
#include <cstring>

namespace {

// The context is the bare form name, such as "ErrorDialog", while tr() inside the qx classes looks
// under the class's own context. A text moved between the two needs its translation moved as well.
QString tr_form(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

// Starts from the label's own font, so family and style follow the application and just size and
// weight are changed.
QLabel* heading(QWidget* parent, const char* name, int points, bool centred)
{
    QLabel* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setPointSize(points);
    font.setWeight(QFont::Bold);
    label->setFont(font);
    if (centred)
        label->setAlignment(Qt::AlignCenter);
    return label;
}

// A minimumWidth of 0 sets no minimum, and the button keeps the size its style and text give it.
QPushButton* button(QWidget* parent, const char* name, int minimumWidth = 0)
{
    QPushButton* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    if (minimumWidth)
        b->setMinimumWidth(minimumWidth);
    return b;
}

QSpacerItem* vspacer(int height = 40)
{
    return new QSpacerItem(20, height, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

QSpacerItem* hspacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// Takes a pointer to member, so one helper reads whichever string field the caller names, for
// example the version or the display name. Without product information the result is an empty
// string, which callers show or use as a path without a check of their own.
QString product_text(const string_t productinfo_t::*field)
{
    const productinfo_t* info = productinfo_get();
    return info ? qstring_from_string(info->*field) : QString();
}

// QIcon scales down to the requested square but does not enlarge a smaller bitmap. An empty path
// gives a null pixmap, and the logo label then stays blank.
QPixmap app_icon_pixmap(int size)
{
    return QIcon(product_text(&productinfo_t::icon_path)).pixmap(size, size);
}

// qobject_cast yields null when there is no application object or when it is not a
// qx::GUIApplication, and the call then does nothing.
void install_translators(const QString& locale)
{
    if (qx::GUIApplication* app = qobject_cast<qx::GUIApplication*>(QCoreApplication::instance()))
        app->installTranslators(locale);
}

}  // namespace

namespace Ui {

void LanguageDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("LanguageDialog"));
    dialog->setModal(true);
    dialog->resize(360, 260);
    dialog->setMinimumSize(360, 260);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    horizontalLayout_logo = new QHBoxLayout();
    horizontalLayout_logo->setObjectName(QStringLiteral("horizontalLayout_logo"));
    label_logo = new QLabel(dialog);
    label_logo->setObjectName(QStringLiteral("label_logo"));
    horizontalLayout_logo->addWidget(label_logo);
    verticalLayout->addLayout(horizontalLayout_logo);
    labelTitle = heading(dialog, "labelTitle", 14, true);
    verticalLayout->addWidget(labelTitle);
    labelHeading = new QLabel(dialog);
    labelHeading->setObjectName(QStringLiteral("labelHeading"));
    labelHeading->setAlignment(Qt::AlignCenter);
    labelHeading->setWordWrap(true);
    labelHeading->setMargin(10);
    verticalLayout->addWidget(labelHeading);
    combo_language = new QComboBox(dialog);
    combo_language->setObjectName(QStringLiteral("combo_language"));
    combo_language->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    verticalLayout->addWidget(combo_language);
    verticalLayout->addItem(vspacer(20));
    labelRestartHint = new QLabel(dialog);
    labelRestartHint->setObjectName(QStringLiteral("labelRestartHint"));
    labelRestartHint->setWordWrap(true);
    verticalLayout->addWidget(labelRestartHint);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    buttonRestart = button(dialog, "buttonRestart");
    horizontalLayout->addWidget(buttonRestart);
    horizontalLayout->addItem(hspacer());
    buttonCancel = button(dialog, "buttonCancel");
    horizontalLayout->addWidget(buttonCancel);
    buttonOK = button(dialog, "buttonOK");
    buttonOK->setDefault(true);
    horizontalLayout->addWidget(buttonOK);
    verticalLayout->addLayout(horizontalLayout);
    // The buttons are created in their visual order, and the chain Restart, Cancel, OK keeps the
    // keyboard in step with it, starting from the combo box.
    QWidget::setTabOrder(combo_language, buttonRestart);
    QWidget::setTabOrder(buttonRestart, buttonCancel);
    QWidget::setTabOrder(buttonCancel, buttonOK);
    // Has to come last, because retranslateUi dereferences the widgets created above.
    retranslateUi(dialog);
}

// Runs a second time whenever changeEvent sees a language change, so it may set nothing but fixed
// texts. The logo, the entries of the combo box and the visibility of the restart widgets are left
// to the constructor and the combo handler.
void LanguageDialog::retranslateUi(QDialog*)
{
    labelTitle->setText(tr_form("LanguageDialog", "Language"));
    labelHeading->setText(tr_form("LanguageDialog", "Choose your preferred language:"));
    labelRestartHint->setText(tr_form("LanguageDialog", "A restart is required to apply the new language."));
    buttonRestart->setText(tr_form("LanguageDialog", "Restart"));
    buttonCancel->setText(tr_form("LanguageDialog", "Cancel"));
    buttonOK->setText(tr_form("LanguageDialog", "OK"));
}

void ErrorDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("ErrorDialog"));
    dialog->resize(800, 300);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    labelTitle = heading(dialog, "labelTitle", 12, false);
    verticalLayout->addWidget(labelTitle);
    label_2 = new QLabel(dialog);
    label_2->setObjectName(QStringLiteral("label_2"));
    label_2->setOpenExternalLinks(true);
    verticalLayout->addWidget(label_2);
    label_3 = new QLabel(dialog);
    label_3->setObjectName(QStringLiteral("label_3"));
    label_3->setOpenExternalLinks(true);
    verticalLayout->addWidget(label_3);
    label_4 = new QLabel(dialog);
    label_4->setObjectName(QStringLiteral("label_4"));
    verticalLayout->addWidget(label_4);
    text = new QPlainTextEdit(dialog);
    // Read-only still allows selecting and copying, which the user needs in order to pass the text
    // on.
    text->setObjectName(QStringLiteral("text"));
    text->setReadOnly(true);
    // The family is kept for a saved layout; the hint picks the system's typewriter font for it.
    QFont mono(QStringLiteral("Courier New"), 10);
    mono.setStyleHint(QFont::TypeWriter);
    text->setFont(mono);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    verticalLayout->addWidget(text);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    buttonBrowse = button(dialog, "buttonBrowse", 60);
    horizontalLayout->addWidget(buttonBrowse);
    horizontalLayout->addItem(hspacer());
    buttonClose = button(dialog, "buttonClose", 60);
    buttonClose->setDefault(true);
    horizontalLayout->addWidget(buttonClose);
    verticalLayout->addLayout(horizontalLayout);
    // Close is connected here rather than in the constructor, which therefore connects just the
    // Browse button.
    QObject::connect(buttonClose, &QPushButton::clicked, dialog, &QDialog::accept);
    retranslateUi(dialog);
}

void ErrorDialog::retranslateUi(QDialog*)
{
    labelTitle->setText(tr_form("ErrorDialog", "An error has caused the application to close"));
    // The sentence is looked up for translation and the link is appended afterwards, so
    // translators do not handle the markup.
    label_2->setText(tr_form("ErrorDialog", "For support with this issue, please contact support at:") +
                     QStringLiteral(" <a href=\"mailto:support@brennolt.net\">support@brennolt.net</a>"));
    label_3->setText(tr_form("ErrorDialog", "The latest version is available at:") +
                     QStringLiteral(" <a href=\"https://quillary.brennolt.net/download\">quillary.brennolt.net/download</a>"));
    label_4->setText(tr_form("ErrorDialog", "Please include the following information:"));
    buttonBrowse->setText(tr_form("ErrorDialog", "Browse Log"));
    buttonClose->setText(tr_form("ErrorDialog", "Close"));
}

void NoticeDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("NoticeDialog"));
    dialog->setModal(true);
    dialog->resize(400, 360);
    dialog->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    verticalLayout_2 = new QVBoxLayout(dialog);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSizeConstraint(QLayout::SetMinimumSize);
    label_Logo = new QLabel(dialog);
    label_Logo->setObjectName(QStringLiteral("label_Logo"));
    verticalLayout_2->addWidget(label_Logo);
    label_Title = heading(dialog, "label_Title", 14, true);
    // The title comes from the notice and is shown literally, so markup in it is not interpreted,
    // unlike in the message below.
    label_Title->setTextFormat(Qt::PlainText);
    label_Title->setWordWrap(true);
    verticalLayout_2->addWidget(label_Title);
    label_Message = new QLabel(dialog);
    label_Message->setObjectName(QStringLiteral("label_Message"));
    label_Message->setTextFormat(Qt::RichText);
    label_Message->setAlignment(Qt::AlignCenter);
    label_Message->setWordWrap(true);
    label_Message->setMargin(10);
    // Links of a downloaded message go through the dialog's own check, never straight to the desktop.
    label_Message->setOpenExternalLinks(false);
    // With setOpenExternalLinks off, these flags keep links clickable and reachable by keyboard;
    // activating one emits linkActivated, which the constructor connects.
    label_Message->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    verticalLayout_2->addWidget(label_Message);
    verticalLayout_2->addItem(vspacer());
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    check_Dismiss = new QCheckBox(dialog);
    check_Dismiss->setObjectName(QStringLiteral("check_Dismiss"));
    horizontalLayout_2->addWidget(check_Dismiss);
    horizontalLayout_2->addItem(hspacer());
    button_Later = button(dialog, "button_Later");
    horizontalLayout_2->addWidget(button_Later);
    button_Link = button(dialog, "button_Link");
    button_Link->setDefault(true);
    horizontalLayout_2->addWidget(button_Link);
    verticalLayout_2->addLayout(horizontalLayout_2);
    QWidget::setTabOrder(check_Dismiss, button_Later);
    QWidget::setTabOrder(button_Later, button_Link);
    retranslateUi(dialog);
}

// Title, message and the two button texts are defaults that the NoticeDialog constructor may
// replace afterwards. Calling this again on a filled dialog would bring the defaults back.
void NoticeDialog::retranslateUi(QDialog*)
{
    label_Title->setText(tr_form("NoticeDialog", "Notice"));
    label_Message->setText(tr_form("NoticeDialog", "Message"));
    check_Dismiss->setText(tr_form("NoticeDialog", "Do not show this notice again"));
    button_Later->setText(tr_form("NoticeDialog", "Remind Me Later"));
    button_Link->setText(tr_form("NoticeDialog", "Learn More"));
}

void WarningDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("WarningDialog"));
    dialog->setModal(true);
    dialog->resize(498, 230);
    dialog->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    verticalLayout_2 = new QVBoxLayout(dialog);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSizeConstraint(QLayout::SetMinimumSize);
    label_3 = new QLabel(dialog);
    label_3->setObjectName(QStringLiteral("label_3"));
    label_3->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    label_3->setAlignment(Qt::AlignCenter);
    label_3->setPixmap(QIcon(QStringLiteral(":/icons/v4/exclamation.svg")).pixmap(32, 32));
    verticalLayout_2->addWidget(label_3);
    label_Title = heading(dialog, "label_Title", 14, true);
    label_Title->setTextFormat(Qt::PlainText);
    label_Title->setWordWrap(true);
    verticalLayout_2->addWidget(label_Title);
    label_Description = new QLabel(dialog);
    label_Description->setObjectName(QStringLiteral("label_Description"));
    // Title and description are arguments of the caller and appear as plain text; line breaks in
    // them are kept, as the two-line sample in retranslateUi shows.
    label_Description->setTextFormat(Qt::PlainText);
    label_Description->setAlignment(Qt::AlignCenter);
    label_Description->setWordWrap(true);
    label_Description->setMargin(10);
    verticalLayout_2->addWidget(label_Description);
    verticalLayout_2->addItem(vspacer());
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    check_DisableWarning = new QCheckBox(dialog);
    check_DisableWarning->setObjectName(QStringLiteral("check_DisableWarning"));
    horizontalLayout_2->addWidget(check_DisableWarning);
    horizontalLayout_2->addItem(hspacer());
    button_Close = button(dialog, "button_Close");
    horizontalLayout_2->addWidget(button_Close);
    verticalLayout_2->addLayout(horizontalLayout_2);
    QWidget::setTabOrder(check_DisableWarning, button_Close);
    retranslateUi(dialog);
}

void WarningDialog::retranslateUi(QDialog*)
{
    label_Title->setText(tr_form("WarningDialog", "Warning"));
    // A sample text, replaced by the description in the WarningDialog constructor.
    label_Description->setText(tr_form("WarningDialog", "First Line.\n\nSecond Line."));
    check_DisableWarning->setText(tr_form("WarningDialog", "Do not show this warning again"));
    button_Close->setText(tr_form("WarningDialog", "Close"));
}

void AboutDialog::setupUi(QDialog* dialog)
{
    dialog->setObjectName(QStringLiteral("AboutDialog"));
    dialog->setModal(true);
    dialog->resize(276, 229);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    label_logo = new QLabel(dialog);
    label_logo->setObjectName(QStringLiteral("label_logo"));
    verticalLayout->addWidget(label_logo);
    label_17 = new QLabel(dialog);
    label_17->setObjectName(QStringLiteral("label_17"));
    label_17->setTextFormat(Qt::RichText);
    label_17->setWordWrap(true);
    label_17->setMargin(10);
    verticalLayout->addWidget(label_17);
    label_supportWebsite = new QLabel(dialog);
    label_supportWebsite->setObjectName(QStringLiteral("label_supportWebsite"));
    label_supportWebsite->setCursor(Qt::ArrowCursor);
    label_supportWebsite->setMargin(10);
    label_supportWebsite->setOpenExternalLinks(true);
    verticalLayout->addWidget(label_supportWebsite);
    verticalLayout->addItem(vspacer());
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    label_3 = new QLabel(dialog);
    label_3->setObjectName(QStringLiteral("label_3"));
    label_3->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    horizontalLayout->addWidget(label_3);
    label_version = new QLabel(dialog);
    label_version->setObjectName(QStringLiteral("label_version"));
    horizontalLayout->addWidget(label_version);
    horizontalLayout->addItem(hspacer());
    button_OK = button(dialog, "button_OK", 60);
    button_OK->setDefault(true);
    horizontalLayout->addWidget(button_OK);
    verticalLayout->addLayout(horizontalLayout);
    retranslateUi(dialog);
}

// The version and the support link set here are stand-by values; the AboutDialog constructor
// overwrites both from the product information.
void AboutDialog::retranslateUi(QDialog*)
{
    label_17->setText(tr_form("AboutDialog",
                              "<p align=\"center\">Studio capture for one camera or a hundred.</p>"
                              "<p align=\"center\">Built with Qt, SQLite, ZeroMQ and many other free "
                              "libraries.</p>"));
    label_supportWebsite->setText(
        QStringLiteral("<CENTER><A href=\"https://brennolt.net\">brennolt.net</A></CENTER>"));
    label_3->setText(tr_form("AboutDialog", "Version:"));
    label_version->setText(QStringLiteral("1.0.0"));
    button_OK->setText(tr_form("AboutDialog", "OK"));
}

}  // namespace Ui

namespace qx {

// The title is used as given, without a translation lookup. A dialog that needs a translated or
// composed title sets it again in its constructor, as ErrorDialog and AboutDialog do.
Dialog::Dialog(QWidget* parent, const char* title) : Dialog(QString::fromUtf8(title), parent) {}

Dialog::Dialog(const QString& title, QWidget* parent) : QDialog(parent, k_windowFlags)
{
    setWindowTitle(title);
}

Dialog::~Dialog() = default;

// QDialog's accept and reject both end here, so derived dialogs get the focus handling whichever
// way they are closed. The active state has to be read before QDialog::done, which hides the
// window and so changes the answer. With no parent, or with a hidden or minimized owner, no window
// is activated.
void Dialog::done(int result)
{
    // Without a window manager nothing hands the keyboard on when the active window is hidden: the
    // main window's shortcuts (F5, F7) then fired nothing until it was clicked. A dialog that was not
    // in front (the user is in another program) takes nothing from anyone.
    const bool active = isActiveWindow();
    QDialog::done(result);
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    if (active && owner && owner->isVisible() && !owner->isMinimized())
        owner->activateWindow();
}

// ---- language ---------------------------------------------------------------------------------------

const LanguageDialog::Language LanguageDialog::k_languages[19] = {
    {"English", "en"},
    {"Čeština (Czech)", "cs"},
    {"Dansk (Danish)", "da"},
    {"Deutsch (German)", "de"},
    {"Español (Spanish)", "es"},
    {"Français (French)", "fr"},
    {"Italiano (Italian)", "it"},
    {"Nederlands (Dutch)", "nl"},
    {"Norsk Nynorsk (Norwegian)", "nn"},
    {"Polski (Polish)", "pl"},
    {"Português Brasil (Portuguese)", "pt_BR"},
    {"Suomi (Finnish)", "fi"},
    {"Svenska (Swedish)", "sv"},
    {"Türkçe (Turkish)", "tr"},
    {"Русский (Russian)", "ru"},
    {"한국어 (Korean)", "ko"},
    {"日本語 (Japanese)", "ja"},
    {"简体中文 (Chinese Simplified)", "zh_CN"},
    {"繁體中文 (Chinese Traditional)", "zh_TW"},
};

LanguageDialog::LanguageDialog(QWidget* parent)
    : Dialog(parent, "Choose Language"), m_ui(new Ui::LanguageDialog)
{
    m_ui->setupUi(this);
    m_ui->label_logo->setPixmap(app_icon_pixmap(64));
    m_ui->label_logo->setAlignment(Qt::AlignCenter);
    // The visible name and the code travel together: the code is stored as item data, which
    // findData and selectedLanguage use, so the order of the table can change freely. The first
    // entry is what shows when nothing else is selected.
    for (const Language& language : k_languages)
        m_ui->combo_language->addItem(QString::fromUtf8(language.name), QString::fromUtf8(language.code));

    const Options* options = gblCtx ? AppContext().options() : nullptr;
    if (options) {
        const QString current = qstring_from_string(options->language);
        // findData gives -1 for a code missing from the table; the box then stays on its first
        // entry, English.
        const int index = m_ui->combo_language->findData(current);
        if (index >= 0)
            m_ui->combo_language->setCurrentIndex(index);
    }
    // Remembers the selection at opening as the reference for "changed". It is taken after the
    // option has been applied and before the signal is connected, so setting up the box neither
    // installs translators nor enables Restart.
    m_language = selectedLanguage();

    // Without a parent the restart button stays hidden, and handleComboChanged leaves the hint
    // hidden too.
    m_canRestart = parent != nullptr;
    m_ui->buttonRestart->setVisible(m_canRestart);
    m_ui->buttonRestart->setEnabled(false);
    m_ui->labelRestartHint->setVisible(false);

    connect(m_ui->combo_language, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &LanguageDialog::handleComboChanged);
    connect(m_ui->buttonRestart, &QPushButton::clicked, this, &LanguageDialog::handleRestartClicked);
    connect(m_ui->buttonOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Choosing an entry switches the running application at once, so leaving without acceptance has to
// install translators again; an empty locale is passed for that, not m_language. The result of a
// dialog that was not run is also Rejected, so it takes this path as well.
LanguageDialog::~LanguageDialog()
{
    if (result() != QDialog::Accepted && !m_language.isEmpty())
        install_translators(QString());
    delete m_ui;
}

QString LanguageDialog::selectedLanguage() const
{
    return m_ui ? m_ui->combo_language->currentData().toString() : QString();
}

// Compares with the language at opening, not with the previous choice. Opened on "de", picking
// "fr" enables Restart and shows the hint; going back to "de" removes both. The translators are
// installed in either case, so the interface follows the box as a preview.
void LanguageDialog::handleComboChanged(int)
{
    const QString code = selectedLanguage();
    const bool changed = code != m_language;
    if (m_canRestart) {
        m_ui->buttonRestart->setEnabled(changed);
        m_ui->labelRestartHint->setVisible(changed);
    }
    install_translators(code);
}

// The flag is set before accept, since accept ends the dialog and the caller may read it as soon
// as exec returns. Restart thus counts as acceptance, and the destructor leaves the chosen
// language in place.
void LanguageDialog::handleRestartClicked()
{
    m_restartRequested = true;
    accept();
}

// Closes the loop begun in handleComboChanged: installing a translator makes Qt send
// LanguageChange to the widgets, and the dialog then redraws its own texts in the new language.
// The event is still passed on to the base class.
void LanguageDialog::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange && m_ui)
        m_ui->retranslateUi(this);
    Dialog::changeEvent(event);
}

// ---- error ------------------------------------------------------------------------------------------

ErrorDialog::ErrorDialog(QWidget* parent) : Dialog(parent, "Error"), m_ui(new Ui::ErrorDialog)
{
    const QString name = product_text(&productinfo_t::display_name);
    setWindowTitle(tr("%1 Error").arg(name));
    m_ui->setupUi(this);
    // Must follow setupUi, whose retranslateUi writes the general wording into the same label.
    m_ui->labelTitle->setText(tr("An error has caused %1 to close").arg(name));

    const QString platform = QStringLiteral(QX_PLATFORM_TOKEN).replace(QLatin1Char('-'), QLatin1Char(' '));
    // The three values go into one arg call, which replaces the markers in a single pass; a
    // percent sign in the name or version is therefore not taken for a marker. Dashes in the
    // platform token have been turned into spaces, so a-b reads as a b.
    m_ui->text->setPlainText(QStringLiteral("%1 %2 (%3)\n").arg(name, product_text(&productinfo_t::version), platform));
    const string_t* log_path = context_log_path();
    textfile_t log;
    textfile_init(log);
    // A null path and a failed load share the else branch: Browse is disabled and the path, or an
    // empty line if there is none, is shown in place of the log.
    if (log_path && textfile_load(log, string_cstr(log_path))) {
        m_ui->text->appendPlainText(qstring_from_string(textfile_str(log)));
    } else {
        m_ui->buttonBrowse->setEnabled(false);
        m_ui->text->appendPlainText(QStringLiteral("Log file does not exist: "));
        m_ui->text->appendPlainText(log_path ? qstring_from_string(*log_path) : QString());
    }
    // Reached from both branches, so the text file is released whether or not it was loaded, and
    // after its text has been added to the widget.
    textfile_free(log);
    connect(m_ui->buttonBrowse, &QPushButton::clicked, this, &ErrorDialog::handleBrowse);
}

ErrorDialog::~ErrorDialog()
{
    delete m_ui;
}

// Opens the data directory, not the log file itself; without one the click does nothing.
void ErrorDialog::handleBrowse()
{
    const string_t* dir = context_data_dir();
    if (dir)
        shell_open(*dir);
}

// ---- notice -----------------------------------------------------------------------------------------

NoticeDialog::NoticeDialog(const Notice& notice, bool onDemand, QWidget* parent)
    : Dialog(parent, "Notice"), m_ui(new Ui::NoticeDialog), m_link(notice.link())
{
    setWindowTitle(qstring_from_string(notice.title()));
    m_ui->setupUi(this);
    m_ui->label_Logo->setPixmap(app_icon_pixmap(64));
    m_ui->label_Logo->setAlignment(Qt::AlignCenter);
    m_ui->label_Title->setText(qstring_from_string(notice.title()));
    m_ui->label_Message->setText(qstring_from_string(notice.message()));
    // Following a link inside the message leaves the dialog open, whereas the link button closes
    // it through handleLink.
    connect(m_ui->label_Message, &QLabel::linkActivated, this, [](const QString& link) { open_url(link); });

    // The link decides about the button and its label just refines it: without a link the button
    // is hidden even if a label was given, and a link without a label keeps the general wording
    // from retranslateUi.
    if (m_link.isEmpty())
        m_ui->button_Link->hide();
    else if (!notice.linkText().isEmpty())
        m_ui->button_Link->setText(qstring_from_string(notice.linkText()));
    // A notice opened on demand has nothing to postpone, so the box is hidden and the second
    // button reads Close. That button still runs handleLater and sets m_remindLater, which the
    // caller has to allow for.
    if (onDemand) {
        m_ui->check_Dismiss->hide();
        m_ui->button_Later->setText(tr("Close"));
    }
    connect(m_ui->button_Link, &QPushButton::clicked, this, [this]() { handleLink(); });
    connect(m_ui->button_Later, &QPushButton::clicked, this, [this]() { handleLater(); });
}

NoticeDialog::~NoticeDialog()
{
    delete m_ui;
}

// Reads the box itself, so it must be called while the dialog still exists, and it reports the
// tick however the dialog was closed.
bool NoticeDialog::isDismissed() const
{
    return m_ui->check_Dismiss->isChecked();
}

// Both buttons end in accept, so the result of exec does not tell them apart; m_remindLater does,
// as this path leaves it alone.
void NoticeDialog::handleLink()
{
    open_url(m_link);
    accept();
}

void NoticeDialog::handleLater()
{
    m_remindLater = true;
    accept();
}

// ---- warning ----------------------------------------------------------------------------------------

WarningDialog::WarningDialog(const QString& title, const QString& description, bool show, QWidget* parent)
    : Dialog(parent, "Warning"), m_ui(new Ui::WarningDialog)
{
    m_ui->setupUi(this);
    m_ui->label_Title->setText(title);
    m_ui->label_Description->setText(description);
    // The box asks the opposite of the flag: show true leaves it clear, show false ticks it.
    // showAgain inverts it back, so an untouched dialog returns the value it was given.
    m_ui->check_DisableWarning->setChecked(!show);
    connect(m_ui->button_Close, &QPushButton::clicked, this, &QDialog::accept);
}

WarningDialog::~WarningDialog()
{
    delete m_ui;
}

bool WarningDialog::showAgain() const
{
    return !m_ui->check_DisableWarning->isChecked();
}

// Blocks until the dialog is closed and returns the new value of the flag, which the caller must
// store itself. The box counts even when the dialog is left with Escape, since the result of exec
// is not looked at.
bool WarningDialog::showModal(const QString& title, const QString& description, bool show, QWidget* parent)
{
    WarningDialog dialog(title, description, show, parent);
    dialog.exec();
    return dialog.showAgain();
}

// ---- about ------------------------------------------------------------------------------------------

bool logo_wants_light_card(const QImage& logo)
{
    // The wordmark sits right of the emblem: the mean lightness of the opaque pixels there.
    const QImage image = logo.convertToFormat(QImage::Format_ARGB32);
    // An average weighted by opacity: transparent pixels count for nothing and half-transparent
    // ones for half. ARGB32 holds colours not multiplied by alpha, so a faint white pixel still
    // counts as white, and its 32-bit pixels allow the cast to QRgb below.
    double sum = 0.0;
    double weight = 0.0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        // Skips the left third, where the emblem is: at a width of 384 the columns 128 to 383 are
        // measured.
        for (int x = image.width() / 3; x < image.width(); ++x) {
            const double alpha = qAlpha(line[x]) / 255.0;
            sum += alpha * qGray(line[x]) / 255.0;
            weight += alpha;
        }
    }
    // An empty or fully transparent image has weight 0 and gives false, and testing that first
    // avoids dividing by zero. An opaque grey of 51 averages 0.2 and asks for the card; white
    // averages 1.0 and does not.
    return weight > 0.0 && sum / weight < 0.45;
}

AboutDialog::AboutDialog(QWidget* parent) : Dialog(parent, "About"), m_ui(new Ui::AboutDialog)
{
    setWindowTitle(tr("About %1").arg(product_text(&productinfo_t::display_name)));
    m_ui->setupUi(this);
    m_ui->label_version->setText(product_text(&productinfo_t::version));
    // The size is a bounding box: the logo keeps its proportions inside 384 by 128.
    const QPixmap logo = QIcon(product_text(&productinfo_t::logo_path)).pixmap(QSize(384, 128));
    m_ui->label_logo->setPixmap(logo);
    m_ui->label_logo->setAlignment(Qt::AlignCenter);
    // A logo drawn for light pages (a dark wordmark) would vanish on the dark style: it gets a light
    // card of its own then, and keeps the window's background otherwise.
    if (logo_wants_light_card(logo.toImage()))
        m_ui->label_logo->setStyleSheet(QStringLiteral("QLabel { background: #f2f2f2; border-radius: 8px; padding: 8px; }"));
    const QString support = product_text(&productinfo_t::support_url).toHtmlEscaped();
    // One arg call fills both markers, so the address serves as link target and as visible text.
    // It was escaped above because it is placed inside markup.
    m_ui->label_supportWebsite->setText(QStringLiteral("<CENTER><A href=\"%1\">%1</A></CENTER>").arg(support));
    // close goes through QDialog's close handling, which rejects, so exec does not return Accepted
    // here; the dialog has no answer to give.
    connect(m_ui->button_OK, &QPushButton::clicked, this, &QWidget::close);
}

AboutDialog::~AboutDialog()
{
    delete m_ui;
}

void show_error_dialog()
{
    // The dialog reads the log back from disk in its constructor, so the flush has to come first
    // or the latest lines could be absent from the text.
    log_flush();
    ErrorDialog dialog(nullptr);
    dialog.exec();
}

// Meant for a process that has no application object yet. It returns silently for command-line,
// test and screenshot runs, and also when an application exists, because Qt allows one instance
// per process. The checks on the environment come before QApplication is constructed, as that is
// when the platform is chosen.
void show_already_running_box(const char* text)
{
    if (app_is_cli() || app_is_test() || app_screenshot() || QCoreApplication::instance())
        return;
    // An empty variable counts as unset, so DISPLAY set to nothing does not pass for a display.
    auto set = [](const char* name) {
        const char* value = getenv(name);
        return value && *value;
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        return;
    const char* platform = getenv("QT_QPA_PLATFORM");
    // Compares prefixes, so a platform name followed by options, such as "offscreen:" and more, is
    // recognised too.
    if (platform && (strncmp(platform, "offscreen", 9) == 0 || strncmp(platform, "minimal", 7) == 0))
        return;
    // A display that cannot be reached must not abort the process: the last choice is a platform that
    // always starts, and with it no box is shown.
    if (!platform || !*platform)
        qputenv("QT_QPA_PLATFORM", set("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen");
    // Local to this function: it is destroyed on return and leaves no application object behind.
    // QApplication keeps using the argument count and list, so they have to outlive it.
    QApplication app(app_argc(), app_argv());
    // Qt tries the platforms in the list from left to right, so ending on offscreen means that no
    // display could be opened.
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    const productinfo_t* info = productinfo_get();
    QMessageBox box(QMessageBox::Information,
                    info ? QString::fromUtf8(string_cstr(&info->display_name)) : QString(),
                    QString::fromUtf8(text), QMessageBox::Ok);
    box.setInformativeText(QCoreApplication::translate("qx::AboutDialog",
                                                       "Its window has been asked to come to the front."));
    // Started by a script on a desktop, the process still ends on its own.
    QTimer::singleShot(60000, &box, &QDialog::accept);
    // exec runs its own event loop, which the timer above depends on, so app.exec is not needed.
    // It returns on OK or after 60000 ms, whichever is first.
    box.exec();
}

}  // namespace qx
