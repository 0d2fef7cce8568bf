// The controller's periodic update: result bits, change detection and filename validation.
#include "app/logic_update.h"
#include "app/logic_reconcile.h"

#include "app/gui/gui_application.h"

#include "qx/core/log.h"

#include <cmath>
#include <cstring>

namespace {

// A NaN on either side counts as a difference.
bool differs(float a, float b)
{
    // NaN never equals anything, itself included, so a rate that stays NaN is reported on every
    // update, while 0.0 and -0.0 count as equal.
    return !(a == b);
}

}  // namespace

// Works only on its arguments: the caller must store the new counters after this call, since
// storing them before would hide every change.
uint32_t logicupdate_counter_bits(const logicseen_t& seen, bool lost_camera_warning, const gridstats_t& now)
{
    const gridstats_t& was = seen.counters;
    uint32_t bits = 0;
    if (lost_camera_warning != seen.lost_camera_warning || now.cameras_lost != was.cameras_lost) {
        // A falling count alone raises no alarm: from 2 lost to 1 with no warning standing, only
        // the Cameras bit below is set. From 1 to 2, both are.
        if (lost_camera_warning || now.cameras_lost > was.cameras_lost)
            bits |= LOGICUPDATE_CameraLost;
    }
    if (now.cameras_connected != was.cameras_connected || now.cameras_present != was.cameras_present ||
        now.cameras_lost != was.cameras_lost)
        bits |= LOGICUPDATE_Cameras;
    if (now.nodes_connected != was.nodes_connected || now.nodes_pending != was.nodes_pending)
        bits |= LOGICUPDATE_Nodes;
    if (now.transfers_total != was.transfers_total || now.transfers_active != was.transfers_active ||
        now.transfer_progress != was.transfer_progress)
        bits |= LOGICUPDATE_Transfers;
    if (differs(now.bandwidth_in, was.bandwidth_in) || differs(now.bandwidth_out, was.bandwidth_out))
        bits |= LOGICUPDATE_Bandwidth;
    return bits;
}

// Taking over the new stamp here is what makes each change count once: a second call with the same
// stamp returns false.
bool logicupdate_options_moved(qx::Version& seen, const qx::Version& now)
{
    if (seen == now)
        return false;
    seen = now;
    return true;
}

// The grid's numbers win. With 7 and 2 held here and 8 and 2 in the grid, both are copied, the
// result is true, and the next call returns false.
bool logicupdate_numbering(uint32_t& sequence_num, uint32_t& batch_num, uint32_t grid_sequence_num,
                           uint32_t grid_batch_num)
{
    if (sequence_num == grid_sequence_num && batch_num == grid_batch_num)
        return false;
    sequence_num = grid_sequence_num;
    batch_num = grid_batch_num;
    return true;
}

// One full wave per second between 0 and 1: 0.5 at 0 s, 1 at 0.25 s, 0 at 0.75 s. A screenshot
// gets a fixed 1, so its look does not depend on the time it is taken.
float logicupdate_pulse(float seconds, bool screenshot)
{
    if (screenshot)
        return 1.0f;
    return (std::sin(seconds * 6.2831855f) + 1.0f) * 0.5f;
}

// ---- filename validation -------------------------------------------------------------------------

void filenamevalidation_init(filenamevalidation_t& obj)
{
    // Must run before the first compile or free, because both read the compiled flag to decide
    // whether there is a pattern to release.
    std::memset(&obj.regex, 0, sizeof(obj.regex));
    obj.compiled = false;
    obj.active = false;
}

// Clearing the flag makes a second call harmless, and the object can be compiled again afterwards.
void filenamevalidation_free(filenamevalidation_t& obj)
{
    if (obj.compiled)
        regfree(&obj.regex);
    obj.compiled = false;
    obj.active = false;
}

bool filenamevalidation_compile(filenamevalidation_t& obj, bool enabled, const char* pattern)
{
    // Cleared before any check, so a switched-off, empty or malformed pattern leaves validation
    // inactive. A pattern compiled earlier stays allocated until it is replaced or freed.
    obj.active = false;
    if (!enabled || !pattern || !*pattern)
        return false;
    // Compiled with the whole-match span available (no REG_NOSUB): a match counts only when it
    // covers the whole name, which POSIX leftmost-longest matching reports when one exists.
    regex_t compiled;
    // Compiling into a local keeps the held pattern intact when the new one is malformed; a failed
    // regcomp leaves nothing to pass to regfree.
    const int rc = regcomp(&compiled, pattern, REG_EXTENDED);
    if (rc != 0) {
        char error[256];
        regerror(rc, &compiled, error, sizeof(error));
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to compile filename validation regex: %s\nerror: %d - %s",
                   pattern, rc, error);
        return false;
    }
    // The old pattern is released only once its successor exists, and before the struct is
    // overwritten, which would otherwise leak it.
    if (obj.compiled)
        regfree(&obj.regex);
    obj.regex = compiled;
    obj.compiled = true;
    obj.active = true;
    return true;
}

