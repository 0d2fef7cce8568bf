// The process-wide pin table and trigger latches. Locks and their order are in the header; in short:
// the state mutex (m_gbl.mutex) guards isOpen, the pin table, each latch's engaged flag and generation
// and the release schedule; a signal's own mutex guards only its value and set flag and is taken inside
// the state mutex. A waiter takes neither: it watches the signal's state word.
#include "qx/cameratransport/transportcontext.h"

#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/thread.h"
#include "qx/core/time.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t TAG_SIG = 's' | ('i' << 8) | ('g' << 16);
// A waiter looks at the (possibly injected) clock at least this often, so the hour limit is measured
// against that clock and not only against the condition variable's own time-out.
constexpr int64_t LATCH_WAIT_SLICE_MS = 50;

int64_t (*g_test_clock)() = nullptr;

int64_t now_ticks()
{
    return g_test_clock ? g_test_clock() : time_ticks();
}

}  // namespace

// A one-shot signal: value 1 released, 0 cancelled; is_set once either happened since the last reset.
//
// Waiters block on `state` with the kernel's futex, not on a condition variable: a broadcast to a
// condition variable makes every woken waiter take the mutex again before it may return, one after the
// other, which spreads a release over 40 cameras by a futex hand-over each (about 15 us apiece). Here
// every waiter leaves the kernel and returns on its own at once. `value` and `is_set` are written under
// the mutex, which serialises set and reset; `state` mirrors them for the waiters (STATE_SET,
// STATE_VALUE) with two more parts that a reset leaves alone: the value of the latest set (STATE_LAST)
// and a count of sets (from STATE_EPOCH up), so a waiter that was woken by a set but ran only after a
// reset still returns that set's value instead of sleeping on.
struct latchsignal_t {
    uint8_t value = 0;
    uint8_t is_set = 0;
    std::mutex mutex;
    std::atomic<uint32_t> state{0};
};

