/*
 * Leads the user through a software update on six stacked pages: checking, up to date, available,
 * downloading, ready to install and error. Buttons call the application's updater, and its signals
 * come back over queued connections and choose the next page. The constructor builds the form,
 * fills in product name and version, connects the signals and then starts a check at once. The
 * numbers given to showPage are positions in the stack, so they depend on the order in which
 * setupUi adds the pages. A skipped version is written both to the options and to the running
 * updater, and clearing it touches both again.
 */
#include "app/gui/dialog/dialog_update.h"

#include "app/appcontext.h"
#include "app/gui/gui_application.h"
#include "app/gui/qthelpers.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "app/productversion.h"
#include "qx/core/log.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace Ui {

// Holds borrowed pointers with no initial values; setupUi fills them. The widgets belong to the
// dialog through Qt's parent chain, so deleting this object frees none of them.
class UpdateDialog {
public:
    QVBoxLayout* verticalLayout_root;
    QHBoxLayout* horizontalLayout_logo;
    QLabel* label_logo;
    QStackedWidget* stack;

    QWidget* page_Checking;
    QVBoxLayout* vbox_Checking;
    QLabel* title_Checking;
    QLabel* text_Checking;
    QHBoxLayout* row_Checking;
    QPushButton* button_Checking_Cancel;

    QWidget* page_UpToDate;
    QVBoxLayout* vbox_UpToDate;
    QLabel* title_UpToDate;
    QLabel* text_UpToDate;
    QHBoxLayout* row_UpToDate;
    QLabel* label_version_UpToDate;
    QPushButton* button_UpToDate_Close;

    QWidget* page_Available;
    QVBoxLayout* vbox_Available;
    QLabel* title_Available;
    QLabel* text_Available;
    QGroupBox* groupBox_Available_Notes;
    QVBoxLayout* vbox_Available_Notes;
    QTextBrowser* text_Available_Notes;
    QHBoxLayout* row_Available;
    QPushButton* button_Available_Skip;
    QPushButton* button_Available_Later;
    QPushButton* button_Available_Install;

    QWidget* page_Downloading;
    QVBoxLayout* vbox_Downloading;
    QLabel* title_Downloading;
    QLabel* text_Downloading;
    QProgressBar* progress_Downloading;
    QLabel* text_Downloading_Bytes;
    QHBoxLayout* row_Downloading;
    QPushButton* button_Downloading_Cancel;

    QWidget* page_ReadyToInstall;
    QVBoxLayout* vbox_Ready;
    QLabel* title_Ready;
    QLabel* text_Ready;
    QHBoxLayout* row_Ready;
    QPushButton* button_Ready_Cancel;
    QPushButton* button_Ready_Install;

