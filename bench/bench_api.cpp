// The External API's request round trip: clients' Synchronise requests through the ROUTER socket, the
// JSON handler, the grid's snapshot and the pretty-printed reply, with the controller started for real
// in a throw-away data folder (no cameras), against a raw libzmq echo of the same request text over
// loopback TCP.
//
// The clients run on threads of their own, as other programs would, while the benchmark's thread runs
// the controller's updates: back to back, or with the headless program's budget of 16 ms, where a
// request that arrives during the update's wait must wake it. That wait is for messages with the GRID
// network off, and on the GRID socket with it on (bound to 127.0.0.1, the only adapter offered, and no
// discovery sent). The clients time themselves, from the first request to the last reply; the figures
// and their ratios to the echo are printed after the runs.
#include "app/externalapi.h"
#include "app/network.h"
#include "app/options.h"

#include "support/loopback_grid.h"

#include "bench_controller.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const char k_request[] = R"({"msg_type": "Request", "msg_id": "Synchronise", "msg_seq_num": 1})";
constexpr int k_reply_limit_ms = 10000;

using Clock = std::chrono::steady_clock;

// Requests and the clients' time span of every run, by run name.
struct Throughput {
    double requests = 0;
    double seconds = 0;
    double perSecond() const { return seconds > 0 ? requests / seconds : 0; }
};
std::map<std::string, Throughput> g_throughput;

// The run's name as the reporter prints it.
std::string run_name(const char* function, const benchmark::State& state, int args)
{
    std::string name(function);
    for (int i = 0; i < args; ++i) {
        name += '/';
        name += std::to_string(state.range(i));
    }
    name += "/real_time";
    return name;
}

// The GRID network up on 127.0.0.1 with discovery off; false when it did not come up.
bool open_grid(bench::Controller& controller)
{
    qx::Options& options = **controller.record().options;
    const int32_t port = qxtest::free_loopback_port();
    options.enableNetwork = true;
    string_set_cstr(&options.networkAddress, "127.0.0.1");
    options.networkPort = port;
    string_set_cstr(&options.networkDiscoveryMode, "Manual");
    options.networkSendDiscovery = false;
    options.apply();
    qx::Network& network = *controller.record().network;
    if (port == 0 || !network.listen("127.0.0.1", port))
        return false;
    controller.logic().update(0, TIMEUNIT_Zero);
    return network.m_status == qx::NETWORK_Up;
}

std::string bound_endpoint(void* socket)
{
    char text[256] = {};
    size_t size = sizeof(text);
    if (!socket || zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, text, &size) != 0)
        return {};
    return text;
}

void close_socket(void* socket)
{
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(socket);
}

// The External API on ephemeral loopback ports of a started controller; the request endpoint, empty
// when the socket did not bind.
std::string open_api(bench::Controller& controller)
{
    qx::Options& options = **controller.record().options;
    options.enableAPI = true;
    options.apiServerEndpoint = "tcp://127.0.0.1:*";
    options.apiPublisherEndpoint = "tcp://127.0.0.1:*";
    options.apply();
    controller.logic().update(0, TIMEUNIT_Zero);
    controller.logic().update(0, TIMEUNIT_Zero);
    return bound_endpoint(controller.record().external_api->m_server);
}

// REQ clients of their own context, connected to the endpoint.
class Clients {
public:
    Clients(int count, const std::string& endpoint) : m_context(zmq_ctx_new())
    {
        for (int i = 0; i < count; ++i) {
            void* socket = zmq_socket(m_context, ZMQ_REQ);
            const int limit = k_reply_limit_ms;
            zmq_setsockopt(socket, ZMQ_RCVTIMEO, &limit, sizeof(limit));
            zmq_setsockopt(socket, ZMQ_SNDTIMEO, &limit, sizeof(limit));
            zmq_connect(socket, endpoint.c_str());
            m_sockets.push_back(socket);
        }
    }
    ~Clients()
    {
        for (void* socket : m_sockets)
            close_socket(socket);
        zmq_ctx_term(m_context);
    }

    // Each client sends `rounds` requests, one after the other, on a thread of its own, while pump()
    // runs on the calling thread until all are done (bounded by the clients' reply limit). False when a
    // reply did not come; the clients' span is added to the run's figures.
    template <class Pump>
    bool run(int rounds, Throughput& figures, Pump pump)
    {
        std::atomic<int> finished{0};
        std::atomic<int> failed{0};
        std::vector<Clock::time_point> starts(m_sockets.size()), ends(m_sockets.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < m_sockets.size(); ++i) {
            threads.emplace_back([&, i] {
                char reply[1 << 16];
                void* socket = m_sockets[i];
                starts[i] = Clock::now();
                for (int r = 0; r < rounds; ++r) {
                    if (zmq_send(socket, k_request, sizeof(k_request) - 1, 0) < 0 ||
                        zmq_recv(socket, reply, sizeof(reply), 0) < 0) {
                        failed.fetch_add(1);
                        break;
                    }
                }
                ends[i] = Clock::now();
                finished.fetch_add(1);
            });
        }
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2 * k_reply_limit_ms);
        while (finished.load() < int(threads.size()) && Clock::now() < deadline)
            pump();
        for (std::thread& thread : threads)
            thread.join();
        Clock::time_point first = starts[0], last = ends[0];
        for (size_t i = 0; i < starts.size(); ++i) {
            first = std::min(first, starts[i]);
            last = std::max(last, ends[i]);
        }
        figures.requests += double(rounds) * double(m_sockets.size());
        figures.seconds += std::chrono::duration<double>(last - first).count();
        return failed.load() == 0;
    }

private:
    void* m_context;
    std::vector<void*> m_sockets;
};

