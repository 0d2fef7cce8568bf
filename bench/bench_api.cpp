// The External API's request round trip: a client's Synchronise through the REQ/REP socket, the JSON
// handler, the grid's snapshot and the pretty-printed reply, with the controller started for real in a
// throw-away data folder (no cameras), against a raw libzmq REQ/REP echo of the same request text over
// loopback TCP. Two cadences of the controller: updates back to back (the handling cost alone), and
// updates with the headless budget of 16 ms. The socket is read once per update and the update's wait
// is not woken by it, so here, with the client sending right after an update began, a round trip
// costs two whole budgets; the headless timer's clients wait for the next update instead. The ratios
// are printed after the runs.
#include "app/externalapi.h"
#include "app/options.h"

#include "bench_controller.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <zmq.h>

#include <cstdio>
#include <string>

namespace {

const char k_request[] = R"({"msg_type": "Request", "msg_id": "Synchronise", "msg_seq_num": 1})";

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

// One Synchronise per iteration; the controller updates until the reply is in (bounded).
void synchronise_round_trips(benchmark::State& state, int64_t budget_ms)
{
    bench::QuietConsole quiet;
    bench::Controller controller;
    if (!controller.started(state))
        return;
    const std::string endpoint = open_api(controller);
    if (endpoint.empty()) {
        state.SkipWithError("the External API did not open");
        return;
    }
    void* context = zmq_ctx_new();
    void* client = zmq_socket(context, ZMQ_REQ);
    zmq_connect(client, endpoint.c_str());
    char reply[1 << 16];
    size_t reply_bytes = 0;
    for (auto _ : state) {
        zmq_send(client, k_request, sizeof(k_request) - 1, 0);
        int got = -1;
        for (int i = 0; i < 10000 && got < 0; ++i) {
            controller.logic().update(budget_ms, budget_ms > 0 ? TIMEUNIT_Milliseconds : TIMEUNIT_Zero);
            got = zmq_recv(client, reply, sizeof(reply), ZMQ_DONTWAIT);
        }
        if (got < 0) {
            state.SkipWithError("no reply");
            break;
        }
        reply_bytes += size_t(got);
    }
    state.counters["reply_bytes"] = state.iterations() ? double(reply_bytes) / double(state.iterations()) : 0.0;
    close_socket(client);
    zmq_ctx_term(context);
}

void BM_SynchroniseThroughTheApi(benchmark::State& state)
{
    synchronise_round_trips(state, 0);
}

void BM_SynchroniseThroughTheApiHeadlessBudget(benchmark::State& state)
{
    synchronise_round_trips(state, 16);
}

// The baseline: the same request text echoed by a bare REP socket over loopback TCP.
void BM_RawReqRepEcho(benchmark::State& state)
{
    void* context = zmq_ctx_new();
    void* server = zmq_socket(context, ZMQ_REP);
    zmq_bind(server, "tcp://127.0.0.1:*");
    void* client = zmq_socket(context, ZMQ_REQ);
    zmq_connect(client, bound_endpoint(server).c_str());
    char buffer[1024];
    for (auto _ : state) {
        zmq_send(client, k_request, sizeof(k_request) - 1, 0);
        const int n = zmq_recv(server, buffer, sizeof(buffer), 0);
        zmq_send(server, buffer, size_t(n > 0 ? n : 0), 0);
        zmq_recv(client, buffer, sizeof(buffer), 0);
    }
    close_socket(client);
    close_socket(server);
    zmq_ctx_term(context);
}

BENCHMARK(BM_RawReqRepEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SynchroniseThroughTheApi)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SynchroniseThroughTheApiHeadlessBudget)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    std::printf("\nSynchronise through the API, updates back to back / raw REQ/REP echo: %.1fx\n",
                reporter.ratio("BM_SynchroniseThroughTheApi/real_time", "BM_RawReqRepEcho/real_time"));
    std::printf("Synchronise through the API, 16 ms update budget / raw REQ/REP echo: %.1fx\n",
                reporter.ratio("BM_SynchroniseThroughTheApiHeadlessBudget/iterations:50/real_time",
                               "BM_RawReqRepEcho/real_time"));
    return 0;
}
