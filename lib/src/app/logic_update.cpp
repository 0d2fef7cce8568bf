// The controller's periodic update: result bits, change detection and filename validation.
#include "app/logic_update.h"

#include "qx/core/log.h"

#include <cmath>
#include <cstring>

namespace {

template <size_t N>
bool counters_differ(const uint32_t (&a)[N], const uint32_t (&b)[N])
{
    return std::memcmp(a, b, sizeof(a)) != 0;
}

// A NaN on either side counts as a difference.
bool bandwidth_differs(const float (&a)[2], const float (&b)[2])
{
    for (size_t i = 0; i < 2; ++i)
        if (!(a[i] == b[i]))
            return true;
    return false;
}

}  // namespace

uint32_t logicupdate_counter_bits(const logicseen_t& seen, bool lost_camera_warning, const logiccounters_t& now)
{
    uint32_t bits = 0;
    const uint32_t lost_seen = seen.counters.cameras[2];
    const uint32_t lost_now = now.cameras[2];
    if (lost_camera_warning != seen.lost_camera_warning || lost_now != lost_seen) {
        if (lost_camera_warning || lost_now > lost_seen)
            bits |= LOGICUPDATE_CameraLost;
    }
    if (counters_differ(now.cameras, seen.counters.cameras))
        bits |= LOGICUPDATE_Cameras;
    if (counters_differ(now.nodes, seen.counters.nodes))
        bits |= LOGICUPDATE_Nodes;
    if (counters_differ(now.transfers, seen.counters.transfers))
        bits |= LOGICUPDATE_Transfers;
    if (bandwidth_differs(now.bandwidth, seen.counters.bandwidth))
        bits |= LOGICUPDATE_Bandwidth;
    return bits;
}

bool logicupdate_options_moved(qx::Version& seen, const qx::Version& now)
{
    if (seen == now)
        return false;
    seen = now;
    return true;
}

bool logicupdate_numbering(uint32_t& sequence_num, uint32_t& batch_num, uint32_t grid_sequence_num,
                           uint32_t grid_batch_num)
{
    if (sequence_num == grid_sequence_num && batch_num == grid_batch_num)
        return false;
    sequence_num = grid_sequence_num;
    batch_num = grid_batch_num;
    return true;
}

float logicupdate_pulse(float seconds, bool screenshot)
{
    if (screenshot)
        return 1.0f;
    return (std::sin(seconds * 6.2831855f) + 1.0f) * 0.5f;
}

// ---- filename validation -------------------------------------------------------------------------

void filenamevalidation_init(filenamevalidation_t& obj)
{
    std::memset(&obj.regex, 0, sizeof(obj.regex));
    obj.compiled = false;
    obj.active = false;
}

void filenamevalidation_free(filenamevalidation_t& obj)
{
    if (obj.compiled)
        regfree(&obj.regex);
    obj.compiled = false;
    obj.active = false;
}

bool filenamevalidation_compile(filenamevalidation_t& obj, bool enabled, const char* pattern)
{
    obj.active = false;
    if (!enabled || !pattern || !*pattern)
        return false;
    // Compiled with the whole-match span available (no REG_NOSUB): a match counts only when it
    // covers the whole name, which POSIX leftmost-longest matching reports when one exists.
    regex_t compiled;
    const int rc = regcomp(&compiled, pattern, REG_EXTENDED);
    if (rc != 0) {
        char error[256];
        regerror(rc, &compiled, error, sizeof(error));
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to compile filename validation regex: %s\nerror: %d - %s",
                   pattern, rc, error);
        return false;
    }
    if (obj.compiled)
        regfree(&obj.regex);
    obj.regex = compiled;
    obj.compiled = true;
    obj.active = true;
    return true;
}

bool filenamevalidation_match(const filenamevalidation_t& obj, const char* name)
{
    if (!obj.compiled || !name)
        return false;
    regmatch_t whole;
    if (regexec(&obj.regex, name, 1, &whole, 0) != 0)
        return false;
    return whole.rm_so == 0 && static_cast<size_t>(whole.rm_eo) == std::strlen(name);
}

// ---- the running update --------------------------------------------------------------------------

namespace {

// Main thread only, like the update itself.
logicupdate_fn g_update = nullptr;
void* g_update_ctx = nullptr;

}  // namespace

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

namespace qx {

void Logic::startCameraThread()
{
    // Connecting the grid's local node, pushing the options to the grid and the camera detection
    // follow once the grid exists.
    workerthread_start(WORKERTHREAD_Camera, m_threads[LOGICWORKER_Camera], m_workerNodes[LOGICWORKER_Camera],
                       &camerathread_run);
}

uint32_t Logic::update(int64_t wait, TimeUnit unit)
{
    m_secondsSinceStart = time_from_ticks_f(time_ticks() - m_startTicks, TIMEUNIT_Seconds);
    m_pulse = logicupdate_pulse(m_secondsSinceStart, app_screenshot() != nullptr);

    if (logic_exit_requested()) {
        log_write(LOGLEVEL_Info, LOGCATEGORY_App, "exit due to signal interrupt");
        logic_restore_signals();
        return LOGICUPDATE_Exit;
    }

    uint32_t bits = m_firstUpdate ? uint32_t(LOGICUPDATE_FirstUpdate) : 0u;
    Options* options = gblCtx ? AppContext().options() : nullptr;
    if (options && logicupdate_options_moved(m_optionsVersionSeen, options->m_version))
        bits |= LOGICUPDATE_Options;
    if (m_firstUpdate)
        startCameraThread();

    Stopwatch budget(wait, unit);
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    const int64_t left = budget.remaining(unit);
    msgchannel_dispatch(left > 0 ? left : 0, left > 0 ? unit : TimeUnit(TIMEUNIT_Zero));

    // The network is not open yet: its port is 0, which differs from the -1 seen before the first update.
    if (m_networkPortSeen != 0) {
        m_networkPortSeen = 0;
        bits |= LOGICUPDATE_Network;
    }

    if (ratecounter_tick(m_updateRate))
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "app logic:     %.2f hz", ratecounter_hz(m_updateRate));
    m_firstUpdate = false;
    return bits;
}

}  // namespace qx
