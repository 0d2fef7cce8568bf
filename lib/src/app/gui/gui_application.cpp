#include "app/gui/gui_application.h"

#include "app/appcontext.h"
#include "app/cmdline.h"
#include "app/externalapi.h"
#include "app/gui/gui_cameralostdialog.h"
#include "app/gui/gui_dialogs.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/widget/widget_log.h"
#include "app/screenshot/screenshot_generator.h"
#include "grid/gridliveview.h"
#include "app/gui/gui_models.h"
#include "app/gui/qthelpers.h"
#include "app/logic.h"
#include "app/logic_update.h"
#include "app/notice.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "app/restart.h"
#include "app/singleinstance.h"
#include "qx/core/channel.h"
#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/path.h"
#include "qx/core/resource.h"
#include "qx/db/schemacontext.h"

#include <QComboBox>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QSocketNotifier>
#include <QUrl>
#include <QWheelEvent>
#include <QWidgetAction>

#include <new>

#include <sqlite3.h>

namespace {

constexpr int k_tickInterval = 30;
constexpr int k_screenSaverTimeout = 500;  // ms; a bus call never holds the tick longer
constexpr int k_photoRequestsLimit = 2000;  // ms the windows' last photo decodes may hold up the exit

qx::Options* gui_options()
{
    return gblCtx ? qx::AppContext().options() : nullptr;
}

QString exe_folder()
{
    const qx::Path exe(KNOWNFOLDER_Exe);
    return QDir::cleanPath(qstring_from_path(exe));
}

QString product_text(const string_t productinfo_t::*field)
{
    const productinfo_t* info = productinfo_get();
    return info ? qstring_from_string(info->*field) : QString();
}

// Runs a start-up dialog in an event loop of its own. False when something ended every event loop
// (an External API Shutdown) while the dialog stood: it is closed here, and the program is quitting.
bool run_start_up_dialog(QDialog& dialog)
{
    dialog.exec();
    if (!dialog.isVisible())
        return true;
    dialog.reject();
    return false;
}

}  // namespace

namespace qx {

GUIApplication::GUIApplication(int& argc, char** argv) : QApplication(argc, argv), m_actions(AppContext().grid())
{
    connect(this, &QCoreApplication::aboutToQuit, this, &GUIApplication::shutdown);
    connect(this, &QGuiApplication::lastWindowClosed, this, &GUIApplication::handleLastWindowClosed);
    connect(this, &GUIApplication::barcodeInserted, this, &GUIApplication::handleBarcodeInserted);
    connect(this, &GUIApplication::photoInserted, this, &GUIApplication::handlePhotoInserted);
    connect(this, &GUIApplication::photoUpdated, this, &GUIApplication::wakeScreensaver);
    connect(&m_timer, &QTimer::timeout, this, &GUIApplication::handleUpdate);
    // Between ticks the loop sleeps in Qt's event wait, which the API's wake-up message does not end:
    // its descriptor does.
    const int apiWake = AppContext().externalApi().wakeFd();
    if (apiWake >= 0) {
        m_apiWake = new QSocketNotifier(apiWake, QSocketNotifier::Read, this);
        connect(m_apiWake, &QSocketNotifier::activated, this, &GUIApplication::handleApiWake);
    }

    gpu_init(m_gpu);
    m_gpu.tracker.photo_loaded = [](gpuphoto_t* photo, void* user) {
        emit static_cast<GUIApplication*>(user)->photoLoaded(photo);
    };
    m_gpu.tracker.photo_loaded_user = this;
    // The live-view windows draw the grid's newest frame of each camera; the tracker uploads it again
    // only when its stamp changes.
    m_gpu.tracker.liveview_source = [](int64_t cameraId, Version* version, void* user) {
        return grid_decode_liveview_frame(*static_cast<grid_t*>(user), CameraId(cameraId), version);
    };
    m_gpu.tracker.liveview_user = &AppContext().grid();

    gridlistener_init(&m_gridListener);
    m_gridListener.userctx = this;
    m_gridListener.photo_taken = &GUIApplication::onPhotoTaken;
    m_gridListener.warnings_updated = &GUIApplication::onWarnings;
    m_gridListener.photo_not_written = &GUIApplication::onPhotoNotWritten;
    grid_add_listener(AppContext().grid(), &m_gridListener);

    SchemaContext schema(true);
    for (uint32_t table = 0; table <= DBTABLE_photos; ++table)
        schema.radio().addListener(this, table);
}

GUIApplication::~GUIApplication()
{
    shutdown();
    if (DbRadio* radio = this->radio())
        radio->removeListener(this);
}

bool GUIApplication::createModels()
{
#define QX_CREATE(member, type)                                                          \
    member = new (std::nothrow) type();                                                  \
    if (member == nullptr) {                                                             \
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "%s", #member " != nullptr");       \
        return false;                                                                    \
    }
    QX_CREATE(m_barcodeGridModel, BarcodeGridModel)
    QX_CREATE(m_cameraGridModel, CameraGridModel)
    QX_CREATE(m_nodeGridModel, NodeGridModel)
    QX_CREATE(m_photoGridModel, PhotoGridModel)
    QX_CREATE(m_cameraGroupsModel, CameraGroupsModel)
#undef QX_CREATE
    return true;
}

bool GUIApplication::createWindow()
{
    m_window = new (std::nothrow) MainWindow(nullptr);
    if (m_window == nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "m_window != nullptr");
        return false;
    }
    m_cameraLostDialog = new CameraLostDialog(m_window);
    return true;
}

