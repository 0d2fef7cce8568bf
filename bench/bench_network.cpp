// The GRID transport's handling of one received message: a NetworkPing from a connected peer on
// loopback, checked, delivered to the grid and answered over ZeroMQ, against the baseline of checking
// the same bytes alone (msg_is_valid and one copy). The ratio is the cost of the transport's work per
// message over the check every receiver of outside bytes pays anyway.
#include "bench_controller.h"
#include "bench_util.h"

#include "app/network.h"
#include "qx/core/msgwriter.h"

#include <zmq.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLocalPort = 47611;
constexpr int kPeerPort = 47612;

// The ping of peer 127.0.0.2 as one frame.
std::vector<uint8_t> ping_frame()
{
    msgwriter_t writer;
    msgwriter_init(writer);
    msgwriter_lock(writer);
    const qx::String address("127.0.0.2"), endpoint(("tcp://127.0.0.2:" + std::to_string(kPeerPort)).c_str()),
        version("v6.8"), mode("P2P");
    msg_t* msg = nullptr;
    std::vector<uint8_t> out;
    if (msgwriter_begin(writer, GRIDMSG_NetworkPing, MSGDATATYPE_Object) &&
        msgwriter_add_s64(writer, GRIDFIELD_NetworkTimestamp, time_now_us()) &&
        msgwriter_add_str(writer, GRIDFIELD_NetworkAddress, &address) &&
        msgwriter_add_str(writer, GRIDFIELD_NetworkEndpoint, &endpoint) &&
        msgwriter_add_str(writer, GRIDFIELD_NetworkVersion, &version) &&
        msgwriter_add_str(writer, GRIDFIELD_NetworkMode, &mode) && msgwriter_end(writer, &msg)) {
        msg->type = MSGTYPE_Request;
        msg->flags = MSGFLAG_Quiet;
        msg->src_session = 1;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
        out.assign(bytes, bytes + msg_num_bytes(msg));
    }
    msgwriter_unlock(writer);
    msgwriter_free(writer);
    return out;
}

void BM_HandlePing(benchmark::State& state)
{
    bench::QuietConsole quiet;
    bench::Controller controller;
    if (!controller.started(state))
        return;
    qx::Network& network = *controller.record().network;
    if (!network.listen("127.0.0.1", kLocalPort)) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    // The peer's incoming socket takes the answers, so that the node's sends do not back up.
    void* context = zmq_ctx_new();
    void* pull = zmq_socket(context, ZMQ_PULL);
    int linger = 0;
    zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_bind(pull, ("tcp://127.0.0.2:" + std::to_string(kPeerPort)).c_str());
    const std::vector<uint8_t> frame = ping_frame();
    std::vector<uint8_t> work(frame.size());
    char drain[4096];
    std::memcpy(work.data(), frame.data(), frame.size());
    network.handleMessage(reinterpret_cast<msg_t*>(work.data()), "127.0.0.2");  // connects the peer
    for (auto _ : state) {
        std::memcpy(work.data(), frame.data(), frame.size());
        network.handleMessage(reinterpret_cast<msg_t*>(work.data()), "127.0.0.2");
        while (zmq_recv(pull, drain, sizeof(drain), ZMQ_DONTWAIT) >= 0) {
        }
    }
    network.close();
    zmq_close(pull);
    zmq_ctx_term(context);
}

void BM_ValidateBaseline(benchmark::State& state)
{
    context_acquire();
    const std::vector<uint8_t> frame = ping_frame();
    std::vector<uint8_t> work(frame.size());
    for (auto _ : state) {
        std::memcpy(work.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(msg_is_valid(reinterpret_cast<const msg_t*>(work.data())));
    }
    context_release();
}

BENCHMARK(BM_HandlePing)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    const double ratio = reporter.ratio("BM_HandlePing/real_time", "BM_ValidateBaseline/real_time");
    if (ratio > 0)
        printf("received ping handled and answered: %.1fx the check of its bytes alone\n", ratio);
    return 0;
}
