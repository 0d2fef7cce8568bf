#include "app/logic.h"

#include "app/api.h"
#include "app/appcontext.h"
#include "app/backup.h"
#include "qx/camera/cameracontext.h"
#include "app/externalapi.h"
#include "app/gui/gui_application.h"
#include "app/gui/qtpaths.h"
#include "app/gui/qthelpers.h"
#include "app/gui/resources.h"
#include "app/migrate.h"
#include "app/network.h"
#include "app/options.h"
#include "qx/db/db.h"
#include "qx/core/filesys.h"
#include "app/notice.h"
#include "app/presets.h"
#include "app/productinfo.h"
#include "app/restart.h"
#include "app/cmdline.h"
#include "app/cliapplication.h"
#include "app/logic_reconcile.h"
#include "app/logic_update.h"
#include "app/python/python_interp.h"
#include "app/scriptparameters.h"
#include "app/selftest.h"
#include "barcode/barcode_client.h"
#include "qx/cameraserver/cameraserver.h"
#include "qx/core/channel.h"
#include "qx/core/config.h"
#include "qx/core/log.h"
#include "qx/core/msgnames_tables.h"
#include "qx/core/time.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>

#include <pthread.h>
#include <sys/resource.h>

// ---- signals --------------------------------------------------------------------------------------

static std::atomic<bool> g_exit_requested{false};
static std::atomic<int> g_exit_signal{0};  // taken, and not yet passed on to a running script
static std::atomic<int64_t> g_worker_wait_limit_ms{10000};

void logic_signal_handler(int number)
{
    g_exit_signal.store(number);
    g_exit_requested.exchange(true);
}

// Every camera, photo file, database, socket and GRID connection takes a descriptor. With the common
// soft limit of 1,024, a host holding open connections to the GRID port left none for saving a photo
// or answering the API; the hard limit is what the system grants this process, so all of it is taken.
// The limit it had goes to the programs it starts: many use select(), which cannot watch a descriptor
// of 1,024 or above, and a limit this high would let theirs grow past it.
uint64_t logic_raise_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "open files limit unknown: %s", std::strerror(errno));
        return 0;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // The kernel refuses a soft limit above its per-process maximum, even with no hard limit.
        wanted = 1024 * 1024;
        if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
            unsigned long long maximum = 0;
            if (std::fscanf(file, "%llu", &maximum) == 1 && maximum > 0)
                wanted = rlim_t(maximum);
            std::fclose(file);
        }
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            child_file_limit_set(uint64_t(limit.rlim_cur));
            limit = raised;
        } else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to raise the open files limit from %llu to %llu: %s",
                       (unsigned long long)limit.rlim_cur, (unsigned long long)wanted, std::strerror(errno));
    }
    const uint64_t current = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(limit.rlim_cur);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "open files limit: %llu", (unsigned long long)current);
    return current;
}