int GUIApplication::run()
{
    Options* options = gui_options();
    if (!createModels()) {
        show_error_dialog();
        return 1;
    }
    if (app_screenshot() && options && options->language.isEmpty()) {
        options->language = String("en");
        options->apply();
    }
    installTranslators(QString());

    if (options && options->language.isEmpty()) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "no language set; showing first-run language prompt");
        applyFusionStyle();
        LanguageDialog* prompt = new LanguageDialog(nullptr);
        prompt->setStyleSheet(loadStyleSheet());
        // The updates run while the prompt stands, in its own event loop: the External API answers, the
        // grid goes on, and an exit signal ends the prompt. The window's part of the first update waits
        // for the window.
        m_timer.start(k_tickInterval);
        m_prompt = prompt;
        const bool answered = run_start_up_dialog(*prompt);
        m_prompt = nullptr;
        if (!answered)
            requestQuit();
        if (answered && prompt->result() == QDialog::Accepted) {
            const QByteArray code = prompt->selectedLanguage().toUtf8();
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "first-run: user picked language '%s'", code.constData());
            options->language = String(code.constData());
            options->apply();
        } else {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "first-run: dialog dismissed; leaving language unset");
        }
        installTranslators(QString());
        delete prompt;
        // An exit signal or an API Shutdown came while it stood: nothing more is started.
        if (!m_running)
            return 0;
    }
    if (gblCtx)
        AppContext().notice().setLanguage(m_locale.toUtf8().constData());

    if (!createWindow()) {
        show_error_dialog();
        return 1;
    }
    createTrayIcon();
    installEventFilter(this);
    loadSounds();

    // A second start asks this one to show its window.
    m_instanceServer = new SingleInstanceServer(this);
    connect(m_instanceServer, &SingleInstanceServer::activateRequested, this, &GUIApplication::showWindow);
    m_instanceServer->listen();

    m_timer.start(k_tickInterval);
    const bool minimised = app_is_minimised() || (options && options->startMinimised);
    // Without a tray there would be no way back to a hidden window.
    if (minimised && m_trayIcon)
        m_window->hide();
    else
        m_window->show();

    restoreSelection();
    if (app_screenshot()) {
        // A child of the window: it goes with it.
        ScreenshotGenerator* generator = new ScreenshotGenerator(m_window, app_screenshot());
        generator->start();
    }

    emit appStart();
    const int code = exec();
    if (code != 0)
        show_error_dialog();
    return code;
}

