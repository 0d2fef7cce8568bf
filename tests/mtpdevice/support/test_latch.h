// Shared by the trigger-latch tests: a transport's latch wait that blocks the command thread until
// the test decides. Its waits are bounded (a minute) only against a hang.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qxtest {

struct TestLatch {
    std::mutex lock;
    std::condition_variable changed;
    bool waiting = false;
    int outcome = -1;  // 1 released, 0 cancelled or aborted

    bool wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        waiting = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(60), [this] { return outcome >= 0; });
        return outcome == 1;
    }
    bool until_waiting()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(60), [this] { return waiting; });
    }
    void decide(bool released)
    {
        std::lock_guard<std::mutex> guard(lock);
        outcome = released ? 1 : 0;
        changed.notify_all();
    }
};

}  // namespace qxtest
