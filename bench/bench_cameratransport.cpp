// One trigger release firing many simulated cameras: each camera's capture is handed to its latch
// thread and waits on latch 0; one release fires them all. The figure is the spread between the first
// and the last capture command that reached a camera (manual time: the spread is what is reported),
// for 8 and 40 cameras (one latch thread each) and 100 cameras (forty threads shared in turn, so a
// camera on a shared thread waits for the one before it). The baseline is the floor of the same wake-up:
// as many plain threads blocked on one condition variable, woken by one broadcast, each stamping the
// moment it runs. After the runs each camera's offset from the release is printed, then the ratios.
#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/trmanager.h"
#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/mtp/mtp_context.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::QuietConsole;

void set_config(const char* key, const char* value)
{
    qx::Config handle;
    handle.open(key, "");
    handle.setValue(value);
}

// Offsets (microseconds from the release) of the last iteration, by camera count.
std::map<int, std::vector<double>> g_offsets;

void BM_LatchRelease(benchmark::State& state)
{
    const int n = int(state.range(0));
    context_acquire();
    msg_register_names();
    {
        QuietConsole quiet;
        set_config("qxcamera.num_test_devices", std::to_string(n).c_str());
        trmanager_t manager{};
        trmanager_create(manager);
        trmanager_start(manager);
        trmanager_detect(manager);
        std::vector<trdevice_t> cameras;
        for (auto& entry : trmanager_devices(manager))
            cameras.push_back(entry.second);
        qx::TransportContext latches;
        auto all_back = [&] {
            for (int round = 0; round < 20000; ++round) {  // at most 100 s
                bool back = true;
                for (trdevice_t& d : cameras)
                    back = back && trdevice_is_available(d);
                if (back)
                    return true;
                msgchannel_dispatch(5, TIMEUNIT_Milliseconds);
            }
            return false;
        };
        std::vector<double> offsets;
        for (auto _ : state) {
            latches.engageLatch(0);
            for (trdevice_t& d : cameras) {
                trdevice_transport(d)->test.busy = false;  // ready for the next capture
                trdevice_capture_latched(d, manager, 0);
            }
            // Let every latch thread reach its wait before the release.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int64_t released = time_ticks();
            latches.releaseLatch(0);
            if (!all_back()) {
                state.SkipWithError("cameras did not come back");
                break;
            }
            int64_t first = INT64_MAX, last = INT64_MIN;
            offsets.clear();
            for (trdevice_t& d : cameras) {
                const int64_t t = trdevice_transport(d)->test.command_ticks;
                first = std::min(first, t);
                last = std::max(last, t);
                offsets.push_back(double(time_from_ticks(t - released, TIMEUNIT_Ticks)) / 1000.0);
            }
            state.SetIterationTime(double(time_from_ticks(last - first, TIMEUNIT_Ticks)) / 1e9);
        }
        std::sort(offsets.begin(), offsets.end());
        g_offsets[n] = offsets;
        cameras.clear();
        trmanager_stop(manager);
        trmanager_free(manager);
        latches.close();
        qx::MtpContext(false).close();
        set_config("qxcamera.num_test_devices", "0");
    }
    context_release();
}
BENCHMARK(BM_LatchRelease)->Arg(8)->Arg(40)->Arg(100)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

// The floor: n threads blocked on one condition variable, one broadcast, the spread of their wake-ups.
void BM_BroadcastBaseline(benchmark::State& state)
{
    const int n = int(state.range(0));
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable cv;
        bool go = false;
        int waiting = 0;
        std::vector<int64_t> woke(size_t(n), 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                std::unique_lock<std::mutex> lock(mutex);
                ++waiting;
                cv.wait(lock, [&] { return go; });
                lock.unlock();
                woke[size_t(i)] = time_ticks();
            });
        for (;;) {
            std::lock_guard<std::mutex> lock(mutex);
            if (waiting == n)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        cv.notify_all();
        for (std::thread& t : threads)
            t.join();
        const auto [lo, hi] = std::minmax_element(woke.begin(), woke.end());
        state.SetIterationTime(double(*hi - *lo) / 1e9);
    }
}
BENCHMARK(BM_BroadcastBaseline)->Arg(8)->Arg(40)->Arg(100)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    for (const auto& [n, offsets] : g_offsets) {
        printf("\n%d cameras, capture command offsets from the release (us, last iteration, sorted):\n", n);
        for (size_t i = 0; i < offsets.size(); ++i)
            printf("%8.1f%s", offsets[i], (i + 1) % 10 == 0 || i + 1 == offsets.size() ? "\n" : " ");
    }
    printf("\n");
    for (int n : {8, 40, 100}) {
        const std::string a = "BM_LatchRelease/" + std::to_string(n) + "/iterations:20/manual_time";
        const std::string b = "BM_BroadcastBaseline/" + std::to_string(n) + "/iterations:20/manual_time";
        printf("latch release spread %3d cameras: %.1f us; vs condition-variable broadcast  %.2fx\n", n,
               reporter.seconds(a) * 1e6, reporter.ratio(a, b));
    }
    return 0;
}