// The photo selected and the photo viewed when the program last closed; a stored UUID that matches no
// photo any more selects and shows nothing.
void GUIApplication::restoreSelection()
{
    Options* options = gui_options();
    if (!options || !gblCtx || !m_window)
        return;
    SchemaContext schema(true);
    if (!options->selectedPhotoUuid.isEmpty()) {
        const PhotoId selected = schema.findPhotoIdByUuid(&options->selectedPhotoUuid);
        if (selected.isValid())
            m_actions.selectPhoto(selected);
    }
    if (!options->viewedPhotoUuid.isEmpty()) {
        const PhotoId viewed = schema.findPhotoIdByUuid(&options->viewedPhotoUuid);
        if (viewed.isValid())
            m_window->showViewedPhoto(viewed.id);
    }
}

void GUIApplication::handleUpdate()
{
    // An event loop run from inside the tick (a modal dialog opened by a slot of its signals) would
    // come back here: the update never runs inside itself. Nothing of the program should do that
    // (the API, the grid and the catalogue would stand still until the loop ended): the log says so,
    // once for each time it happens.
    if (m_inTick) {
        if (!m_heldUpLogged)
            log_write(LOGLEVEL_Warning, LOGCATEGORY_App,
                      "updates held up: an event loop runs inside the update (a dialog opened from it)");
        m_heldUpLogged = true;
        return;
    }
    m_heldUpLogged = false;
    m_inTick = true;

    Options* options = gui_options();
    // The answer to a forwarded External API request comes as a message from another thread, which
    // nothing wakes this loop for: while one is outstanding, the update waits for messages as in the
    // network priority mode, so the answer goes out as soon as it comes.
    const ExternalApi& api = AppContext().externalApi();
    const bool priority = options && options->networkPriorityMode;
    const bool wait = priority || api.isBusy();
    const uint32_t bits = wait ? logicupdate_run(16, TIMEUNIT_Milliseconds) : logicupdate_run(0, TIMEUNIT_Zero);
    const int wanted = priority || api.isBusy() ? 0 : k_tickInterval;
    if (m_timer.interval() != wanted)
        m_timer.setInterval(wanted);
    // Without a Log window nothing reads the log channel: its lines are dropped here so the ring stays
    // small. A Log window drains it on the tick instead.
    if (!LogWidget::isReading())
        log_channel_discard();

    if (bits & LOGICUPDATE_Exit) {
        requestQuit();
        m_inTick = false;
        return;
    }
    // The window's part of the first update: a first-run prompt may still stand before the window.
    if (bits & LOGICUPDATE_FirstUpdate)
        m_firstUpdatePending = true;
    if (m_firstUpdatePending && m_window) {
        m_firstUpdatePending = false;
        firstUpdate();
    }

    if (bits & LOGICUPDATE_Options)
        emit optionsChanged();
    if (bits & LOGICUPDATE_Numbering)
        emit numberingChanged();
    if (bits & LOGICUPDATE_Network)
        emit networkChanged();
    if (bits & LOGICUPDATE_Cameras)
        emit camerasChanged();
    if (bits & LOGICUPDATE_Nodes)
        emit nodesChanged();
    if (bits & LOGICUPDATE_Bandwidth)
        emit bandwidthChanged();
    if (bits & LOGICUPDATE_Transfers)
        emit transfersChanged();

    if (bits & LOGICUPDATE_CameraLost) {
        playCameraLostSound();
        if (options && options->showCameraLostPopup && m_cameraLostDialog) {
            m_cameraLostDialog->show();
            m_cameraLostDialog->raise();
            m_cameraLostDialog->activateWindow();
            QApplication::alert(m_cameraLostDialog, 0);
        }
    }
    checkCatalogue();
    emit tickBegin();
    emit tick();
    emit tickEnd();
    m_inTick = false;
}

void GUIApplication::handleApiWake()
{
    // Cleared first: the notifier fires for as long as the descriptor is readable, and inside a modal
    // dialog of a tick the update cannot run. The requests then wait for the next tick, which reads
    // them; the wake-up stays quiet until that read.
    ExternalApi& api = AppContext().externalApi();
    api.clearWake();
    if (m_inTick || !m_running)
        return;
    // Read before the update: its wait on the GRID socket (network priority mode) would not see a
    // wake-up that is already cleared. What they ask of the grid is served by the update.
    api.handleWake();
    handleUpdate();
    // This was the tick's work: the next tick is a whole interval away.
    if (m_timer.isActive())
        m_timer.start();
}