namespace {

constexpr uint32_t STATE_SET = 1;
constexpr uint32_t STATE_VALUE = 2;
constexpr uint32_t STATE_LAST = 4;
constexpr uint32_t STATE_EPOCH = 8;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

uint32_t* futex_word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

// Sleeps while the word still holds `seen`, at most `ms`; every early return (a change, a signal, a
// spurious wake-up) leaves the caller to look again.
void futex_wait(std::atomic<uint32_t>& a, uint32_t seen, int64_t ms)
{
    timespec timeout{time_t(ms / 1000), long((ms % 1000) * 1000000)};
    syscall(SYS_futex, futex_word(a), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& a)
{
    syscall(SYS_futex, futex_word(a), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

static latchsignal_t* latchsignal_alloc()
{
    return memory_new<latchsignal_t>(TAG_SIG, 0);
}

static void latchsignal_free(latchsignal_t*& signal)
{
    memory_free(signal);
    signal = nullptr;
}

static void latchsignal_set(latchsignal_t* signal, bool value)
{
    if (!signal)
        return;
    {
        std::lock_guard<std::mutex> guard(signal->mutex);
        signal->is_set = 1;
        signal->value = value ? 1 : 0;
        const uint32_t epoch = (signal->state.load(std::memory_order_relaxed) & ~(STATE_EPOCH - 1)) + STATE_EPOCH;
        signal->state.store(epoch | STATE_SET | (value ? STATE_VALUE | STATE_LAST : 0), std::memory_order_release);
    }
    futex_wake_all(signal->state);  // one call wakes every waiter
}

static void latchsignal_reset(latchsignal_t* signal)
{
    if (!signal)
        return;
    std::lock_guard<std::mutex> guard(signal->mutex);
    signal->is_set = 0;
    signal->value = 0;
    signal->state.fetch_and(~(STATE_SET | STATE_VALUE), std::memory_order_relaxed);
}

// True only when released before the deadline; a cancel, an abort or the deadline give false. Takes no
// lock: the state word says all.
static bool latchsignal_wait(latchsignal_t* signal, int64_t amount, TimeUnit unit)
{
    if (!signal)
        return false;
    uint32_t seen = signal->state.load(std::memory_order_acquire);
    if (seen & STATE_SET)
        return (seen & STATE_VALUE) != 0;
    const uint32_t epoch = seen & ~(STATE_EPOCH - 1);
    const int64_t deadline = now_ticks() + time_to_ticks(amount, unit);
    for (;;) {
        const int64_t left = deadline - now_ticks();
        if (left <= 0)
            return false;
        futex_wait(signal->state, seen,
                   std::min<int64_t>(time_from_ticks(left, TIMEUNIT_Milliseconds) + 1, LATCH_WAIT_SLICE_MS));
        seen = signal->state.load(std::memory_order_acquire);
        if (seen & STATE_SET)
            return (seen & STATE_VALUE) != 0;
        if ((seen & ~(STATE_EPOCH - 1)) != epoch)
            return (seen & STATE_LAST) != 0;  // set and reset again while this waiter was on its way
    }
}

struct triggerlatch_t {
    bool isActive = false;
    uint64_t generation = 0;  // raised by every engage: a scheduled release fires only its own engage
    latchsignal_t* signal = nullptr;
};

struct scheduledrelease_t {
    int64_t due;  // monotonic ticks
    int32_t latch;
    uint64_t generation;
};

namespace qx {

struct TransportGlobals {
    std::mutex mutex;
    bool isOpen = false;
    std::vector<trdevice_t> pinnedDevices;
    triggerlatch_t latches[TRANSPORT_NUM_LATCHES];

    // The later steps of staggered releases, fired by the release thread in due order.
    std::vector<scheduledrelease_t> schedule;
    std::condition_variable scheduleChanged;  // waited on with mutex
    std::thread releaseThread;
    bool releaseThreadStop = false;
};

static TransportGlobals& globals()
{
    static TransportGlobals* g = new TransportGlobals();  // lives to process end: threads may still look
    return *g;
}

static bool latch_index_valid(int32_t latch)
{
    if (uint32_t(latch) > uint32_t(TRANSPORT_NUM_LATCHES - 1)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "invalid trigger latch: %d", latch);
        return false;
    }
    return true;
}

// Under the state mutex.
static void release_one(triggerlatch_t& latch)
{
    latch.isActive = false;
    latchsignal_set(latch.signal, true);
}

static void cancel_one(triggerlatch_t& latch)
{
    latch.isActive = false;
    latchsignal_set(latch.signal, false);
}

// The "qx release" thread: fires the scheduled steps of staggered releases at their time. Only a latch
// still engaged by the engage the schedule saw is released, so a cancel, abort or re-engage in between
// wins over the schedule.
static void release_thread_body(TransportGlobals* g)
{
    thread_use_c_locale();
    std::unique_lock<std::mutex> lock(g->mutex);
    while (!g->releaseThreadStop) {
        if (g->schedule.empty()) {
            g->scheduleChanged.wait(lock);
            continue;
        }
        const scheduledrelease_t next = g->schedule.front();
        const int64_t left = next.due - time_ticks();
        if (left > time_to_ticks(20, TIMEUNIT_Milliseconds)) {
            // Sleep without the lock until 20 ms before the step, then spin the rest for precision.
            g->scheduleChanged.wait_for(lock, std::chrono::nanoseconds(left) - std::chrono::milliseconds(20));
            continue;
        }
        if (left > 0) {
            lock.unlock();
            while (time_ticks() < next.due)
                sched_yield();
            lock.lock();
            continue;  // the schedule may have been dropped meanwhile
        }
        g->schedule.erase(g->schedule.begin());
        triggerlatch_t& latch = g->latches[next.latch];
        if (latch.isActive && latch.generation == next.generation)
            release_one(latch);
        lock.unlock();
        sched_yield();
        lock.lock();
    }
}

TransportContext::TransportContext(bool open) : m_gbl(globals())
{
    if (open)
        this->open();
}

TransportContext::~TransportContext() = default;

void TransportContext::open()
{
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    if (m_gbl.isOpen)
        return;
    m_gbl.isOpen = true;
    m_gbl.pinnedDevices.emplace_back();
    for (triggerlatch_t& latch : m_gbl.latches) {
        latch.isActive = false;
        latch.signal = latchsignal_alloc();
    }
}

void TransportContext::close()
{
    std::vector<trdevice_t> pinned;
    std::thread releaser;
    {
        std::lock_guard<std::mutex> guard(m_gbl.mutex);
        if (!m_gbl.isOpen)
            return;
        m_gbl.isOpen = false;
        pinned.swap(m_gbl.pinnedDevices);
        for (triggerlatch_t& latch : m_gbl.latches) {
            qx_ASSERT(latch.isActive == false);
            latch.isActive = false;
            latchsignal_free(latch.signal);
        }
        m_gbl.schedule.clear();
        m_gbl.releaseThreadStop = true;
        releaser.swap(m_gbl.releaseThread);
    }
    m_gbl.scheduleChanged.notify_all();
    if (releaser.joinable())
        releaser.join();
    // Devices whose replies never came are given back to the camera thread.
    for (trdevice_t& device : pinned)
        if (trdevice_is_valid(device))
            trdevice_set_available(device, true);
}

bool TransportContext::isOpen() const
{
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    return m_gbl.isOpen;
}

uint64_t TransportContext::pinDevice(const trdevice_t& device)
{
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    qx_ASSERT(m_gbl.isOpen);
    if (m_gbl.pinnedDevices.empty())
        return 0;
    m_gbl.pinnedDevices.push_back(device);
    return m_gbl.pinnedDevices.size() - 1;
}

// The slot of a pin index, under the state mutex; null beyond the table.
// The parameter keeps the state's usual name, so the assertion texts read the same everywhere.
static trdevice_t* pinned_slot(TransportGlobals& m_gbl, uint64_t id)
{
    qx_ASSERT(m_gbl.isOpen);
    qx_ASSERT(id < m_gbl.pinnedDevices.size());
    if (id >= m_gbl.pinnedDevices.size())
        return nullptr;
    trdevice_t& pinned = m_gbl.pinnedDevices[id];
    qx_ASSERT(trdevice_is_valid(pinned));
    return &pinned;
}

bool TransportContext::device(uint64_t id, trdevice_t& out)
{
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    trdevice_t* pinned = pinned_slot(m_gbl, id);
    if (!pinned)
        return false;
    out = *pinned;
    return true;
}

bool TransportContext::unpinDevice(uint64_t id, trdevice_t& out)
{
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    trdevice_t* pinned = pinned_slot(m_gbl, id);
    if (!pinned)
        return false;
    out = std::move(*pinned);
    qx_ASSERT(m_gbl.pinnedDevices.size() >= 2U);
    while (m_gbl.pinnedDevices.size() > 1 && !trdevice_is_valid(m_gbl.pinnedDevices.back()))
        m_gbl.pinnedDevices.pop_back();
    return true;
}

uint64_t TransportContext::pinnedCount()
{
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    return m_gbl.pinnedDevices.empty() ? 0 : m_gbl.pinnedDevices.size() - 1;
}

// One latch request: checked, logged and applied under the state mutex. A release is logged just after
// it is applied: the log line may wait for the log's lock, and the cameras should not wait with it.
template <class Apply>
static bool latch_request(TransportGlobals& g, int32_t latch, const char* text, Apply apply, bool log_after = false)
{
    std::lock_guard<std::mutex> guard(g.mutex);
    qx_ASSERT(g.isOpen);
    if (!latch_index_valid(latch))
        return false;
    if (!log_after)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s trigger latch: %d", text, latch);
    apply(g.latches[latch]);
    if (log_after)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s trigger latch: %d", text, latch);
    return true;
}

bool TransportContext::engageLatch(int32_t latch)
{
    return latch_request(m_gbl, latch, "engaging", [](triggerlatch_t& l) {
        l.isActive = true;
        l.generation++;
        latchsignal_reset(l.signal);
    });
}

bool TransportContext::releaseLatch(int32_t latch)
{
    const bool ok = latch_request(m_gbl, latch, "releasing", release_one, true);
    if (ok)
        sched_yield();  // let the woken captures run at once
    return ok;
}

bool TransportContext::cancelLatch(int32_t latch)
{
    return latch_request(m_gbl, latch, "cancelling", cancel_one);
}

void TransportContext::releaseAllLatches(int64_t interval_ms)
{
    {
        std::lock_guard<std::mutex> guard(m_gbl.mutex);
        qx_ASSERT(m_gbl.isOpen);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "releasing all trigger latches with interval: %lld ms",
                   (long long)interval_ms);
        // The interval comes from outside (a request field): bounded, so a sequence ends within 99 x 10 s.
        const int64_t interval = std::clamp<int64_t>(interval_ms, 0, TRANSPORT_MAX_TRIGGER_INTERVAL_MS);
        const int64_t start = time_ticks();
        bool scheduled = false;
        for (int32_t k = 0; k < TRANSPORT_NUM_LATCHES; ++k) {
            triggerlatch_t& latch = m_gbl.latches[k];
            if (!latch.isActive)
                continue;
            if (interval == 0 || k == 0) {
                release_one(latch);
                continue;
            }
            const scheduledrelease_t step{start + time_to_ticks(int64_t(k) * interval, TIMEUNIT_Milliseconds), k,
                                          latch.generation};
            auto at = std::upper_bound(m_gbl.schedule.begin(), m_gbl.schedule.end(), step,
                                       [](const scheduledrelease_t& a, const scheduledrelease_t& b) { return a.due < b.due; });
            m_gbl.schedule.insert(at, step);
            scheduled = true;
        }
        if (scheduled && !m_gbl.releaseThread.joinable()) {
            m_gbl.releaseThreadStop = false;
            m_gbl.releaseThread = std::thread(release_thread_body, &m_gbl);
            pthread_setname_np(m_gbl.releaseThread.native_handle(), "qx release");
        }
    }
    m_gbl.scheduleChanged.notify_all();
    sched_yield();
}

bool TransportContext::isEngaged(int32_t latch)
{
    if (uint32_t(latch) > uint32_t(TRANSPORT_NUM_LATCHES - 1))
        return false;
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    return m_gbl.isOpen && m_gbl.latches[latch].isActive;
}

void TransportContext::cancelAllLatches()
{
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    qx_ASSERT(m_gbl.isOpen);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelling all trigger latches");
    m_gbl.schedule.clear();
    for (triggerlatch_t& latch : m_gbl.latches)
        cancel_one(latch);
}

void TransportContext::abortLatches()
{
    std::lock_guard<std::mutex> guard(m_gbl.mutex);
    if (!m_gbl.isOpen)
        return;
    m_gbl.schedule.clear();
    for (triggerlatch_t& latch : m_gbl.latches)
        cancel_one(latch);
}

bool TransportContext::waitLatch(int32_t latchIndex)
{
    qx_ASSERT(latchIndex >= 0);
    // The signal pointers change only at open and close, which the manager's shutdown orders after
    // every worker that could wait here has been joined; the wait itself takes no state lock.
    latchsignal_t* signal = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_gbl.mutex);
        qx_ASSERT(m_gbl.isOpen);
        if (uint32_t(latchIndex) > uint32_t(TRANSPORT_NUM_LATCHES - 1))
            return false;
        signal = m_gbl.latches[latchIndex].signal;
        if (signal)
            memory_addref(signal);  // a close while we wait must not free it under us
    }
    const bool released = latchsignal_wait(signal, 1, TIMEUNIT_Hours);
    memory_free(signal);
    return released;
}

void TransportContext::setTestClock(int64_t (*now)())
{
    g_test_clock = now;
}

LatchPriority::LatchPriority(bool raise)
{
    if (!raise)
        return;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &m_policy, &param) != 0 || m_policy == SCHED_FIFO || m_policy == SCHED_RR)
        return;  // unknown, or real-time already: left as it is
    m_priority = param.sched_priority;
    sched_param fifo{};
    fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
    m_raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
}

LatchPriority::~LatchPriority()
{
    restore();
}

void LatchPriority::restore()
{
    if (!m_raised)
        return;
    m_raised = false;
    sched_param param{};
    param.sched_priority = m_priority;
    pthread_setschedparam(pthread_self(), m_policy, &param);
}

}  // namespace qx
