// Process and thread hook tables: fixed, small and guarded by one mutex of their own. The tables are
// function-local statics so that registrations from other static initialisers find them constructed.
#include "qx/core/hooks.h"

#include <cstdlib>
#include <mutex>

namespace {

// Keeps exit callbacks and runs them last registered first. Registration fills the tables under
// the mutex; a run copies its table under the mutex and calls the copy after release, so a hook
// may itself register hooks without deadlock.
constexpr uint32_t HOOKS_MAX = 32;

struct hooktable_t {
    std::mutex mutex;
    hook_fn_t process_exit[HOOKS_MAX] = {};
    uint32_t process_exit_count = 0;
    bool process_exit_done = false;
    bool atexit_registered = false;
    hook_fn_t thread_exit[HOOKS_MAX] = {};
    uint32_t thread_exit_count = 0;
};

hooktable_t& hooks()
{
    static hooktable_t table;
    return table;
}

}  // namespace

bool hooks_register_process(hook_fn_t start, hook_fn_t exit)
{
    hooktable_t& t = hooks();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // A full table refuses before start is called, so false means start did not run.
        if (exit) {
            if (t.process_exit_count == HOOKS_MAX)
                return false;
            t.process_exit[t.process_exit_count++] = exit;
        }
        if (!t.atexit_registered) {
            t.atexit_registered = true;
            // The table is already constructed here, so at exit this handler runs before its
            // destruction.
            std::atexit(&hooks_run_process_exit);
        }
    }
    // Called unlocked, since start may register further hooks.
    if (start)
        start();
    return true;
}

void hooks_run_process_exit()
{
    hooktable_t& t = hooks();
    hook_fn_t run[HOOKS_MAX];
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // A direct call followed by the atexit one runs the hooks once.
        if (t.process_exit_done)
            return;
        t.process_exit_done = true;
        n = t.process_exit_count;
        for (uint32_t i = 0; i < n; i++)
            run[i] = t.process_exit[i];
    }
    // With three hooks, run[2], run[1] and run[0] are called in turn.
    while (n > 0)
        run[--n]();
}

bool hooks_register_thread_exit(hook_fn_t fn)
{
    hooktable_t& t = hooks();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!fn || t.thread_exit_count == HOOKS_MAX)
        return false;
    t.thread_exit[t.thread_exit_count++] = fn;
    return true;
}

void hooks_run_thread_exit()
{
    hooktable_t& t = hooks();
    hook_fn_t run[HOOKS_MAX];
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // The count stays, so the next call runs the same hooks again.
        n = t.thread_exit_count;
        for (uint32_t i = 0; i < n; i++)
            run[i] = t.thread_exit[i];
    }
    while (n > 0)
        run[--n]();
}