void GUIApplication::firstUpdate()
{
    Options* options = gui_options();
    if (!options)
        return;
    m_updater.setSkippedVersion(qstring_from_string(options->skippedUpdateVersion));
    // The built-in key can be replaced only by the program's own start-up configuration (a maker
    // re-keying, a test server): the External API refuses the key, since whoever sets it decides which
    // packages pass as signed.
    Config publicKey;
    const QByteArray builtInKey = product_text(&productinfo_t::updater_public_key).toUtf8();
    publicKey.open("qxupdater.public_key", builtInKey.constData());
    // The developer screenshot run stays off the network, as the notice check does.
    m_updater.start(options->checkForUpdates && !app_screenshot(), QString::fromUtf8(publicKey.value().c_str()),
                    product_text(&productinfo_t::appcast_url));
    if (m_window)
        connect(&m_updater, &Updater::updateAvailable, m_window, &MainWindow::checkUpdate,
                Qt::QueuedConnection);

    // Not here: a dialog run inside the update would hold up the updates, and with them the External
    // API, the grid and the exit signals, until someone closed it. They open once this tick is over,
    // and the updates go on in their event loop.
    QMetaObject::invokeMethod(this, &GUIApplication::showStartupDialogs, Qt::QueuedConnection);
}

void GUIApplication::showStartupDialogs()
{
    Options* options = gui_options();
    if (!options || !m_running || !m_window)
        return;
    // The program is on its way out (an exit signal, an API Shutdown, the window closed): a notice that
    // closed on the way, or would have had to, was not seen.
    bool ended = false;
    const auto quitting = [this, &ended] { return ended || !m_running || logic_exit_requested(); };
    if (options->showAutoScanBarcodeWarning && options->autoScanBarcode) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "start-up warning: Auto Scan Barcodes is enabled");
        WarningDialog warning(
            QStringLiteral("Auto Scan Barcodes is enabled"),
            QStringLiteral("Automatic barcode scanning increases the time it takes to save and then view "
                           "photos.\n\nIt is recommended to disable this feature unless it's really needed."),
            options->showAutoScanBarcodeWarning, m_window);
        ended = !run_start_up_dialog(warning);
        // However it was closed, as the box says.
        const bool show = warning.showAgain();
        if (show != options->showAutoScanBarcodeWarning) {
            options->showAutoScanBarcodeWarning = show;
            options->apply();
        }
    }
    Notice& notice = AppContext().notice();
    if (!quitting() && m_window && notice.isDue(*options)) {
        NoticeDialog dialog(notice, false, m_window);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "start-up notice: %s", dialog.windowTitle().toUtf8().constData());
        ended = !run_start_up_dialog(dialog);
        if (!quitting())
            notice.markShown(*options, dialog.isDismissed(), dialog.remindLater());
    }
}

void GUIApplication::checkCatalogue()
{
    // The engine's data version moves whenever another connection commits: one cheap statement per
    // tick tells when the rows announced earlier have become readable here.
    SchemaContext schema(false);
    sqlite3* db = schema.isOpen() ? schema.connection().handle() : nullptr;
    if (!db)
        return;
    sqlite3_stmt* statement = nullptr;
    int64_t version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    if (version < 0)
        return;
    const bool moved = m_catalogueVersion >= 0 && version != m_catalogueVersion;
    m_catalogueVersion = version;
    if (moved)
        emit catalogueChanged();
}

// The signal of one table for each kind of change, emitted once per row id.
template <typename Id>
static void emit_rows(GUIApplication* app, int change, const std::vector<int64_t>& rowIds,
                      void (GUIApplication::*inserted)(Id), void (GUIApplication::*updated)(Id),
                      void (GUIApplication::*deleted)(Id))
{
    void (GUIApplication::*signal)(Id) = change == 0 ? inserted : change == 1 ? updated : deleted;
    // RecordId holds every id of 0 or less as -1.
    for (const int64_t row : rowIds)
        (app->*signal)(Id(row));
}