// Looks at compiled, not active: after validation is switched off the old pattern would still
// match here, so callers test active first, as onPhotoSaved does.
bool filenamevalidation_match(const filenamevalidation_t& obj, const char* name)
{
    if (!obj.compiled || !name)
        return false;
    regmatch_t whole;
    if (regexec(&obj.regex, name, 1, &whole, 0) != 0)
        return false;
    // With the pattern [0-9]+, "123" spans 0 to 3 and passes; "a123" starts at 1 and "123a" ends
    // at 3 of 4, so both fail.
    return whole.rm_so == 0 && static_cast<size_t>(whole.rm_eo) == std::strlen(name);
}

// ---- the running update --------------------------------------------------------------------------

namespace {

// Main thread only, like the update itself.
logicupdate_fn g_update = nullptr;
void* g_update_ctx = nullptr;

}  // namespace

// There is a single slot: a new registration replaces the last, and a null fn turns
// logicupdate_run into a call that returns 0. The ctx pointer is kept as given, so it must outlive
// its registration.
void logicupdate_register(logicupdate_fn fn, void* ctx)
{
    g_update = fn;
    g_update_ctx = ctx;
}

uint32_t logicupdate_run(int64_t wait, TimeUnit unit)
{
    return g_update ? g_update(g_update_ctx, wait, unit) : 0;
}

// ---- qx::Logic -----------------------------------------------------------------------------------

#include "app/appcontext.h"
#include "app/cmdline.h"
#include "app/logic.h"
#include "app/options.h"
#include "app/thread/workerthread.h"
#include "qx/core/msgnode.h"
#include "qx/db/schemacontext.h"

#include <QClipboard>
#include <QGuiApplication>

namespace qx {

void Logic::startCameraThread()
{
    thread_t& thread = m_threads[LOGICWORKER_Camera];
    if (thread_is_running(thread))
        return;
    // On a failed start the grid is left untouched: no node is connected and no detection is asked
    // for.
    if (!workerthread_start(WORKERTHREAD_Camera, thread, m_workerNodes[LOGICWORKER_Camera], &camerathread_run))
        return;
    // The grid's local node is the camera server's node from here on. The camera server starts out
    // with the options and the numbers of this computer, and looks for cameras at once.
    AppContext ctx;
    Options* options = ctx.options();
    grid_t& grid = ctx.grid();
    grid_connect_node(grid, grid_local_node(grid), "thread", msgnode_id(m_workerNodes[LOGICWORKER_Camera]), nullptr,
                      nullptr, nullptr);
    options->apply();
    // update() later copies the grid's numbers over those in the options, so the grid has to
    // receive the stored ones first or they would be overwritten.
    grid_set_sequence_num(grid, options->sequenceNum);
    grid_set_batch_num(grid, options->batchNum);
    grid_detect_cameras(grid);
}

void Logic::compileFilenameValidation()
{
    const Options* options = AppContext().options();
    if (!options) {
        m_filenameValidation.active = false;
        return;
    }
    // The result can be ignored because the outcome is kept in the active flag, which onPhotoSaved
    // reads.
    filenamevalidation_compile(m_filenameValidation, options->validateFilenames,
                               string_cstr(&options->filenameValidation));
}

void Logic::autofillFromClipboard()
{
    // The clipboard belongs to the GUI side of Qt: without a GUI application object there is none.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    const QByteArray text = QGuiApplication::clipboard()->text(QClipboard::Clipboard).toUtf8();
    if (text.isEmpty())
        return;
    Options* options = AppContext().options();
    if (!options)
        return;
    // The whole text, as it stands: the user copied exactly what the field should hold.
    String value;
    // The length is in UTF-8 bytes, not characters: a single "é" counts as 2.
    string_set_n(&value, text.constData(), uint64_t(text.size()));
    bool changed = false;
    // This runs on every update while an autofill option is on. Without the comparison, unchanged
    // clipboard text would apply the options each time, moving their stamp and triggering all the
    // work that follows it.
    if (options->autofillSessionName && !string_eq(&options->sessionName, &value)) {
        options->sessionName = value;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updating Session Name from clipboard: %s", string_cstr(&value));
        changed = true;
    }
    if (options->autofillUniqueTag && !string_eq(&options->uniqueTag, &value)) {
        options->uniqueTag = value;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "updating Unique Tag from clipboard: %s", string_cstr(&value));
        changed = true;
    }
    if (changed)
        options->apply();
}

void Logic::onPhotoSaved(PhotoId photoId)
{
    qx_ASSERT(photoId.isValid());
    if (m_gui)
        emit m_gui->photoSaved(photoId);
    // Comes before the validation test, so the journal entry is dealt with even when filename
    // validation is off.
    logic_forget_download(photoId);
    if (!photoId.isValid() || !m_filenameValidation.active)
        return;
    SchemaContext schema(false);
    if (!schema.isOpen())
        return;
    const PhotoRecord photo = schema.getPhoto(photoId);
    // The photo's name is tested, while the log shows its filename. A mismatch only warns and
    // signals; the photo and its row stay as they are.
    if (!filenamevalidation_match(m_filenameValidation, string_cstr(&photo.name))) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "photo filename validation failed for: %s",
                   string_cstr(&photo.filename));
        if (m_gui)
            emit m_gui->filenameValidationFailed(photoId);
    }
}