static void logic_set_signal_action(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// SIGINT and SIGTERM are blocked in the thread that installs the handling, the main one, and so in
// every thread it starts afterwards: the main thread takes them from the pending set in its update.
// Left to the kernel, either could land on any thread and cut short a worker's blocking call; and
// a thread that was ending could take it with it, as ThreadSanitizer's runtime, which runs handlers
// late, did now and then. The handler stays for threads started before the install.

// Takes a pending exit signal, if there is one, without waiting: its number, or 0.
static int logic_take_exit_signal()
{
    const sigset_t set = exit_signal_set();
    const timespec now = {0, 0};
    const int number = sigtimedwait(&set, nullptr, &now);
    return number > 0 ? number : 0;
}

void logic_install_signals()
{
    g_exit_requested.store(false);
    logic_set_signal_action(logic_signal_handler);
    const sigset_t set = exit_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Signals that came before the restore only asked for the exit already asked for; one after it ends
// the process.
void logic_restore_signals()
{
    logic_set_signal_action(SIG_DFL);
    while (logic_take_exit_signal()) {
    }
    const sigset_t set = exit_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool logic_exit_requested()
{
    if (!g_exit_requested.load()) {
        if (const int number = logic_take_exit_signal()) {
            g_exit_signal.store(number);
            g_exit_requested.store(true);
        }
    }
    // A script's own SIGTERM handler is called, as python3 would call it; the program stops as ever.
    if (g_exit_signal.exchange(0) == SIGTERM)
        qx::PythonInterp(false).passSignal(SIGTERM);
    return g_exit_requested.load();
}

void logic_set_worker_wait_limit(int64_t milliseconds)
{
    g_worker_wait_limit_ms.store(milliseconds);
}

constexpr int64_t DOWNLOAD_WAIT_LIMIT_MS = 15000;

static int64_t download_wait_limit_ms()
{
    qx::Config key;
    key.open("qx.stop_download_limit_ms", "");
    const qx::String& text = key.value();
    int64_t limit = DOWNLOAD_WAIT_LIMIT_MS;
    const char* begin = text.c_str();
    const char* end = begin + size_t(string_length(&text));
    if (begin != end) {
        const auto parsed = std::from_chars(begin, end, limit);
        if (parsed.ec != std::errc() || parsed.ptr != end || limit < 0)
            limit = DOWNLOAD_WAIT_LIMIT_MS;
    }
    return limit;
}

uint64_t logic_wait_for_downloads(const thread_t& cameraThread)
{
    if (!thread_is_running(cameraThread))
        return 0;
    // Only shots taken before the stop: a Shoot arriving now (from a script, say) fires nothing.
    cameraserver_take_no_shots(true);
    // A round that began after this moment has seen every shot the stop came after: two rounds on.
    const uint64_t first_round = cameraserver_progress().rounds + 2;
    cameraserver_progress_t progress = cameraserver_progress();
    const int64_t limit_ms = download_wait_limit_ms();
    stopwatch_t limit;
    stopwatch_init(limit);
    stopwatch_start(limit, limit_ms, TIMEUNIT_Milliseconds);
    bool logged = false;
    while (thread_is_running(cameraThread)) {
        progress = cameraserver_progress();
        if (progress.rounds >= first_round && progress.owed == 0)
            break;
        if (progress.owed != 0 && !logged) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "stop waits for the photos of shots already taken: %llu",
                       (unsigned long long)progress.owed);
            logged = true;
        }
        if (!stopwatch_update(limit))
            break;
        msgchannel_dispatch(16, TIMEUNIT_Milliseconds);
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    // What the camera thread published before its count is in this thread's channel by now.
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    const uint64_t owed = thread_is_running(cameraThread) ? progress.owed : 0;
    if (owed != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "stop goes on after %lld ms with photos not brought in: %llu (they stay on the cameras)",
                   (long long)limit_ms, (unsigned long long)owed);
    else if (logged)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "stop: every photo of the shots taken is saved");
    stopwatch_free(limit);
    return owed;
}

namespace qx {

static const char* const k_worker_names[LOGICWORKER_Count] = {
    "file thread", "image thread", "barcode thread", "script thread", "backup thread", "camera thread",
};

const char* logic_worker_name(LogicWorker worker)
{
    return worker < LOGICWORKER_Count ? k_worker_names[worker] : "";
}

Logic::Logic()
{
    ratecounter_init(m_updateRate);
    msgnode_init(m_node);
    for (msgnode_t& node : m_workerNodes)
        msgnode_init(node);
    for (thread_t& thread : m_threads)
        thread_init(thread);
    gridlistener_init(&m_gridListener);
    filenamevalidation_init(m_filenameValidation);
}

Logic::~Logic()
{
    qx_ASSERT(m_cli == nullptr);
    qx_ASSERT(m_gui == nullptr);
    gridlistener_free(&m_gridListener);
    filenamevalidation_free(m_filenameValidation);
    for (thread_t& thread : m_threads) {
        // A worker that never ended is left to the process's end rather than freed under its feet.
        if (!thread_is_running(thread))
            thread_free(thread);
    }
    for (uint32_t i = LOGICWORKER_Count; i-- > 0;)
        msgnode_free(m_workerNodes[i]);
    msgnode_free(m_node);
}

// The controller's own node receives nothing it has to act on.
static bool logic_node_handler(msgnode_t*, const msg_t*, void*)
{
    return true;
}

int Logic::run()
{
    if (!start())
        return 1;
    int result = 0;
    if (app_is_test())
        result = runTest();
    else if (app_is_cli())
        result = runCli();
    else
        result = runGui();
    stop();
    return result;
}

bool Logic::start()
{
    const productinfo_t* info = productinfo_get();
    AppContext ctx;

    m_startTicks = time_ticks();
    logic_install_signals();
    ctx.version().parse(&info->version);
    log_channel_attach();
    identify_os();
    logic_raise_file_limit();
    msg_register_names();
    msgnode_set_name(msgnode_id(m_node), "logic");
    msgnode_attach(m_node, logic_node_handler, this);

    // The record keeps the options and the database handle from here until the end of stop.
    Options* options = new Options();
    *ctx->options = options;
    options->setDefaults();
    options->load();

    // Trace output is asked for while the program runs, never carried over from a previous one.
    for (uint32_t category = 0; category < LOGCATEGORY_Count; ++category)
        log_enable(LOGLEVEL_Trace, LogCategory(category), false);

    // For this run; the file learns it when the options are next saved, at the latest at stop.
    if (app_is_grid()) {
        options->enableNetwork = true;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "enabling option: GRID networking");
    }
    if (app_is_api()) {
        options->enableAPI = true;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "enabling option: External API");
    }

    const bool database_existed = filesys_exists(options->m_databasePath);
    const bool database_copied = !app_screenshot() && migrate_previous_database();
    Db* db = new Db();
    *ctx->db = db;
    db->open(&path_str(options->m_databasePath));
    if (!db->isOpen()) {
        // Running on without a catalogue would take photos that nothing records.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "cannot run without a database: %s",
                   path_cstr(options->m_databasePath));
        std::fprintf(stderr, "Quillary6: cannot open or create the database %s; see the log\n",
                     path_cstr(options->m_databasePath));
        log_flush();
        *ctx->db = nullptr;
        delete db;
        *ctx->options = nullptr;
        delete options;
        msgnode_detach(m_node);
        log_channel_detach();
        return false;
    }
    if (!db->keptAs().empty())
        m_damagedDatabase = db->keptAs();
    if (!app_screenshot() && !database_existed)
        migrate_previous_version(database_copied);

    ctx.presets().open();
    ctx.scriptParameters().load(&path_str(options->m_scriptParametersPath));

    m_gridListener.userctx = this;
    m_gridListener.photo_saved = [](void* userctx, int64_t photo_id) {
        qx_ASSERT(userctx != nullptr);
        if (userctx)
            static_cast<Logic*>(userctx)->onPhotoSaved(PhotoId(photo_id));
    };
    m_gridListener.options_updated = [](void* userctx, const gridoptions_t* options) {
        qx_ASSERT(userctx != nullptr);
        if (userctx && options)
            static_cast<Logic*>(userctx)->onGridOptions(*options);
    };
    m_gridListener.open_backup = [](void*) { AppContext().backup().open(); };
    grid_add_listener(ctx.grid(), &m_gridListener);
    grid_open(ctx.grid());
    // Before the camera thread starts: downloads of the last run that the catalogue did not learn of.
    logic_reconcile_downloads(grid_local_node_id(ctx.grid()));
    ctx.api().open();
    ctx.barcode().open();
    ratecounter_start(m_updateRate);

    set_qt_plugin_path();
    QCoreApplication::setApplicationName(QString::fromUtf8(string_cstr(&info->identifier)));
    QCoreApplication::setOrganizationName(QString::fromUtf8(string_cstr(&info->maker_name)));
    QCoreApplication::setOrganizationDomain(QString::fromUtf8(string_cstr(&info->maker_domain)));
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    set_qt_icon_search_path();
    qInitResources_icons();
    return true;
}

