// One request and its reply through the grid, against the same exchange on the bare message bus:
// - grid: a requester node asks the grid, whose handler passes the request on to the local node's
//   camera server as a task part; the camera server acks, the task completes and the grid answers;
// - bus: the requester asks the camera server directly and gets its ack.
// Both run on one thread with the same dispatch loop; the ratio is the grid's cost per request.
// Also the camera store of a CameraUpdated that repeats the stored camera (every change bit: the
// steady state of a camera server's reports), against the one catalogue read of the camera row it
// starts from.
// And a Shoot's round trip to another computer (a network node whose transport hands each frame to a
// peer in this process, which answers as a computer's grid does), with the ping that follows every
// camera command to show it was taken, against the same Shoot with that ping left out. The peer answers
// at once, with no camera behind it and no network between: the ratio is the ping's share of the grid's
// own work, the least a Shoot costs; a real one adds the network's round trip and the cameras' capture
// (milliseconds to seconds), against which the ping's few tens of microseconds are a fraction of a
// percent. Most of the ping's cost is the node row read at each reply, as for the Shoot's.
#include "grid/grid.h"
#include "grid/grid_internal.h"
#include "grid/gridrecords.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Endpoint {
    msgnode_t node;
    uint32_t replies = 0;
    bool camera = false;
    Endpoint(const char* name, bool is_camera) : camera(is_camera)
    {
        msgnode_init(node);
        msgnode_set_name(msgnode_id(node), name);
        msgnode_attach(node, &Endpoint::handle, this);
    }
    ~Endpoint()
    {
        msgnode_detach(node);
        msgnode_free(node);
    }
    static bool handle(msgnode_t* node, const msg_t* msg, void* user)
    {
        Endpoint& self = *static_cast<Endpoint*>(user);
        if (self.camera && msg_type(msg) == MSGTYPE_Request)
            msgnode_ack(*node, msg, nullptr);
        else if (msg_type(msg) == MSGTYPE_Reply)
            self.replies++;
        return true;
    }
};

void detect_handler(grid_t& grid, gridnode_t*, const msg_t*, gridtask_t* task)
{
    grid_detect_cameras(grid);
    grid_handler_done(grid, task, true);
}