void GUIApplication::emitRows(Change change, uint32_t tableId, const std::vector<int64_t>& rowIds)
{
    using A = GUIApplication;
    switch (tableId) {
    case DBTABLE_barcodes:
        emit_rows(this, change, rowIds, &A::barcodeInserted, &A::barcodeUpdated, &A::barcodeDeleted);
        break;
    case DBTABLE_camera_metadata:
        emit_rows(this, change, rowIds, &A::cameraMetadataInserted, &A::cameraMetadataUpdated,
                  &A::cameraMetadataDeleted);
        break;
    case DBTABLE_camera_properties:
        emit_rows(this, change, rowIds, &A::cameraPropertyInserted, &A::cameraPropertyUpdated,
                  &A::cameraPropertyDeleted);
        break;
    case DBTABLE_cameras:
        emit_rows(this, change, rowIds, &A::cameraInserted, &A::cameraUpdated, &A::cameraDeleted);
        break;
    case DBTABLE_nodes:
        emit_rows(this, change, rowIds, &A::nodeInserted, &A::nodeUpdated, &A::nodeDeleted);
        break;
    case DBTABLE_photos:
        emit_rows(this, change, rowIds, &A::photoInserted, &A::photoUpdated, &A::photoDeleted);
        break;
    default:
        break;  // memberships, groups, models and presets: nothing listens here
    }
}

void GUIApplication::handleInserted(uint32_t tableId, const std::vector<int64_t>& rowIds)
{
    emitRows(Inserted, tableId, rowIds);
}

void GUIApplication::handleUpdated(uint32_t tableId, const std::vector<int64_t>& rowIds)
{
    emitRows(Updated, tableId, rowIds);
}

void GUIApplication::handleDeleted(uint32_t tableId, const std::vector<int64_t>& rowIds)
{
    emitRows(Deleted, tableId, rowIds);
}

void GUIApplication::onPhotoTaken(void* user, int64_t id)
{
    GUIApplication* ctx = static_cast<GUIApplication*>(user);
    const PhotoId photoId(id);
    qx_ASSERT(ctx != nullptr);
    qx_ASSERT(photoId.isValid());
    if (ctx)
        emit ctx->photoTaken(photoId);
}

void GUIApplication::onWarnings(void* user, const void* warnings)
{
    GUIApplication* ctx = static_cast<GUIApplication*>(user);
    qx_ASSERT(ctx != nullptr);
    if (ctx && warnings)
        emit ctx->warningsUpdated(*static_cast<const gridwarnings_t*>(warnings));
}

void GUIApplication::onPhotoNotWritten(void* user, int64_t photoId, bool fileMissing)
{
    GUIApplication* ctx = static_cast<GUIApplication*>(user);
    if (ctx)
        emit ctx->photoNotWritten(PhotoId(photoId), fileMissing);
}

bool GUIApplication::eventFilter(QObject* watched, QEvent* event)
{
    // Turning the wheel over a combo box while scrolling a panel must never change its value.
    if (event->type() == QEvent::Wheel && qobject_cast<QComboBox*>(watched)) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void GUIApplication::requestQuit()
{
    // A dialog of the start-up stands in an event loop of its own: the quit below closes it with every
    // window, and the first-run prompt, which comes before the program's loop runs, here.
    if (m_running)
        if (QWidget* modal = QApplication::activeModalWidget())
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "exit requested: closing the dialog \"%s\"",
                       modal->windowTitle().toUtf8().constData());
    if (m_prompt)
        m_prompt->reject();
    if (m_window)
        m_window->close();
    if (m_running) {
        m_running = false;
        QCoreApplication::quit();
    }
}

void GUIApplication::requestRestart()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "restart requested");
    restart_request(true);
    QMetaObject::invokeMethod(this, "requestQuit", Qt::QueuedConnection);
}

void GUIApplication::handleQuit()
{
    shutdown();
}