int Logic::runTest()
{
    qx_ASSERT(m_cli == nullptr);
    qx_ASSERT(m_gui == nullptr);
    setlocale(LC_ALL, "C");
    return selftest_run() ? 1 : 0;
}

int Logic::runCli()
{
    qx_ASSERT(m_cli == nullptr);
    qx_ASSERT(m_gui == nullptr);
    setlocale(LC_ALL, "C");
    // The application object's timer drives the update; it finds this controller through the hook.
    logicupdate_register([](void* logic, int64_t wait, TimeUnit unit) {
        return static_cast<Logic*>(logic)->update(wait, unit);
    }, this);
    m_cli = new CLIApplication(app_argc(), app_argv());
    shell_install_url_opener(m_cli);
    const int code = m_cli->exec();
    delete m_cli;
    m_cli = nullptr;
    logicupdate_register(nullptr, nullptr);
    return code;
}

int Logic::runGui()
{
    qx_ASSERT(m_cli == nullptr);
    qx_ASSERT(m_gui == nullptr);
    // Without a display Qt would abort: say so and end instead (the headless mode needs none).
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!(display && *display) && !(wayland && *wayland) && !(platform && *platform)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "no display for the GUI (DISPLAY is not set); use --cli to run without one");
        return 1;
    }
    AppContext ctx;
    logicupdate_register([](void* logic, int64_t wait, TimeUnit unit) {
        return static_cast<Logic*>(logic)->update(wait, unit);
    }, this);
    m_gui = new GUIApplication(app_argc(), app_argv());
    shell_install_url_opener(m_gui);
    setlocale(LC_ALL, "C");
    if (!m_damagedDatabase.empty()) {
        // Shown once the window is up, without blocking the loop: downloads go on behind it.
        const QString kept = QString::fromStdString(m_damagedDatabase);
        QTimer::singleShot(0, [kept] {
            QMessageBox* box = new QMessageBox(
                QMessageBox::Warning, QCoreApplication::translate("Logic", "Damaged catalogue"),
                QCoreApplication::translate("Logic", "The photo catalogue was damaged and could not be used. It has "
                                                     "been kept as:\n%1\n\nA new, empty catalogue was made. "
                                                     "Photo files on disk are not touched.")
                    .arg(kept),
                QMessageBox::Ok);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        });
    }
    ctx.resources().load();
    ctx.notice().start();
    startImageThread();
    const int code = m_gui->run();
    delete m_gui;
    m_gui = nullptr;
    ctx.resources().release();
    logicupdate_register(nullptr, nullptr);
    return code;
}