// An open grid on a throw-away catalogue whose local node is the camera server.
struct Setup {
    Setup()
    {
        char dir[] = "/tmp/qx_bench_grid_XXXXXX";
        if (mkdtemp(dir))
            folder = dir;
        const std::string file = folder + "/catalogue.sqlite";
        const string_t path = string_make(file.c_str());
        db.open(&path);
        grid = new grid_t();
        grid_open(*grid);
        grid_connect_node(*grid, grid_local_node(*grid), "thread", msgnode_id(camera.node), nullptr, nullptr, nullptr);
        // The requester is the External API's pseudo-node: the grid serves only the nodes of its table.
        const string_t api = string_make("api");
        gridnode_t* relay = grid_find_or_add_node(*grid, &api, true, false, false);
        grid_connect_node(*grid, relay, "api", msgnode_id(requester.node), nullptr, nullptr, nullptr);
        grid_set_relay_node(*grid, relay);
        grid->handlers.request[GRIDMSG_DetectCameras - GRIDMSG_First] = &detect_handler;
        msgwriter_init(writer);
    }
    ~Setup()
    {
        grid_disconnect_node(*grid, grid_local_node(*grid));
        grid_close(*grid);
        delete grid;
        msgwriter_free(writer);
        db.close();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // One request from the requester to dst, dispatched until its reply came (bounded).
    bool exchange(uint32_t dst)
    {
        const uint32_t before = requester.replies;
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        const bool sent = msgwriter_begin(writer, GRIDMSG_DetectCameras, MSGDATATYPE_Object) &&
                          msgwriter_end(writer, &msg) && msgnode_request(requester.node, dst, 0, msg);
        msgwriter_unlock(writer);
        for (int round = 0; sent && round < 16 && requester.replies == before; ++round)
            msgchannel_dispatch(0, TIMEUNIT_Zero);
        return requester.replies != before;
    }

    std::string folder;
    qx::Db db;
    Endpoint camera{"cameraserver", true};
    Endpoint requester{"requester", false};
    grid_t* grid = nullptr;
    msgwriter_t writer;
};

Setup* g_setup = nullptr;

// Another computer on the grid: its node's transport keeps the frames sent to it, and answers them as
// its grid would (a camera command with success, a ping with its time stamp echoed).
struct Peer {
    Peer()
    {
        msgwriter_init(writer);
        const string_t key = string_make("127.0.0.2");
        node = grid_add_network_node(*g_setup->grid, &key, true);
        grid_connect_node(*g_setup->grid, node, "tcp://127.0.0.2:54442", 0, &Peer::send, nullptr, this);
        answer();
    }
    ~Peer()
    {
        grid_remove_node(*g_setup->grid, node);
        msgwriter_free(writer);
    }
    static bool send(msgsocket_t*, const msg_t* msg, void* userctx)
    {
        gridnode_t* node = static_cast<gridnode_t*>(userctx);
        Peer& self = *static_cast<Peer*>(node->socket);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
        self.got.emplace_back(bytes, bytes + msg_num_bytes(msg));
        return true;
    }
    // Answers every request it got, in order.
    void answer()
    {
        std::vector<std::vector<uint8_t>> requests;
        requests.swap(got);
        for (const std::vector<uint8_t>& bytes : requests) {
            const msg_t* request = reinterpret_cast<const msg_t*>(bytes.data());
            if (msg_type(request) != MSGTYPE_Request)
                continue;
            int64_t stamp = 0;
            const bool ping = msg_id(request) == GRIDMSG_NetworkPing && msg_data(request) &&
                              msgdata_find_s64(msg_data(request), nullptr, GRIDFIELD_NetworkTimestamp, &stamp);
            msgwriter_lock(writer);
            msg_t* reply = nullptr;
            if (msgwriter_begin(writer, msg_id(request), MSGDATATYPE_Object) &&
                (!ping || msgwriter_add_s64(writer, GRIDFIELD_NetworkTimestamp, stamp)) &&
                msgwriter_end(writer, &reply)) {
                const uint32_t num_bytes = reply->num_bytes, data_offset = reply->data_offset;
                std::memcpy(reply, request, sizeof(msg_t));
                reply->num_bytes = num_bytes;
                reply->data_offset = data_offset;
                reply->type = MSGTYPE_Reply;
                reply->flags = 0;
                reply->dst_id = msgnode_id(g_setup->grid->grid_node);
                msgsocket_send(node->msgsocket, msgnode_id(g_setup->grid->grid_node), reply);
            }
            msgwriter_unlock(writer);
        }
    }
    // One Shoot of every camera from the requester, answered by both computers; with ping, the poll's
    // step sends the ping that shows the peer took it (answered too), else that ping is left out.
    bool shoot(bool with_ping)
    {
        Setup& setup = *g_setup;
        const uint32_t before = setup.requester.replies;
        const string_t all = string_make("All");
        msgwriter_lock(setup.writer);
        msg_t* msg = nullptr;
        const bool sent = msgwriter_begin(setup.writer, GRIDMSG_Shoot, MSGDATATYPE_Object) &&
                          msgwriter_add_str(setup.writer, CAMERAFIELD_CameraSelection, &all) &&
                          msgwriter_end(setup.writer, &msg) &&
                          msgnode_request(setup.requester.node, msgnode_id(setup.grid->grid_node), 0, msg);
        msgwriter_unlock(setup.writer);
        for (int round = 0; sent && round < 4; ++round)
            msgchannel_dispatch(0, TIMEUNIT_Zero);
        if (!with_ping)
            node->ping_due = false;
        grid_poll_commands(*setup.grid);
        // Only a Shoot that reached the peer, with its ping exactly when asked for, counts.
        size_t shoots = 0, pings = 0;
        for (const std::vector<uint8_t>& bytes : got) {
            const msg_t* frame = reinterpret_cast<const msg_t*>(bytes.data());
            shoots += msg_id(frame) == GRIDMSG_Shoot ? 1 : 0;
            pings += msg_id(frame) == GRIDMSG_NetworkPing ? 1 : 0;
        }
        const bool reached = shoots == 1 && pings == (with_ping ? 1u : 0u);
        answer();
        for (int round = 0; sent && round < 16 && setup.requester.replies == before; ++round)
            msgchannel_dispatch(0, TIMEUNIT_Zero);
        // The ping's answer, when it comes after the Shoot's.
        for (int round = 0; round < 4; ++round)
            msgchannel_dispatch(0, TIMEUNIT_Zero);
        return setup.requester.replies != before && reached;
    }