void GUIApplication::shutdown()
{
    // A quit that did not come through requestQuit (the External API's Shutdown ends the event loop
    // itself) finds the window still open: it is closed as the user would close it, so it saves its
    // workspace and the selected and viewed photos.
    if (m_window && m_window->isVisible())
        m_window->close();
    finishPhotoRequests();
    if (gblCtx)
        grid_remove_listener(AppContext().grid(), &m_gridListener);
    gridlistener_free(&m_gridListener);
    resource_cache_disable();
    delete m_cameraLostDialog;
    m_cameraLostDialog = nullptr;
    delete m_window;
    m_window = nullptr;
    // What the window's widgets left to delete later goes now: an animation whose widget went (the
    // clear buttons' fades) stops and asks for deleteLater, and once the application is gone no event
    // loop would run that deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete m_cameraGroupsModel;
    m_cameraGroupsModel = nullptr;
    delete m_photoGridModel;
    m_photoGridModel = nullptr;
    delete m_nodeGridModel;
    m_nodeGridModel = nullptr;
    delete m_cameraGridModel;
    m_cameraGridModel = nullptr;
    delete m_barcodeGridModel;
    m_barcodeGridModel = nullptr;
    m_timer.stop();
    if (m_apiWake)
        m_apiWake->setEnabled(false);
    // The drawing widgets went with the main window and gave their references back.
    if (!m_gpuDestroyed) {
        m_gpuDestroyed = true;
        gpu_destroy(m_gpu);
    }
}

void GUIApplication::finishPhotoRequests()
{
    // The image thread hands its decoded levels over pinned in its replies, and only the tracker takes
    // them back. A reply still queued here when the windows go would hold its images until the process
    // ends, and the leak report names them: an exit soon after the windows asked for photos (the start,
    // an exit signal while a start-up dialog stands). The answers are taken first, for a bounded time;
    // one that comes after the windows went finds no one, and the image thread takes its pins back.
    // Not from inside an update, whose dispatch may be what is quitting (an API Shutdown).
    if (m_inTick)
        return;
    QElapsedTimer waited;
    waited.start();
    while (msgnode_has_outstanding(m_gpu.tracker.node) && waited.elapsed() < k_photoRequestsLimit)
        msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
}

// ---- tray, translators, sounds, screen saver --------------------------------------------------------

void GUIApplication::createTrayIcon()
{
    setQuitOnLastWindowClosed(false);
    if (m_trayIcon || !QSystemTrayIcon::isSystemTrayAvailable())
        return;  // without a tray the window stays the way back in

    const QString name = product_text(&productinfo_t::display_name);
    m_trayMenu = new QMenu();
    QLabel* label = new QLabel(QStringLiteral("<b>%1</b>").arg(name.toHtmlEscaped()));
    label->setMargin(10);
    QWidgetAction* title = new QWidgetAction(this);
    title->setDefaultWidget(label);
    m_trayMenu->addAction(title);
    m_trayMenu->addSeparator();
    QAction* show = new QAction(tr("Show Window"), this);
    QAction* browse = new QAction(tr("Browse Photos"), this);
    QAction* locate = new QAction(tr("Locate Log File"), this);
    QAction* exit = new QAction(tr("Exit"), this);
    m_trayMenu->addAction(show);
    m_trayMenu->addAction(browse);
    m_trayMenu->addAction(locate);
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(exit);
    connect(show, &QAction::triggered, this, &GUIApplication::showWindow);
    connect(browse, &QAction::triggered, this, [this]() {
        Options* options = gui_options();
        if (options)
            open_photo_folder(options->photoPath);
    });
    connect(locate, &QAction::triggered, this, &GUIApplication::locateLog);
    connect(exit, &QAction::triggered, this, &GUIApplication::requestQuit, Qt::QueuedConnection);

    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(QIcon(product_text(&productinfo_t::icon_path)));
    m_trayIcon->setToolTip(name);
    m_trayIcon->setContextMenu(m_trayMenu);
    m_trayIcon->setVisible(true);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &GUIApplication::handleTrayActivated);
}

void GUIApplication::handleTrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (m_trayIcon && m_trayMenu && reason == QSystemTrayIcon::Trigger)
        m_trayMenu->exec(QCursor::pos());
}

void GUIApplication::showWindow()
{
    if (!m_window)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "showing main window");
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void GUIApplication::locateLog()
{
    log_flush();
    const string_t* dir = context_data_dir();
    if (dir)
        shell_open(*dir);
}

