// The message bus under load, each against a plain baseline measured in the same run:
// - channel throughput (one writer thread, the reader consuming in place) for 64 B, 1 KiB, 64 KiB and
//   1 MiB frames, against memcpy of the same frames into a window of the ring's size;
// - a request answered by an ack on another thread (p50 and p99 of the round trip), against a
//   ping-pong between two threads over a mutex and a condition variable.
// The ratios are printed after the runs (bench_util.h keeps the times).
#include "qx/core/channel.h"
#include "qx/core/context.h"
#include "qx/core/msgnode.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t STREAM_BYTES = 64ull << 20;  // bytes moved per iteration
constexpr uint64_t WINDOW_BYTES = 1ull << 20;   // the memcpy destination: a fresh ring's size
constexpr int ROUND_TRIPS = 20000;

const int64_t k_frame_sizes[] = {64, 1024, 64 * 1024, 1024 * 1024};

double g_rt_p50[2], g_rt_p99[2];           // [0] bus, [1] mutex + condition variable

// One writer thread lives through all iterations, so that an iteration measures the stream itself,
// not a thread's start nor its first pass over a ring that another core's cache still holds.
void BM_ChannelThroughput(benchmark::State& state)
{
    const uint64_t frame = uint64_t(state.range(0));
    const uint64_t frames = STREAM_BYTES / frame;
    std::vector<uint8_t> src(frame, 0x5A);
    context_acquire();
    channel_t ch;
    channel_init(ch);
    channel_open(ch);
    channel_attach(ch);
    std::atomic<int> rounds{0};  // iterations asked for; -1 ends the writer
    std::thread writer([&] {
        context_acquire();
        for (int done = 0;; done++) {
            int asked;
            while ((asked = rounds.load(std::memory_order_acquire)) == done)
                std::this_thread::yield();
            if (asked < 0)
                break;
            for (uint64_t i = 0; i < frames; i++)
                channel_write(ch, 0, src.data(), frame);
        }
        context_release();
    });
    for (auto _ : state) {
        rounds.fetch_add(1, std::memory_order_release);
        for (uint64_t got = 0; got < frames;) {
            const void* p;
            uint64_t n;
            if (channel_read(ch, &p, &n, 0, TIMEUNIT_Forever)) {
                benchmark::DoNotOptimize(p);
                channel_consume(ch);
                got++;
            }
        }
    }
    rounds.store(-1, std::memory_order_release);
    writer.join();
    channel_detach(ch);
    channel_close(ch);
    context_release();
    state.SetBytesProcessed(int64_t(state.iterations() * frames * frame));
}

void BM_MemcpyFrames(benchmark::State& state)
{
    const uint64_t frame = uint64_t(state.range(0));
    const uint64_t frames = STREAM_BYTES / frame;
    std::vector<uint8_t> src(frame, 0x5A);
    std::vector<uint8_t> window(std::max(WINDOW_BYTES, frame));
    for (auto _ : state) {
        uint64_t at = 0;
        for (uint64_t i = 0; i < frames; i++) {
            if (at + frame > window.size())
                at = 0;
            std::memcpy(window.data() + at, src.data(), frame);
            benchmark::ClobberMemory();
            at += frame;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * frames * frame));
}

void percentiles(std::vector<double>& samples, double* p50, double* p99)
{
    std::sort(samples.begin(), samples.end());
    *p50 = samples[samples.size() / 2];
    *p99 = samples[samples.size() * 99 / 100];
}

bool ack_handler(msgnode_t* node, const msg_t* msg, void*)
{
    msgnode_ack(*node, msg, nullptr);
    return true;
}

bool count_handler(msgnode_t*, const msg_t*, void* user)
{
    ++*static_cast<int*>(user);
    return true;
}

void BM_RequestAckRoundTrip(benchmark::State& state)
{
    context_acquire();
    std::atomic<uint32_t> server_id{0};
    std::thread server([&] {
        context_acquire();
        msgnode_t s;
        msgnode_init(s);
        msgnode_attach(s, &ack_handler, nullptr);
        server_id = s.id;
        while (!msgchannel_is_eom())
            msgchannel_dispatch(0, TIMEUNIT_Forever);
        msgnode_detach(s);
        msgnode_free(s);
        context_release();
    });
    while (!server_id)
        std::this_thread::yield();
    int replies = 0;
    msgnode_t client;
    msgnode_init(client);
    msgnode_attach(client, &count_handler, &replies);
    std::vector<double> samples;
    samples.reserve(ROUND_TRIPS);
    for (auto _ : state) {
        samples.clear();
        for (int i = 0; i < ROUND_TRIPS; i++) {
            msg_t req;
            msg_init_header(&req);
            req.num_bytes = sizeof req;
            req.msg_id = 1;
            int before = replies;
            auto t0 = std::chrono::steady_clock::now();
            msgnode_request(client, server_id, uint32_t(i), &req);
            while (replies == before)
                msgchannel_dispatch(0, TIMEUNIT_Forever);
            samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    msg_send_eom(server_id);
    server.join();
    msgnode_detach(client);
    msgnode_free(client);
    context_release();
    percentiles(samples, &g_rt_p50[0], &g_rt_p99[0]);
    state.counters["p50_us"] = g_rt_p50[0];
    state.counters["p99_us"] = g_rt_p99[0];
}

void BM_MutexCondPingPong(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable cond;
    int turn = 0;  // 0: idle, 1: the server's turn, 2: the client's turn, -1: stop
    std::thread server([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cond.wait(lock, [&] { return turn == 1 || turn == -1; });
            if (turn == -1)
                return;
            turn = 2;
            cond.notify_all();
        }
    });
    std::vector<double> samples;
    samples.reserve(ROUND_TRIPS);
    for (auto _ : state) {
        samples.clear();
        for (int i = 0; i < ROUND_TRIPS; i++) {
            auto t0 = std::chrono::steady_clock::now();
            std::unique_lock<std::mutex> lock(mutex);
            turn = 1;
            cond.notify_all();
            cond.wait(lock, [&] { return turn == 2; });
            turn = 0;
            lock.unlock();
            samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        turn = -1;
    }
    cond.notify_all();
    server.join();
    percentiles(samples, &g_rt_p50[1], &g_rt_p99[1]);
    state.counters["p50_us"] = g_rt_p50[1];
    state.counters["p99_us"] = g_rt_p99[1];
}

BENCHMARK(BM_ChannelThroughput)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFrames)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestAckRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutexCondPingPong)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    // Both runs move STREAM_BYTES per iteration, so the time ratio is the bandwidth ratio.
    for (int64_t size : k_frame_sizes) {
        const std::string arg = "/" + std::to_string(size);
        const double channel = reporter.seconds("BM_ChannelThroughput" + arg + "/real_time");
        const double copy = reporter.seconds("BM_MemcpyFrames" + arg);
        if (channel > 0 && copy > 0)
            printf("channel with %7lld B frames: %.2fx memcpy bandwidth (%.0f MB/s against %.0f MB/s)\n",
                   (long long)size, copy / channel, STREAM_BYTES / channel / 1e6, STREAM_BYTES / copy / 1e6);
    }
    if (g_rt_p50[0] > 0 && g_rt_p50[1] > 0)
        printf("request to ack round trip: p50 %.1f us (%.2fx mutex+condvar ping-pong %.1f us), "
               "p99 %.1f us (%.2fx %.1f us)\n",
               g_rt_p50[0], g_rt_p50[0] / g_rt_p50[1], g_rt_p50[1], g_rt_p99[0], g_rt_p99[0] / g_rt_p99[1],
               g_rt_p99[1]);
    return 0;
}