    QWidget* page_Error;
    QVBoxLayout* vbox_Error;
    QLabel* title_Error;
    QLabel* text_Error;
    QHBoxLayout* row_Error;
    QLabel* label_version_Error;
    QPushButton* button_Error_TryAgain;
    QPushButton* button_Error_Close;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

namespace {

// Serves layouts as well as widgets, since both are QObjects. The names are more than decoration:
// the dialog's constructor finds the version labels by theirs.
template <typename T>
T* named(T* object, const char* name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

// Placed above a button row, it pushes the row to the bottom of the page. The layout that receives
// it owns it.
QSpacerItem* vspacer()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// Pushes what follows it in a row to the right; on the Available page it separates Skip on the
// left from Later and Install.
QSpacerItem* hspacer()
{
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// A page with its title and text labels, the title bold at 14 points, both centred.
QWidget* page(QStackedWidget* stack, const char* name, const char* layout, QVBoxLayout*& vbox, QLabel*& title,
              const char* titleName, QLabel*& text, const char* textName)
{
    // Created without a parent; stack->addWidget below takes ownership. The vbox, title and text
    // parameters are references to the form's own pointers, so assigning them here fills the
    // members.
    QWidget* w = named(new QWidget(), name);
    vbox = named(new QVBoxLayout(w), layout);
    title = named(new QLabel(w), titleName);
    QFont font = title->font();
    font.setPointSize(14);
    font.setWeight(QFont::Bold);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    vbox->addWidget(title);
    text = named(new QLabel(w), textName);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setMargin(10);
    vbox->addWidget(text);
    // Appends the page, so the order of the page() calls in setupUi gives the indexes: Checking 0,
    // UpToDate 1, Available 2, Downloading 3, ReadyToInstall 4, Error 5. Inserting a page in
    // between means changing the showPage calls too.
    stack->addWidget(w);
    return w;
}

// The row lands below whatever the page's layout holds at the time of the call, which is why the
// callers add their spacer or notes box first.
QHBoxLayout* row(QVBoxLayout* vbox, const char* name)
{
    QHBoxLayout* r = named(new QHBoxLayout(), name);
    vbox->addLayout(r);
    return r;
}

QPushButton* button(QWidget* parent, QHBoxLayout* r, const char* name)
{
    QPushButton* b = named(new QPushButton(parent), name);
    r->addWidget(b);
    return b;
}

}  // namespace

void UpdateDialog::setupUi(QDialog* dialog)
{
    // A name already given to the dialog is kept.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("UpdateDialog"));
    dialog->resize(520, 460);
    dialog->setMinimumSize(520, 460);
    dialog->setModal(true);
    verticalLayout_root = named(new QVBoxLayout(dialog), "verticalLayout_root");
    horizontalLayout_logo = named(new QHBoxLayout(), "horizontalLayout_logo");
    label_logo = named(new QLabel(dialog), "label_logo");
    horizontalLayout_logo->addWidget(label_logo);
    verticalLayout_root->addLayout(horizontalLayout_logo);
    stack = named(new QStackedWidget(dialog), "stack");
    verticalLayout_root->addWidget(stack);

    page_Checking = page(stack, "page_Checking", "vbox_Checking", vbox_Checking, title_Checking, "title_Checking",
                         text_Checking, "text_Checking");
    vbox_Checking->addItem(vspacer());
    row_Checking = row(vbox_Checking, "row_Checking");
    row_Checking->addItem(hspacer());
    button_Checking_Cancel = button(page_Checking, row_Checking, "button_Checking_Cancel");

    page_UpToDate = page(stack, "page_UpToDate", "vbox_UpToDate", vbox_UpToDate, title_UpToDate, "title_UpToDate",
                         text_UpToDate, "text_UpToDate");
    vbox_UpToDate->addItem(vspacer());
    row_UpToDate = row(vbox_UpToDate, "row_UpToDate");
    label_version_UpToDate = named(new QLabel(page_UpToDate), "label_version_UpToDate");
    row_UpToDate->addWidget(label_version_UpToDate);
    row_UpToDate->addItem(hspacer());
    button_UpToDate_Close = button(page_UpToDate, row_UpToDate, "button_UpToDate_Close");

    page_Available = page(stack, "page_Available", "vbox_Available", vbox_Available, title_Available,
                          "title_Available", text_Available, "text_Available");
    groupBox_Available_Notes = named(new QGroupBox(page_Available), "groupBox_Available_Notes");
    vbox_Available_Notes = named(new QVBoxLayout(groupBox_Available_Notes), "vbox_Available_Notes");
    text_Available_Notes = named(new QTextBrowser(groupBox_Available_Notes), "text_Available_Notes");
    // The notes come from the network: their links are handed to open_url by the dialog, never
    // followed by the browser itself or given to the desktop unchecked.
    text_Available_Notes->setOpenExternalLinks(false);
    text_Available_Notes->setOpenLinks(false);
    vbox_Available_Notes->addWidget(text_Available_Notes);
    vbox_Available->addWidget(groupBox_Available_Notes);
    row_Available = row(vbox_Available, "row_Available");
    button_Available_Skip = button(page_Available, row_Available, "button_Available_Skip");
    row_Available->addItem(hspacer());
    button_Available_Later = button(page_Available, row_Available, "button_Available_Later");
    button_Available_Install = button(page_Available, row_Available, "button_Available_Install");
    button_Available_Install->setDefault(true);

    page_Downloading = page(stack, "page_Downloading", "vbox_Downloading", vbox_Downloading, title_Downloading,
                            "title_Downloading", text_Downloading, "text_Downloading");
    progress_Downloading = named(new QProgressBar(page_Downloading), "progress_Downloading");
    progress_Downloading->setValue(0);
    vbox_Downloading->addWidget(progress_Downloading);
    text_Downloading_Bytes = named(new QLabel(page_Downloading), "text_Downloading_Bytes");
    text_Downloading_Bytes->setAlignment(Qt::AlignCenter);
    vbox_Downloading->addWidget(text_Downloading_Bytes);
    vbox_Downloading->addItem(vspacer());
    row_Downloading = row(vbox_Downloading, "row_Downloading");
    row_Downloading->addItem(hspacer());
    button_Downloading_Cancel = button(page_Downloading, row_Downloading, "button_Downloading_Cancel");

    page_ReadyToInstall = page(stack, "page_ReadyToInstall", "vbox_Ready", vbox_Ready, title_Ready, "title_Ready",
                               text_Ready, "text_Ready");
    vbox_Ready->addItem(vspacer());
    row_Ready = row(vbox_Ready, "row_Ready");
    row_Ready->addItem(hspacer());
    button_Ready_Cancel = button(page_ReadyToInstall, row_Ready, "button_Ready_Cancel");
    button_Ready_Install = button(page_ReadyToInstall, row_Ready, "button_Ready_Install");
    button_Ready_Install->setDefault(true);

    page_Error = page(stack, "page_Error", "vbox_Error", vbox_Error, title_Error, "title_Error", text_Error,
                      "text_Error");
    vbox_Error->addItem(vspacer());
    row_Error = row(vbox_Error, "row_Error");
    label_version_Error = named(new QLabel(page_Error), "label_version_Error");
    row_Error->addWidget(label_version_Error);
    row_Error->addItem(hspacer());
    button_Error_TryAgain = button(page_Error, row_Error, "button_Error_TryAgain");
    button_Error_Close = button(page_Error, row_Error, "button_Error_Close");

    // Writes through the pointers set above, so it has to come after the last page is built.
    retranslateUi(dialog);
    stack->setCurrentIndex(0);
}

// Puts the APPNAME placeholder back into three texts, so replace_app_name has to run after each
// call. The error message, the version labels and the byte count get no text here; the dialog sets
// them.
void UpdateDialog::retranslateUi(QDialog*)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("UpdateDialog", text); };
    title_Checking->setText(tr("Checking for Updates"));
    text_Checking->setText(tr("Contacting the update server. Please wait..."));
    button_Checking_Cancel->setText(tr("Cancel"));
    title_UpToDate->setText(tr("You're Up to Date"));
    text_UpToDate->setText(tr("You have the latest version of APPNAME."));
    button_UpToDate_Close->setText(tr("Close"));
    title_Available->setText(tr("Update Available"));
    text_Available->setText(tr("A new version of APPNAME is available."));
    groupBox_Available_Notes->setTitle(tr("Release Notes"));
    button_Available_Skip->setText(tr("Skip This Version"));
    button_Available_Later->setText(tr("Remind Me Later"));
    button_Available_Install->setText(tr("Install Update"));
    title_Downloading->setText(tr("Downloading Update"));
    text_Downloading->setText(tr("Downloading the new version. This may take a few minutes."));
    button_Downloading_Cancel->setText(tr("Cancel"));
    title_Ready->setText(tr("Update Ready to Install"));
    text_Ready->setText(
        tr("The update has been downloaded and verified. APPNAME will quit and the installer will start."));
    button_Ready_Cancel->setText(tr("Cancel"));
    button_Ready_Install->setText(tr("Install Now"));
    title_Error->setText(tr("Update Failed"));
    button_Error_TryAgain->setText(tr("Try Again"));
    button_Error_Close->setText(tr("Close"));
}

}  // namespace Ui