void GUIApplication::handleLastWindowClosed()
{
    // Closing the last window never ends the program; only a quit request does.
}

void GUIApplication::installTranslators(const QString& locale)
{
    QString name = locale;
    const char* source = "override";
    const Options* options = gui_options();
    if (name.isEmpty() && options && !options->language.isEmpty()) {
        name = qstring_from_string(options->language);
        source = "options";
    } else if (name.isEmpty()) {
        name = QLocale::system().name();
        source = "system";
    }
    m_locale = name;
    const qsizetype underscore = name.indexOf(QLatin1Char('_'));
    const QString language = underscore >= 1 ? name.left(underscore) : name;
    const QString dir = exe_folder() + QStringLiteral("/translations");
    const QByteArray nameUtf8 = name.toUtf8();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "installing translators: locale=%s, source=%s, dir=%s",
               nameUtf8.constData(), source, dir.toUtf8().constData());

    QCoreApplication::removeTranslator(&m_appTranslator);
    QCoreApplication::removeTranslator(&m_qtTranslator);
    if (m_appTranslator.load(QStringLiteral("qxlib_") + name, dir)) {
        QCoreApplication::installTranslator(&m_appTranslator);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded app translation: qxlib_%s.qm", nameUtf8.constData());
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "no app translation for locale '%s' (falling back to English)",
                   nameUtf8.constData());
    }
    if (language == QLatin1String("en"))
        return;
    // Qt's own translations ship in Qt's folder; one beside the program wins.
    const QString qtFile = QStringLiteral("qtbase_") + name;
    if (m_qtTranslator.load(qtFile, dir) ||
        m_qtTranslator.load(qtFile, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&m_qtTranslator);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded Qt translation: qtbase_%s.qm", nameUtf8.constData());
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "no Qt translation for locale '%s' (falling back to English)",
                   nameUtf8.constData());
    }
}

void GUIApplication::loadSounds()
{
    const QString dir = exe_folder();
    QSoundEffect* effects[] = {&m_barcodeSound, &m_photoSound, &m_lostSound};
    const char* files[] = {"barcode.wav", "photo.wav", "lost.wav"};
    for (int i = 0; i < 3; ++i) {
        effects[i]->setSource(QUrl::fromLocalFile(dir + QLatin1Char('/') + QLatin1String(files[i])));
        effects[i]->setLoopCount(1);
    }
}

void GUIApplication::playCameraLostSound()
{
    if (m_lostSound.isLoaded())
        m_lostSound.play();
}

void GUIApplication::playBarcodeSound()
{
    if (m_barcodeSound.isLoaded())
        m_barcodeSound.play();
}

void GUIApplication::playPhotoSound()
{
    if (m_photoSound.isLoaded())
        m_photoSound.play();
}

void GUIApplication::handleBarcodeInserted()
{
    const Options* options = gui_options();
    if (options && options->playBarcodeSound)
        playBarcodeSound();
}

void GUIApplication::handlePhotoInserted()
{
    const Options* options = gui_options();
    if (options && options->playPhotoSound)
        playPhotoSound();
}

void GUIApplication::wakeScreensaver()
{
    const Options* options = gui_options();
    if (!options || !options->wakeScreenSaver)
        return;
    if (!m_screenSaverTried) {
        // Connected once, at the first wake-up; without a session bus or the service nothing happens.
        m_screenSaverTried = true;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            m_screenSaver = new QDBusInterface(QStringLiteral("org.freedesktop.ScreenSaver"),
                                               QStringLiteral("/org/freedesktop/ScreenSaver"),
                                               QStringLiteral("org.freedesktop.ScreenSaver"), bus, this);
            m_screenSaver->setTimeout(k_screenSaverTimeout);
        }
    }
    if (!m_screenSaver || !m_screenSaver->isValid())
        return;
    const QDBusReply<bool> active = m_screenSaver->call(QStringLiteral("GetActive"));
    if (!active.isValid() || !active.value())
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "waking up from screen saver");
    m_screenSaver->call(QDBus::NoBlock, QStringLiteral("SimulateUserActivity"));
}

}  // namespace qx
