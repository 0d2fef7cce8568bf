// Threads on pthreads. The trampoline brackets the body with the core context and the thread-exit
// hooks, so a body never does that bookkeeping itself.
#include "qx/core/thread.h"

#include "qx/core/context.h"
#include "qx/core/hooks.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/string.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

// Linux names threads with at most 15 bytes.
constexpr size_t THREAD_NAME_MAX = 15;
constexpr int64_t THREAD_JOIN_POLL_MS = 16;

struct threadstate_t {
    pthread_t handle;
    bool joinable;  // an operating-system thread exists and was not joined yet
    std::atomic<bool> running;
    string_t name;
    thread_function_t function;
    void* data;

    threadstate_t() : handle(), joinable(false), running(false), function(nullptr), data(nullptr)
    {
        string_init(&name);
    }

    ~threadstate_t()
    {
        // The owner joins before it frees; a thread that was never joined is detached so that its
        // system resources still go when it ends.
        qx_ASSERT(joinable == false);
        if (joinable)
            pthread_detach(handle);
        string_free(&name);
    }
};

namespace {

void thread_set_os_name(const char* name)
{
    char shortname[THREAD_NAME_MAX + 1];
    size_t n = strnlen(name, THREAD_NAME_MAX);
    memcpy(shortname, name, n);
    // Cut before a partial UTF-8 sequence rather than through it.
    if (n == THREAD_NAME_MAX && (uint8_t(name[n]) & 0xC0) == 0x80) {
        while (n > 0 && (uint8_t(shortname[n - 1]) & 0xC0) == 0x80)
            --n;
        if (n > 0)
            --n;  // the lead byte of the cut sequence
    }
    shortname[n] = 0;
    pthread_setname_np(pthread_self(), shortname);
}

void* thread_entry(void* arg)
{
    threadstate_t* state = static_cast<threadstate_t*>(arg);
    thread_set_os_name(string_cstr(&state->name));
    context_acquire();
    state->function(state->data);
    // Per-thread resources of higher libraries (the thread's database connection) close here.
    hooks_run_thread_exit();
    context_release();
    // The last touch of the state: the owner may free it as soon as it has joined.
    state->running.store(false, std::memory_order_release);
    return nullptr;
}

void sleep_ms(int64_t ms)
{
    timespec ts;
    ts.tv_sec = time_t(ms / 1000);
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

}  // namespace

locale_t c_locale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

locale_t thread_use_c_locale()
{
    const locale_t c = c_locale();
    return c ? uselocale(c) : uselocale(locale_t(0));
}

threadstate_t* thread_state_new()
{
    return memory_new<threadstate_t>(qx_tag("thr"), 0);
}

void thread_state_free(threadstate_t* state)
{
    if (state)
        memory_free(state);
}

void thread_init(thread_t& obj)
{
    obj.impl = nullptr;
}

bool thread_is_running(const thread_t& obj)
{
    return obj.impl != nullptr && obj.impl->running.load(std::memory_order_acquire);
}

void thread_give_way()
{
    // On Linux a nice value is the calling thread's own, not the process's.
    const id_t tid = id_t(syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && now < THREAD_BACKGROUND_NICE)
        setpriority(PRIO_PROCESS, tid, THREAD_BACKGROUND_NICE);
}

const char* thread_name(const thread_t& obj)
{
    return obj.impl ? string_cstr(&obj.impl->name) : "";
}

void thread_start(thread_t& obj, const char* name, thread_function_t function, void* data)
{
    qx_ASSERT(thread_is_running(obj) == false);
    qx_ASSERT(obj.impl == nullptr);
    if (thread_is_running(obj))
        return;  // starting over a live thread would lose it
    if (obj.impl) {
        // A finished thread that was never joined: join it now rather than leak it.
        thread_join(obj, 0, TIMEUNIT_Forever);
    }

    threadstate_t* state = thread_state_new();
    if (!state)
        return;
    // Running from the moment thread_start returns, even before the new thread is scheduled.
    state->running.store(true, std::memory_order_release);
    string_set_cstr(&state->name, name ? name : "");
    state->function = function;
    state->data = data;

    const int rc = pthread_create(&state->handle, nullptr, thread_entry, state);
    if (rc != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to create %s thread: %d (%s)",
                   string_cstr(&state->name), rc, strerror(rc));
        state->running.store(false, std::memory_order_release);
        thread_state_free(state);
        return;
    }
    state->joinable = true;
    obj.impl = state;
}

bool thread_join(thread_t& obj, int64_t amount, TimeUnit unit)
{
    threadstate_t* state = obj.impl;
    if (!state)
        return true;

    if (unit != TIMEUNIT_Forever) {
        const int64_t ticks = time_to_ticks(amount, unit);
        if (thread_is_running(obj) && ticks > 0) {
            int64_t deadline;
            if (__builtin_add_overflow(time_ticks(), ticks, &deadline))
                deadline = INT64_MAX;
            while (thread_is_running(obj) && time_ticks() < deadline)
                sleep_ms(THREAD_JOIN_POLL_MS);
            if (thread_is_running(obj))
                return false;
        }
    }

    if (state->joinable) {
        pthread_join(state->handle, nullptr);
        state->joinable = false;
    }
    thread_state_free(state);
    obj.impl = nullptr;
    return true;
}

void thread_free(thread_t& obj)
{
    qx_ASSERT(thread_is_running(obj) == false);
    if (!obj.impl)
        return;
    if (thread_is_running(obj))
        return;  // freeing under a live thread would pull its state away; it stays (and is reported)
    // The body has returned; the join only collects the ending thread.
    thread_join(obj, 0, TIMEUNIT_Forever);
}