// Lets Qt work while the workers finish, 16 ms at a time; without an application object, just waits.
static void logic_wait_a_moment()
{
    if (QCoreApplication::instance()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 16);
        return;
    }
    const struct timespec pause = {0, 16 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// The wait order of stop: the camera thread before the backup thread.
static const LogicWorker k_wait_order[LOGICWORKER_Count] = {
    LOGICWORKER_File, LOGICWORKER_Image, LOGICWORKER_Barcode, LOGICWORKER_Script, LOGICWORKER_Camera, LOGICWORKER_Backup,
};

// check_status is False from the stop's first moment: a script that watches it (once a second is
// enough) ends by itself within this grace; any other is interrupted then, and once more halfway to the
// wait's limit, as a second Ctrl-C would, before it is left behind.
constexpr int64_t SCRIPT_STOP_GRACE_MS = 2000;

void logic_send_markers(const msgnode_t (&nodes)[LOGICWORKER_Count], uint32_t (&owed)[LOGICWORKER_Count])
{
    // A worker that never started has no channel: its marker stays owed, and the wait skips it because
    // its thread does not run.
    for (uint32_t worker = 0; worker < LOGICWORKER_Count; ++worker) {
        const uint32_t id = msgnode_id(nodes[worker]);
        owed[worker] = msg_endpoint_is_attached(id) && msg_send_eom(id) ? 0 : id;
    }
}

void logic_wait_for_workers(thread_t (&threads)[LOGICWORKER_Count], uint32_t (&owed)[LOGICWORKER_Count])
{
    // A hung worker must not keep the program from ever ending: after the limit it is named in the
    // log and left behind.
    stopwatch_t limit;
    stopwatch_init(limit);
    stopwatch_start(limit, g_worker_wait_limit_ms.load(), TIMEUNIT_Milliseconds);
    // The marker does not interrupt a running script; one that does not watch check_status is
    // stopped when it is still running a while after the marker, and again before it is given up.
    const int64_t limit_ms = g_worker_wait_limit_ms.load();
    const int64_t first_ms = std::min(SCRIPT_STOP_GRACE_MS, limit_ms / 2);
    const int64_t script_interrupts_ms[] = {first_ms, first_ms + (limit_ms - first_ms) / 2};
    stopwatch_t script_grace;
    stopwatch_init(script_grace);
    stopwatch_start(script_grace, limit_ms, TIMEUNIT_Milliseconds);
    size_t script_interrupted = 0;
    for (;;) {
        bool running = false;
        for (LogicWorker worker : k_wait_order) {
            if (!thread_is_running(threads[worker]))
                continue;
            running = true;
            if (worker == LOGICWORKER_Script && script_interrupted < std::size(script_interrupts_ms) &&
                stopwatch_elapsed(script_grace, TIMEUNIT_Milliseconds) >= script_interrupts_ms[script_interrupted]) {
                ++script_interrupted;
                PythonInterp(false).stop();  // never waits for the script
            }
            if (owed[worker] && msg_endpoint_is_attached(owed[worker]) && msg_send_eom(owed[worker]))
                owed[worker] = 0;
        }
        if (!running || !stopwatch_update(limit))
            break;
        logic_wait_a_moment();
    }
    for (LogicWorker worker : k_wait_order) {
        thread_t& thread = threads[worker];
        if (thread_is_running(thread)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "worker has not ended, going on without it: %s",
                       k_worker_names[worker]);
            continue;
        }
        if (thread.impl)
            thread_join(thread, 0, TIMEUNIT_Forever);
    }
}

