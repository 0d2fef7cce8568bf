// The controller's update on the main thread, started for real in a throw-away data folder:
// - the idle update rate with the headless budget of 16 ms (about 60 Hz is what the budget allows),
//   and the cost of one update that may not wait (the GUI's default);
// - the wake-up latency from a worker's reply leaving its thread to its dispatch inside the update
//   (p50 and p99), against a thread woken through a condition variable after the same delays.
// The comparison is printed after the runs.
#include "app/appcontext.h"
#include "app/logic.h"
#include "app/productinfo.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"

#include "bench_controller.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr int WAKE_UPS = 400;
constexpr int64_t UPDATE_BUDGET_MS = 16;

using Clock = std::chrono::steady_clock;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Delays of 0.2 to 2 ms before each wake-up, the same sequence for both runs: the waiting side is
// asleep when the other side wakes it.
std::vector<int> wake_up_delays_us()
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delay(200, 2000);
    std::vector<int> delays(WAKE_UPS);
    for (int& d : delays)
        d = delay(random);
    return delays;
}

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

Percentiles g_update_wake, g_cond_wake;

using bench::Controller;

void BM_IdleUpdate16ms(benchmark::State& state)
{
    Controller controller;
    if (!controller.started(state))
        return;
    for (auto _ : state)
        controller.logic().update(UPDATE_BUDGET_MS, TIMEUNIT_Milliseconds);
}

void BM_UpdateNoWait(benchmark::State& state)
{
    Controller controller;
    if (!controller.started(state))
        return;
    for (auto _ : state)
        controller.logic().update(0, TIMEUNIT_Zero);
}

// A worker thread answers each request after a delay; the reply's departure is stamped just before
// it is sent and its arrival when the main thread's handler runs inside the update.
std::atomic<int64_t> g_reply_sent_ns{0};

bool delayed_reply(msgnode_t* node, const msg_t* msg, void* user)
{
    const std::vector<int>& delays = *static_cast<const std::vector<int>*>(user);
    std::this_thread::sleep_for(std::chrono::microseconds(delays[msg->user_id % delays.size()]));
    g_reply_sent_ns.store(now_ns(), std::memory_order_release);
    msgnode_ack(*node, msg, nullptr);
    return true;
}

struct Arrivals {
    std::vector<double> latency_us;
    bool arrived = false;
};

bool reply_arrived(msgnode_t*, const msg_t*, void* user)
{
    Arrivals& a = *static_cast<Arrivals*>(user);
    a.latency_us.push_back(double(now_ns() - g_reply_sent_ns.load(std::memory_order_acquire)) / 1000.0);
    a.arrived = true;
    return true;
}

void BM_ReplyWakesTheUpdate(benchmark::State& state)
{
    Controller controller;
    if (!controller.started(state))
        return;
    const std::vector<int> delays = wake_up_delays_us();
    std::atomic<uint32_t> worker_id{0};
    std::thread worker([&] {
        context_acquire();
        msgnode_t node;
        msgnode_init(node);
        msgnode_attach(node, &delayed_reply, const_cast<std::vector<int>*>(&delays));
        worker_id = msgnode_id(node);
        while (!msgchannel_is_eom())
            msgchannel_dispatch(0, TIMEUNIT_Forever);
        msgnode_detach(node);
        msgnode_free(node);
        context_release();
    });
    while (!worker_id)
        std::this_thread::yield();

    Arrivals arrivals;
    msgnode_t client;
    msgnode_init(client);
    msgnode_attach(client, &reply_arrived, &arrivals);
    for (auto _ : state) {
        arrivals.latency_us.clear();
        for (int i = 0; i < WAKE_UPS; i++) {
            msg_t request;
            msg_init_header(&request);
            request.num_bytes = sizeof request;
            request.msg_id = 1;
            arrivals.arrived = false;
            msgnode_request(client, worker_id, uint32_t(i), &request);
            while (!arrivals.arrived)
                controller.logic().update(UPDATE_BUDGET_MS, TIMEUNIT_Milliseconds);
        }
    }
    msg_send_eom(worker_id);
    worker.join();
    msgnode_detach(client);
    msgnode_free(client);
    g_update_wake = percentiles(arrivals.latency_us);
    state.counters["p50_us"] = g_update_wake.p50;
    state.counters["p99_us"] = g_update_wake.p99;
}

void BM_CondVarWakeUp(benchmark::State& state)
{
    const std::vector<int> delays = wake_up_delays_us();
    std::mutex mutex;
    std::condition_variable cond;
    int asked = 0, answered = 0;  // the waiter asks, the other thread answers after the delay
    bool stop = false;
    int64_t sent_ns = 0;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cond.wait(lock, [&] { return stop || asked > answered; });
            if (stop)
                return;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(delays[answered % delays.size()]));
            lock.lock();
            sent_ns = now_ns();
            answered++;
            cond.notify_all();
        }
    });
    std::vector<double> latency_us;
    for (auto _ : state) {
        latency_us.clear();
        for (int i = 0; i < WAKE_UPS; i++) {
            std::unique_lock<std::mutex> lock(mutex);
            asked++;
            cond.notify_all();
            // Waits in slices of the update's budget, as the main thread would.
            while (answered < asked)
                cond.wait_for(lock, std::chrono::milliseconds(UPDATE_BUDGET_MS));
            latency_us.push_back(double(now_ns() - sent_ns) / 1000.0);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    cond.notify_all();
    other.join();
    g_cond_wake = percentiles(latency_us);
    state.counters["p50_us"] = g_cond_wake.p50;
    state.counters["p99_us"] = g_cond_wake.p99;
}

BENCHMARK(BM_IdleUpdate16ms)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateNoWait)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyWakesTheUpdate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondVarWakeUp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    const double idle = reporter.seconds("BM_IdleUpdate16ms/min_time:2.000/real_time");
    const double idle_hz = idle > 0 ? 1.0 / idle : 0.0;
    const double nowait_us = reporter.seconds("BM_UpdateNoWait/real_time") * 1e6;
    if (idle_hz > 0)
        printf("idle update rate with a %lld ms budget: %.1f Hz\n", (long long)UPDATE_BUDGET_MS, idle_hz);
    if (nowait_us > 0)
        printf("one update without waiting: %.2f us\n", nowait_us);
    if (g_update_wake.p50 > 0 && g_cond_wake.p50 > 0)
        printf("worker reply to its dispatch in the update: p50 %.1f us (%.2fx condition-variable wake-up %.1f us), "
               "p99 %.1f us (%.2fx %.1f us)\n",
               g_update_wake.p50, g_update_wake.p50 / g_cond_wake.p50, g_cond_wake.p50, g_update_wake.p99,
               g_update_wake.p99 / g_cond_wake.p99, g_cond_wake.p99);
    return 0;
}