    gridnode_t* node = nullptr;
    std::vector<std::vector<uint8_t>> got;
    msgwriter_t writer;
};

void shoot_round_trips(benchmark::State& state, bool with_ping)
{
    Peer peer;
    for (auto _ : state)
        if (!peer.shoot(with_ping)) {
            state.SkipWithError("the Shoot missed the peer, or was not answered");
            break;
        }
}

void BM_shoot_with_ping(benchmark::State& state)
{
    shoot_round_trips(state, true);
}
BENCHMARK(BM_shoot_with_ping);

void BM_shoot_without_ping(benchmark::State& state)
{
    shoot_round_trips(state, false);
}
BENCHMARK(BM_shoot_without_ping);

// A stored camera and a CameraUpdated of it with every field.
struct CameraEvent {
    CameraEvent()
    {
        qx::CameraRecord camera;
        string_set_cstr(&camera.uuid, "bench-camera");
        camera.status = CAMERASTATUS_Ready;
        camera.node_id = grid_local_node_id(*g_setup->grid);
        qx::CameraModelRecord model;
        string_set_cstr(&model.make, "Make");
        string_set_cstr(&model.model, "Model");
        qx::CameraMetadataRecord metadata;
        std::vector<qx::CameraPropertyRecord> properties(1);
        properties[0].property_type = CAMERAPROPERTYTYPE_ISO;
        string_set_cstr(&properties[0].value, "400");
        grid_upsert_camera(*g_setup->grid, CAMERAUPDATEFLAG_DeviceInfo, camera, model, metadata, properties);
        id = camera.id;
        msgwriter_t& writer = g_setup->writer;
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        const uint64_t iso = 1ull << CAMERAPROPERTYTYPE_ISO;
        if (msgwriter_begin(writer, GRIDMSG_CameraUpdated, MSGDATATYPE_Object) &&
            grid_write_camera(*g_setup->grid, writer, id, CAMERAUPDATEFLAG_All, iso, iso) && msgwriter_end(writer, &msg))
            bytes.assign(reinterpret_cast<const uint8_t*>(msg), reinterpret_cast<const uint8_t*>(msg) + msg_num_bytes(msg));
        msgwriter_unlock(writer);
    }
    CameraId id;
    std::vector<uint8_t> bytes;
};

void BM_camera_store_unchanged(benchmark::State& state)
{
    CameraEvent event;
    const msg_t* msg = reinterpret_cast<const msg_t*>(event.bytes.data());
    const string_t key = string_make("bench-camera");
    for (auto _ : state)
        benchmark::DoNotOptimize(grid_store_camera(*g_setup->grid, &key, grid_local_node(*g_setup->grid), msg_data(msg)));
}
BENCHMARK(BM_camera_store_unchanged);

void BM_camera_row_read(benchmark::State& state)
{
    CameraEvent event;
    for (auto _ : state)
        benchmark::DoNotOptimize(qx::SchemaContext().getCamera(event.id));
}
BENCHMARK(BM_camera_row_read);

void BM_grid_request_reply(benchmark::State& state)
{
    const uint32_t grid_id = msgnode_id(g_setup->grid->grid_node);
    for (auto _ : state)
        if (!g_setup->exchange(grid_id)) {
            state.SkipWithError("no reply through the grid");
            break;
        }
}
BENCHMARK(BM_grid_request_reply);

void BM_bus_request_reply(benchmark::State& state)
{
    const uint32_t camera_id = msgnode_id(g_setup->camera.node);
    for (auto _ : state)
        if (!g_setup->exchange(camera_id)) {
            state.SkipWithError("no reply on the bus");
            break;
        }
}
BENCHMARK(BM_bus_request_reply);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    bool ok;
    context_acquire();
    {
        bench::QuietConsole quiet;
        g_setup = new Setup();
    }
    ok = bench::run_benchmarks(argc, argv, reporter);
    {
        bench::QuietConsole quiet;
        delete g_setup;
    }
    context_release();
    if (!ok)
        return 1;
    bench::print_ratio(reporter, "grid request vs bare bus", "BM_grid_request_reply", "BM_bus_request_reply");
    bench::print_ratio(reporter, "unchanged camera store vs camera row read", "BM_camera_store_unchanged",
                       "BM_camera_row_read");
    bench::print_ratio(reporter, "Shoot to another computer with its taken ping vs without", "BM_shoot_with_ping",
                       "BM_shoot_without_ping");
    return 0;
}
