// The headless application object.
#include "app/cliapplication.h"

#include "app/api.h"
#include "app/appcontext.h"
#include "app/cmdline.h"
#include "app/logic_update.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "qx/core/channel.h"
#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/resource.h"

#include <QCursor>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QUrl>
#include <QWidgetAction>

#include <cstdlib>

namespace {

// The shell's "open" for a folder.
void open_folder(const char* path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromUtf8(path)));
}

QString product_display_name()
{
    const productinfo_t* info = productinfo_get();
    return info ? QString::fromUtf8(string_cstr(&info->display_name)) : QString();
}

// Runs preparePlatform while the base-class argument is evaluated. The constructor's body would be
// too late, because QApplication loads its platform plug-in in its own constructor. The same
// reference is passed on, since Qt keeps it.
int& prepared_argc(int& argc)
{
    qx::CLIApplication::preparePlatform();
    return argc;
}

}  // namespace

namespace qx {

void CLIApplication::preparePlatform()
{
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display: DISPLAY="" without WAYLAND_DISPLAY
    // selects the offscreen plug-in, unless QT_QPA_PLATFORM is already set.
    const bool has_display = (display && *display) || (wayland && *wayland);
    if (!has_display && !std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

CLIApplication::CLIApplication(int& argc, char** argv)
    : QApplication(prepared_argc(argc), argv), m_updateTimer(new QTimer())
{
    connect(this, &QCoreApplication::aboutToQuit, this, &CLIApplication::handleQuit);
    connect(m_updateTimer, &QTimer::timeout, this, &CLIApplication::handleUpdate);
}

CLIApplication::~CLIApplication()
{
    // Covers an object destroyed without aboutToQuit having been emitted; after a normal quit this
    // is a second call, and stopping a stopped timer does nothing. The timer and the menu have no
    // parent and are deleted here, while the tray icon is a child of this object and goes with it.
    handleQuit();
    delete m_updateTimer;
    delete m_trayMenu;
}

int CLIApplication::exec()
{
    createTrayMenu();
    m_updateTimer->start(0);
    return QApplication::exec();
}

void CLIApplication::handleQuit()
{
    resource_cache_disable();
    m_updateTimer->stop();
}

void CLIApplication::handleUpdate()
{
    const uint32_t bits = logicupdate_run(16, TIMEUNIT_Milliseconds);
    // The main thread reads the log channel; without a Log window its lines are read here and dropped,
    // so a long headless run keeps the ring small.
    log_channel_discard();
    // Tested before the first-update bit, so that when both are set the program quits without
    // starting the script.
    if (bits & LOGICUPDATE_Exit) {
        QCoreApplication::quit();
        return;
    }
    if (bits & LOGICUPDATE_FirstUpdate) {
        const char* run = app_run_file();
        if (run && *run) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "running script from command line: %s", run);
            AppContext().api().runScript(run);
        }
    }
}

void CLIApplication::handleTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (m_trayIcon && m_trayMenu && reason == QSystemTrayIcon::Trigger)
        m_trayMenu->exec(QCursor::pos());
}

void CLIApplication::browsePhotos()
{
    // gblCtx is tested first, so that AppContext is not asked for options when there is no global
    // context.
    Options* options = gblCtx ? AppContext().options() : nullptr;
    if (!options)
        return;
    const char* folder = dirpath_cstr(options->photoPath);
    if (!filesys_exists(folder))
        filesys_mkdir(folder);  // a failure shows when the shell cannot open it
    open_folder(folder);
}

void CLIApplication::locateLog()
{
    // Written out before the folder opens, so that the log file the user finds there holds the
    // latest lines.
    log_flush();
    open_folder(string_cstr(context_data_dir()));
}

void CLIApplication::createTrayMenu()
{
    // Set before the tray check so that it holds on every desktop: closing the last window must
    // not end a program that runs without a main window.
    setQuitOnLastWindowClosed(false);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;  // no tray on this desktop (or none at all): the program runs without the menu

    const QString name = product_display_name();
    m_trayMenu = new QMenu();
    // The label reads its text as HTML, so an ampersand or angle bracket in the product name has
    // to be escaped.
    QLabel* label = new QLabel(QStringLiteral("<b>%1</b>").arg(name.toHtmlEscaped()));
    label->setMargin(10);
    QWidgetAction* title = new QWidgetAction(m_trayMenu);
    title->setDefaultWidget(label);
    m_trayMenu->addAction(title);
    m_trayMenu->addSeparator();
    connect(m_trayMenu->addAction(tr("Browse Photos")), &QAction::triggered, this, &CLIApplication::browsePhotos);
    connect(m_trayMenu->addAction(tr("Locate Log File")), &QAction::triggered, this, &CLIApplication::locateLog);
    m_trayMenu->addSeparator();
    // Queued so that quit runs from the event loop after the menu's signal has returned, not
    // inside the menu's own handling of the click.
    connect(m_trayMenu->addAction(tr("Exit")), &QAction::triggered, this, &QCoreApplication::quit,
            Qt::QueuedConnection);

    const productinfo_t* info = productinfo_get();
    m_trayIcon = new QSystemTrayIcon(this);
    if (info)
        m_trayIcon->setIcon(QIcon(QString::fromUtf8(string_cstr(&info->icon_path))));
    m_trayIcon->setToolTip(name);
    m_trayIcon->setContextMenu(m_trayMenu);
    m_trayIcon->setVisible(true);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &CLIApplication::handleTrayActivated);
}

}  // namespace qx