bool Logic::workersEnded() const
{
    for (const thread_t& thread : m_threads)
        if (thread_is_running(thread))
            return false;
    return true;
}

void Logic::stop()
{
    AppContext ctx;

    // Scripts see the stop at once, wherever the end marker will sit in their thread's messages.
    PythonInterp(false).setProgramStopping(true);

    stopwatch_stop(m_updateRate.period);
    // The photos of shots already taken are saved and catalogued before anything closes.
    logic_wait_for_downloads(m_threads[LOGICWORKER_Camera]);
    log_channel_detach();
    grid_disconnect_node(ctx.grid(), grid_local_node(ctx.grid()));
    Options* options = ctx.options();
    if (options) {
        options->save();
        ctx.scriptParameters().save(&path_str(options->m_scriptParametersPath));
    }
    log_flush();
    // Every running worker ends its loop at the marker; the ones that did not fit are retried while
    // the stop waits for the workers.
    uint32_t owed[LOGICWORKER_Count];
    logic_send_markers(m_workerNodes, owed);
    ctx.notice().cancel();
    msgnode_detach(m_node);
    grid_remove_listener(ctx.grid(), &m_gridListener);

    ctx.barcode().close();
    // A request still waiting (a Shoot sent a moment before the stop) is answered while its client can
    // still be reached.
    ctx.api().failPending("the program is stopping");
    ctx.externalApi().close();
    ctx.network().close();
    ctx.api().close();
    ctx.backup().close();
    grid_close(ctx.grid());
    ctx.presets().close();
    Db* db = ctx.db();
    if (db)
        db->close();
    qx_ASSERT(msgchannel_num_attached() == 0);

    logic_wait_for_workers(m_threads, owed);
    ctx.notice().stop();
    CameraContext(false).clearOptions();

    // Nothing reads the options or the database handle after stop.
    *ctx->db = nullptr;
    delete db;
    *ctx->options = nullptr;
    delete options;
}

}  // namespace qx