// Round trips through the API: state.range(0) clients, state.range(1) requests each per iteration,
// the controller updated with a budget of state.range(2) ms, the GRID network up when state.range(3).
void BM_SynchroniseThroughTheApi(benchmark::State& state)
{
    // Set before the controller starts, so that no scan of its updates ever sees a real adapter.
    struct ListerGuard {
        explicit ListerGuard(bool on) : m_on(on) { if (on) qx::network_set_interface_lister(&qxtest::loopback_only); }
        ~ListerGuard() { if (m_on) qx::network_set_interface_lister(nullptr); }
        bool m_on;
    } lister(state.range(3) != 0);
    bench::QuietConsole quiet;
    bench::Controller controller;
    if (!controller.started(state))
        return;
    if (state.range(3) != 0 && !open_grid(controller)) {
        state.SkipWithError("the GRID network did not come up on 127.0.0.1");
        return;
    }
    const std::string endpoint = open_api(controller);
    if (endpoint.empty()) {
        state.SkipWithError("the External API did not open");
        return;
    }
    const int64_t budget = state.range(2);
    Clients clients(int(state.range(0)), endpoint);
    Throughput& figures = g_throughput[run_name("BM_SynchroniseThroughTheApi", state, 4)];
    figures = Throughput();
    for (auto _ : state) {
        const bool ok = clients.run(int(state.range(1)), figures, [&] {
            controller.logic().update(budget, budget > 0 ? TIMEUNIT_Milliseconds : TIMEUNIT_Zero);
        });
        if (!ok) {
            state.SkipWithError("a reply did not come");
            break;
        }
    }
    state.counters["requests_per_s"] = figures.perSecond();
}

// The baseline: the same request text echoed over loopback TCP by a bare ROUTER socket on a thread of
// its own, to the same number of REQ clients.
void BM_RawEcho(benchmark::State& state)
{
    void* context = zmq_ctx_new();
    void* server = zmq_socket(context, ZMQ_ROUTER);
    zmq_bind(server, "tcp://127.0.0.1:*");
    const std::string endpoint = bound_endpoint(server);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop.load()) {
            zmq_pollitem_t item{server, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 10) <= 0)
                continue;
            // Routing id, delimiter, text: sent back as they came.
            for (int more = 1; more;) {
                zmq_msg_t part;
                zmq_msg_init(&part);
                if (zmq_msg_recv(&part, server, 0) < 0) {
                    zmq_msg_close(&part);
                    break;
                }
                more = zmq_msg_more(&part);
                zmq_msg_send(&part, server, more ? ZMQ_SNDMORE : 0);
            }
        }
    });
    {
        Clients clients(int(state.range(0)), endpoint);
        Throughput& figures = g_throughput[run_name("BM_RawEcho", state, 3)];
        figures = Throughput();
        for (auto _ : state) {
            if (!clients.run(int(state.range(1)), figures,
                             [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); })) {
                state.SkipWithError("an echo did not come");
                break;
            }
        }
        state.counters["requests_per_s"] = figures.perSecond();
    }
    stop.store(true);
    echo.join();
    close_socket(server);
    zmq_ctx_term(context);
}

// {clients, requests per client and iteration, update budget in ms[, GRID network up]}
BENCHMARK(BM_RawEcho)->Args({1, 200, 0})->Args({50, 20, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SynchroniseThroughTheApi)
    ->Args({1, 200, 0, 0})
    ->Args({1, 200, 16, 0})
    ->Args({50, 20, 16, 0})
    ->Args({1, 200, 16, 1})
    ->Args({50, 20, 16, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double per_second(const char* name)
{
    auto it = g_throughput.find(name);
    return it == g_throughput.end() ? 0.0 : it->second.perSecond();
}

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    const double raw1 = per_second("BM_RawEcho/1/200/0/real_time");
    const double raw50 = per_second("BM_RawEcho/50/20/0/real_time");
    const double back_to_back = per_second("BM_SynchroniseThroughTheApi/1/200/0/0/real_time");
    const double headless = per_second("BM_SynchroniseThroughTheApi/1/200/16/0/real_time");
    const double clients50 = per_second("BM_SynchroniseThroughTheApi/50/20/16/0/real_time");
    const double gridHeadless = per_second("BM_SynchroniseThroughTheApi/1/200/16/1/real_time");
    const double gridClients50 = per_second("BM_SynchroniseThroughTheApi/50/20/16/1/real_time");
    // Round-trip time ratios: the API's time per request over the echo's (target: 2x or less).
    if (raw1 > 0 && back_to_back > 0)
        std::printf("\nSynchronise round trip, one client, updates back to back / raw echo: %.2fx\n",
                    raw1 / back_to_back);
    if (raw1 > 0 && headless > 0)
        std::printf("Synchronise round trip, one client, 16 ms update budget / raw echo: %.2fx\n", raw1 / headless);
    if (raw1 > 0 && gridHeadless > 0)
        std::printf("Synchronise round trip, one client, 16 ms update budget, GRID network up / raw echo: %.2fx\n",
                    raw1 / gridHeadless);
    // Throughput of 50 clients: requests per second against the target of 2,000 and against the echo.
    if (clients50 > 0) {
        std::printf("50 clients, 16 ms update budget: %.0f requests/s, %.2fx the 2,000 requests/s target\n",
                    clients50, clients50 / 2000.0);
        if (raw50 > 0)
            std::printf("50 clients, raw echo / API time per request: %.2fx\n", raw50 / clients50);
    }
    if (gridClients50 > 0)
        std::printf("50 clients, 16 ms update budget, GRID network up: %.0f requests/s, %.2fx the 2,000 requests/s "
                    "target\n",
                    gridClients50, gridClients50 / 2000.0);
    return 0;
}