namespace qx {

namespace {

// Null when the running application object is not a GUIApplication or has no updater. Callers ask
// again each time and test the result, so without an updater the buttons still change pages or
// close the dialog.
Updater* app_updater()
{
    GUIApplication* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    return app ? app->updater() : nullptr;
}

// The field is chosen by a pointer to member, so one null check covers each text taken from the
// product record; without a record the result is an empty string.
QString product_text(const string_t productinfo_t::*field)
{
    const productinfo_t* info = productinfo_get();
    return info ? qstring_from_string(info->*field) : QString();
}

// Works on the label's current text, so the translation must already be set. A translation may
// place APPNAME anywhere or repeat it, as each occurrence is replaced.
void replace_app_name(QLabel* label, const QString& name)
{
    label->setText(label->text().replace(QLatin1String("APPNAME"), name));
}

}  // namespace

// Removes a single leading letter: "v2.1" and "V2.1" become "2.1", while "2.1" comes back
// unchanged. Callers put their own "v" in front, and without this step "v2.1" would be shown as
// "vv2.1".
QString strip_version_prefix(const QString& text)
{
    if (!text.isEmpty() && (text[0] == QLatin1Char('v') || text[0] == QLatin1Char('V')))
        return text.mid(1);
    return text;
}

// Needs white space before the digits and the digits at the very end: "Product 4" becomes
// "Product", but "Product4" and "Product 4.2" stay whole. The removal works on a copy because it
// edits in place.
QString strip_trailing_number(const QString& text)
{
    static const QRegularExpression trailing(QStringLiteral("\\s+\\d+$"));
    return QString(text).remove(trailing);
}

// Uses steps of 1024 and one decimal: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1572864 gives
// "1.5 MB". MB is the largest unit, so 5 GB reads "5120.0 MB".
QString format_byte_size(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    const double k = double(bytes) / 1024.0;
    // QString::number ignores the locale: '.' and no grouping everywhere.
    if (k < 1024.0)
        return QString::number(k, 'f', 1) + QStringLiteral(" KB");
    return QString::number(k / 1024.0, 'f', 1) + QStringLiteral(" MB");
}

// A total of zero or less counts as unknown and leaves just the received amount. With 1536 of
// 1572864 bytes the text is "1.5 KB / 1.5 MB".
QString format_download_progress(qint64 received, qint64 total)
{
    if (total > 0)
        return format_byte_size(received) + QStringLiteral(" / ") + format_byte_size(total);
    return format_byte_size(received);
}

UpdateDialog::UpdateDialog(QWidget* parent) : Dialog(parent, "Software Update"), m_ui(new Ui::UpdateDialog)
{
    const QString displayName = product_text(&productinfo_t::display_name);
    setWindowTitle(tr("%1 Update").arg(displayName));
    m_ui->setupUi(this);
    // These three texts contain the placeholder, and setupUi has just written it, so the
    // replacement cannot come earlier.
    for (QLabel* label : {m_ui->text_UpToDate, m_ui->text_Available, m_ui->text_Ready})
        replace_app_name(label, displayName);

    m_ui->label_logo->setPixmap(
        QIcon(product_text(&productinfo_t::icon_path)).pixmap(64, 64, QIcon::Normal, QIcon::Off));
    m_ui->label_logo->setAlignment(Qt::AlignCenter);

    const QString versionText = tr("Version: v%1").arg(strip_version_prefix(product_text(&productinfo_t::version)));
    // Matches object names, not texts, and picks up label_version_UpToDate and
    // label_version_Error. A further page gets its version text by naming its label with the same
    // prefix.
    static const QRegularExpression versionLabel(QStringLiteral("^label_version_"));
    for (QLabel* label : findChildren<QLabel*>(versionLabel))
        label->setText(versionText);

    connect(m_ui->button_Checking_Cancel, &QPushButton::clicked, this, &UpdateDialog::handleCancel);
    connect(m_ui->button_UpToDate_Close, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->button_Available_Skip, &QPushButton::clicked, this, &UpdateDialog::handleSkip);
    connect(m_ui->button_Available_Later, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->button_Available_Install, &QPushButton::clicked, this, &UpdateDialog::handleInstall);
    connect(m_ui->button_Downloading_Cancel, &QPushButton::clicked, this, &UpdateDialog::handleCancel);
    connect(m_ui->button_Ready_Cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->button_Ready_Install, &QPushButton::clicked, this, &UpdateDialog::handleInstallNow);
    connect(m_ui->button_Error_Close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->button_Error_TryAgain, &QPushButton::clicked, this, &UpdateDialog::handleTryAgain);
    // With link following turned off in setupUi, a click on a link still emits anchorClicked, and
    // this handler decides what happens to it.
    connect(m_ui->text_Available_Notes, &QTextBrowser::anchorClicked, this,
            [](const QUrl& url) { open_url(url.toString()); });

    if (Updater* updater = app_updater()) {
        // Queued, so a slot runs from the event loop after the updater has returned from its emit,
        // not in the middle of its work. A signal emitted during check() or download() is
        // therefore handled after the calling method here has finished.
        connect(updater, &Updater::checking, this, &UpdateDialog::onChecking, Qt::QueuedConnection);
        connect(updater, &Updater::noUpdateAvailable, this, &UpdateDialog::onNoUpdateAvailable, Qt::QueuedConnection);
        connect(updater, &Updater::updateAvailable, this, &UpdateDialog::onUpdateAvailable, Qt::QueuedConnection);
        connect(updater, &Updater::downloadProgress, this, &UpdateDialog::onDownloadProgress, Qt::QueuedConnection);
        connect(updater, &Updater::downloadComplete, this, &UpdateDialog::onDownloadComplete, Qt::QueuedConnection);
        connect(updater, &Updater::error, this, &UpdateDialog::onError, Qt::QueuedConnection);
    }
    // Comes last so that the signals of this first check already have their receivers. The check
    // thus begins on construction, before the dialog is shown.
    handleStartCheck();
}

// Frees the pointer holder alone; the widgets are children of the dialog and go in the base class
// destructor that follows.
UpdateDialog::~UpdateDialog()
{
    delete m_ui;
}

// Keeps one dialog per pointer: while it lives, a second call brings it to the front and starts no
// new check.
void UpdateDialog::open(QPointer<UpdateDialog>& dialog, QWidget* parent)
{
    if (dialog) {
        dialog->raise();
        dialog->activateWindow();
        return;
    }
    dialog = new UpdateDialog(parent);
    // Closing the dialog deletes it, which sets the caller's QPointer to null; the next call then
    // builds a new dialog and runs a new check.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

// Lets a version that was skipped earlier be offered again. Without an application context, or
// with nothing skipped, it returns before touching options or updater.
void UpdateDialog::clearSkippedVersion()
{
    Options* options = gblCtx ? AppContext().options() : nullptr;
    if (!options || options->skippedUpdateVersion.isEmpty())
        return;
    // Logged before the reset, while the old version string is still there to print.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "manual update check: clearing skipped version '%s'",
               options->skippedUpdateVersion.c_str());
    options->skippedUpdateVersion = String();
    options->apply();
    // The updater is given the skipped version separately, so changing the option alone is not
    // enough here; handleSkip sets the same two places.
    if (Updater* updater = app_updater())
        updater->setSkippedVersion(QString());
}

void UpdateDialog::showPage(int index)
{
    m_ui->stack->setCurrentIndex(index);
}

void UpdateDialog::onChecking()
{
    showPage(0);
}

void UpdateDialog::onNoUpdateAvailable()
{
    showPage(1);
}

void UpdateDialog::onUpdateAvailable(qx::UpdateInfo info)
{
    // Kept for handleSkip, which needs the version after this call has ended.
    m_update = info;
    // Drops a version number from the product name, as the new version follows it: for "Product 4"
    // and an offered 5.1 the text begins "Product v5.1" and not "Product 4 v5.1".
    const QString product = strip_trailing_number(product_text(&productinfo_t::display_name));
    ProductVersion running;
    const productinfo_t* productInfo = productinfo_get();
    if (productInfo)
        running.parse(&productInfo->version);
    // Shows major and minor alone. Without a product record, running keeps the values of a default
    // ProductVersion.
    const QString runningText = QStringLiteral("%1.%2").arg(running.m_major).arg(running.m_minor);
    // One pass over the three arguments: a '%' sequence inside the offered version stays as it is.
    m_ui->text_Available->setText(
        tr("%1 v%2 is available, you have v%3.").arg(product, strip_version_prefix(m_update.version), runningText));
    if (m_update.releaseNotes.isEmpty())
        m_ui->text_Available_Notes->setPlainText(tr("No release notes provided."));
    else
        m_ui->text_Available_Notes->setHtml(m_update.releaseNotes);
    showPage(2);
}

void UpdateDialog::onDownloadProgress(qint64 received, qint64 total)
{
    if (total > 0) {
        m_ui->progress_Downloading->setRange(0, 100);
        // Multiplies before dividing, since the integer quotient received / total would stay 0
        // until the end. With 3 MB of 12 MB this gives 25; fractions are cut off, so 1 of 3 gives
        // 33.
        m_ui->progress_Downloading->setValue(int(received * 100 / total));
    } else {
        // An equal minimum and maximum of 0 turns the bar into a busy indicator for a download of
        // unknown size. The range is set on each call, so the bar changes back once a total is
        // known.
        m_ui->progress_Downloading->setRange(0, 0);
    }
    m_ui->text_Downloading_Bytes->setText(format_download_progress(received, total));
}

// The argument is not needed here: handleInstallNow calls the updater without it.
void UpdateDialog::onDownloadComplete(QString)
{
    showPage(4);
}

void UpdateDialog::onError(QString message)
{
    m_ui->text_Error->setText(message);
    showPage(5);
}

// Shows the page before calling the updater, so the page chosen by a queued answer comes later and
// is not overwritten.
void UpdateDialog::handleStartCheck()
{
    showPage(0);
    if (Updater* updater = app_updater())
        updater->check();
}

// A failed check is simply started over.
void UpdateDialog::handleTryAgain()
{
    // Takes the same path as the constructor, whichever step reported the error; a download that
    // failed is not resumed from here but goes through the check again.
    handleStartCheck();
}

void UpdateDialog::handleSkip()
{
    // With no version recorded there is nothing to skip, and the dialog just closes, leaving an
    // earlier skipped version in place.
    if (!m_update.version.isEmpty()) {
        const QByteArray version = m_update.version.toUtf8();
        if (Options* options = gblCtx ? AppContext().options() : nullptr) {
            options->skippedUpdateVersion = String(version.constData());
            options->apply();
        }
        if (Updater* updater = app_updater())
            updater->setSkippedVersion(m_update.version);
    }
    reject();
}

void UpdateDialog::handleInstall()
{
    showPage(3);
    // The dialog can come here a second time, after an error and Try Again, so the bar and byte
    // text of the earlier download are cleared before the new one starts.
    m_ui->progress_Downloading->setValue(0);
    m_ui->text_Downloading_Bytes->clear();
    if (Updater* updater = app_updater())
        updater->download();
}

// Asks the updater to install first and closes the dialog afterwards; without an updater it just
// closes.
void UpdateDialog::handleInstallNow()
{
    if (Updater* updater = app_updater())
        updater->installAndQuit();
    accept();
}

// Shared by the Checking and Downloading pages, where work may be under way, so the updater is
// told to stop before the dialog closes. Cancel on the Ready page is connected straight to reject
// and does not call the updater.
void UpdateDialog::handleCancel()
{
    if (Updater* updater = app_updater())
        updater->cancel();
    reject();
}

}  // namespace qx