void Logic::onGridOptions(const gridoptions_t& gridOptions)
{
    Options* options = AppContext().options();
    // The options being applied come back as they went: nothing to take, and applying writes no file.
    if (!options || options->m_applying)
        return;
    options->fromGridOptions(gridOptions);
    // Options taken from the grid are written out at once. The m_applying test above keeps this
    // computer's own changes from coming back through here.
    options->save();
}

// The main thread's services that follow the options: the backup node only when the stamp moved, the
// others also on the first update.
static void logic_apply_network_options(AppContext& ctx)
{
    ctx.network().update();
    discoverymanager_apply_options(ctx.discovery());
    ctx.externalApi().update();
}

// One pass of the main loop: settle options, dispatch messages and poll the services within the
// wait, then compare the state with what the last pass saw. The comparisons come last so that
// changes brought in by this pass's messages are reported by this pass.
uint32_t Logic::update(int64_t wait, TimeUnit unit)
{
    m_secondsSinceStart = time_from_ticks_f(time_ticks() - m_startTicks, TIMEUNIT_Seconds);
    m_pulse = logicupdate_pulse(m_secondsSinceStart, app_screenshot() != nullptr);

    // Exit is returned alone, before any polling, and the seen values and m_firstUpdate stay
    // untouched.
    if (logic_exit_requested()) {
        log_write(LOGLEVEL_Info, LOGCATEGORY_App, "exit due to signal interrupt");
        logic_restore_signals();
        return LOGICUPDATE_Exit;
    }

    AppContext ctx;
    Options* options = ctx.options();
    uint32_t bits = m_firstUpdate ? uint32_t(LOGICUPDATE_FirstUpdate) : 0u;
    if (logicupdate_options_moved(m_optionsVersionSeen, options->m_version)) {
        bits |= LOGICUPDATE_Options;
        ctx.backup().update();
        logic_apply_network_options(ctx);
        compileFilenameValidation();
    }
    if (m_firstUpdate) {
        startCameraThread();
        logic_apply_network_options(ctx);
        compileFilenameValidation();
        options->apply();  // moves the stamp: the second update reports the options too
    }
    if (options->autofillSessionName || options->autofillUniqueTag)
        autofillFromClipboard();

    // Messages from the workers reach the main thread only through these dispatches.
    Stopwatch budget(wait, unit);
    // Messages already queued are handled without waiting, before the network poll, which may use
    // up the whole wait. The second dispatch picks up what arrived during that poll.
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    ctx.network().poll(wait, unit);
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    discoverymanager_poll(ctx.discovery());
    ctx.externalApi().poll();
    grid_t& grid = ctx.grid();
    grid_poll(grid);
    {
        SchemaContext schema(false);
        schema.radio().dispatch();
    }
    // The last dispatch gets only the unused time: of a wait of 10 with 4 spent, it may wait 6;
    // with 12 spent it does not wait at all.
    const int64_t left = budget.remaining(unit);
    msgchannel_dispatch(left > 0 ? left : 0, left > 0 ? unit : TimeUnit(TIMEUNIT_Zero));

    if (logicupdate_numbering(options->sequenceNum, options->batchNum, grid_sequence_num(grid), grid_batch_num(grid)))
        bits |= LOGICUPDATE_Numbering;

    const Network& network = ctx.network();
    if (network.m_status != m_networkStatusSeen || network.m_port != m_networkPortSeen ||
        !string_eq(&network.m_address, &m_networkAddressSeen) ||
        !string_eq(&network.m_downReason, &m_networkReasonSeen)) {
        // Copies are kept, not references, so the next pass has the old values to compare with.
        m_networkStatusSeen = network.m_status;
        m_networkPortSeen = network.m_port;
        m_networkAddressSeen = network.m_address;
        m_networkReasonSeen = network.m_downReason;
        bits |= LOGICUPDATE_Network;
    }

    const bool lost_cameras = grid_warnings(grid)->lost_cameras;
    const gridstats_t& stats = *grid_stats(grid);
    bits |= logicupdate_counter_bits(m_gridSeen, lost_cameras, stats);

    if (ratecounter_tick(m_updateRate))
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "app logic:     %.2f hz", ratecounter_hz(m_updateRate));
    // Cleared only at the end, since the steps above still depend on it.
    m_firstUpdate = false;
    m_gridSeen.lost_camera_warning = lost_cameras;
    // The stats are a reference into the grid, so the counters are copied here, after the bits
    // were worked out from the previous copy.
    m_gridSeen.counters = stats;
    return bits;
}

}  // namespace qx
