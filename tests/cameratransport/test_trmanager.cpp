// The transport manager with simulated cameras: detection of new and stale ports, the download pools
// by port number, the latch threads, latched captures through the workers, and the stop that joins
// every thread and leaves nothing allocated.
#include "support/transport_fixture.h"

#include "qx/cameratransport/trmanager.h"
#include "qx/cameratransport/trselection.h"
#include "qx/core/memory.h"
#include "qx/mtp/mtp_context.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace qxtest;

namespace {

class ManagerTest : public TransportManagerTest {
protected:
    // Live tracked blocks with the tag (the allocator's dump, read back).
    static int live_blocks(const char* tag)
    {
        const std::string path = testing::TempDir() + "qx_trmanager_" + std::to_string(getpid()) + ".txt";
        memory_dump(path.c_str());
        std::ifstream in(path);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(std::string(" ") + tag + ",") != std::string::npos;
        std::remove(path.c_str());
        return n;
    }

};

}  // namespace

TEST_F(ManagerTest, DetectionOpensNewPortsAndRetiresStaleOnesOnePerStep)
{
    set_config("qxcamera.num_test_devices", "8");
    EXPECT_TRUE(trmanager_detect(manager));
    EXPECT_TRUE(log.saw("detected devices: 8 new, 0 stale"));
    std::vector<trdevice_t> list = devices();
    ASSERT_EQ(list.size(), 8u);
    const int ports[8] = {0, 1, 2, 3, 4, 5, 0, 1};
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        char id[32];
        snprintf(id, sizeof(id), "test%02zu", i);
        EXPECT_EQ(str(trdevice_transportinfo(list[i])->id), id);
        EXPECT_EQ(trdevice_transportinfo(list[i])->port, ports[i]);
    }
    list.clear();
    EXPECT_TRUE(trmanager_detect(manager));
    EXPECT_TRUE(log.saw("detected devices: 0 new, 0 stale"));

    set_config("qxcamera.num_test_devices", "6");
    EXPECT_TRUE(trmanager_step(manager) & TRANSPORT_Departed) << "the poll sees the count fall";
    EXPECT_TRUE(log.saw("detected devices: 0 new, 2 stale"));
    EXPECT_EQ(trmanager_devices(manager).size(), 6u);
    EXPECT_EQ(trmanager_lost_devices(manager).size(), 1u) << "one closed in that step";
    trmanager_step(manager);
    EXPECT_EQ(trmanager_lost_devices(manager).size(), 2u);
    EXPECT_TRUE(log.saw("] transport closed (lost): test07"));
    trmanager_release_lost(manager);
}

// The k-th camera of a port gets worker k modulo 4; ports beyond the sixteenth share pool 0.
TEST_F(ManagerTest, DownloadPoolsByPort)
{
    struct Case {
        const char* name;
        std::vector<int32_t> ports;
        std::vector<std::pair<int32_t, int32_t>> expected;  // (pool, thread) per camera
    } cases[] = {
        {"five cameras on port 1", {1, 1, 1, 1, 1}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 0}}},
        {"seventeen ports",
         {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26},
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0},
          {13, 0}, {14, 0}, {15, 0}, {0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trmanager_stop(manager);
        trmanager_free(manager);
        trmanager_create(manager);
        trmanager_start(manager);
        log.clear();
        std::vector<trdevice_t> list;
        for (size_t i = 0; i < c.ports.size(); ++i) {
            list.push_back(open_device(int32_t(i), c.ports[i]));
            trmanager_download_worker(manager, list.back());
            int32_t pool = -1, thread = -1;
            EXPECT_TRUE(trdevice_download_worker(list.back(), &pool, &thread));
            EXPECT_EQ(std::make_pair(pool, thread), c.expected[i]) << "camera " << i;
            trworker_t& again = trmanager_download_worker(manager, list.back());
            EXPECT_EQ(&again, &manager.impl->threadpools[pool].workers[thread]) << "a camera keeps its worker";
        }
        const int32_t pools = std::min<int32_t>(int32_t(c.ports.size()), TRMANAGER_MAX_POOLS);
        EXPECT_EQ(log.count("initialising threadpool["), c.ports[0] == c.ports.back() ? 1 : pools);
        EXPECT_EQ(log.count("starting download thread["), c.ports[0] == c.ports.back() ? 4 : int(c.ports.size()));
        for (trdevice_t& d : list)
            trdevice_close(d);
    }
}

// Forty latch threads for the first forty cameras; the forty-first shares the first one's thread. A
// cancelled latch sends nothing; a released one fires every camera, and each comes back available.
TEST_F(ManagerTest, LatchedCapturesRunOnUpToFortyLatchThreads)
{
    set_config("qxcamera.num_test_devices", "41");
    ASSERT_TRUE(trmanager_detect(manager));
    std::vector<trdevice_t> list = devices();
    ASSERT_EQ(list.size(), 41u);
    qx::TransportContext ctx;

    ctx.engageLatch(1);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(trdevice_capture_latched(list[i], manager, 1));
    EXPECT_FALSE(trdevice_capture_latched(list[0], manager, 1)) << "a held camera is not dispatched again";
    ctx.cancelLatch(1);
    ASSERT_TRUE(all_returned());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(trdevice_transport(list[i])->test.capture_pending) << "cancelled: nothing sent";

    ctx.engageLatch(0);
    for (trdevice_t& d : list)
        EXPECT_TRUE(trdevice_capture_latched(d, manager, 0));
    EXPECT_EQ(manager.impl->latchpool.num_threads, TRMANAGER_LATCH_THREADS);
    int32_t index = -1;
    EXPECT_TRUE(trdevice_latch_worker(list[40], &index));
    EXPECT_EQ(index, 0);
    EXPECT_EQ(log.count("starting latch thread["), 40);
    ctx.releaseLatch(0);
    ASSERT_TRUE(all_returned());
    for (trdevice_t& d : list)
        EXPECT_TRUE(trdevice_transport(d)->test.capture_pending) << "released: every camera fired";
    EXPECT_EQ(ctx.pinnedCount(), 0u);
    list.clear();

    trmanager_stop(manager);
    for (const trworker_t& w : manager.impl->latchpool.workers)
        EXPECT_FALSE(thread_is_running(w.thread));
    trmanager_free(manager);
    ctx.close();
    qx::MtpContext(false).close();
    EXPECT_EQ(live_blocks("cam"), 0) << "no manager, device or object record is left";
    EXPECT_EQ(live_blocks("sig"), 0) << "no latch signal is left";
}

// A change detected in a step waits out the two-second timer before the next step detects again; a
// direct detection (the DetectCameras request) runs at once and clears the request.
TEST_F(ManagerTest, StepsDetectAtMostEveryTwoSecondsButRequestsRunAtOnce)
{
    trmanager_step(manager);  // the first look at the backend setting asks for one detection
    EXPECT_TRUE(log.saw("detected devices: 0 new, 0 stale"));
    trmanager_detect(manager);  // a request stops the timer
    log.clear();
    set_config("qxcamera.num_test_devices", "1");
    trmanager_step(manager);
    EXPECT_EQ(log.count("detected devices: 1 new"), 1);
    set_config("qxcamera.num_test_devices", "2");
    trmanager_step(manager);
    EXPECT_EQ(log.count("detected devices: "), 1) << "the timer holds the second change back";
    EXPECT_TRUE(manager.impl->detect_requested) << "and keeps it";
    EXPECT_TRUE(trmanager_detect(manager));
    EXPECT_EQ(log.count("detected devices: 1 new"), 2);
    EXPECT_FALSE(manager.impl->detect_requested);
    trmanager_step(manager);
    EXPECT_EQ(log.count("detected devices: "), 2) << "nothing changed, nothing detected";
}

// A camera unplugged while a worker holds it is marked lost at once, and closed only once it is back.
// A camera unplugged, or its backend switched off, while a latch worker holds it: it is closed once the
// worker gave it back, never under the worker.
TEST_F(ManagerTest, UnpluggedWhileHeldIsClosedAfterItComesBack)
{
    for (const bool switched_off : {false, true}) {
        SCOPED_TRACE(switched_off ? "backend switched off" : "unplugged");
        log.clear();
        set_config("qxcamera.num_test_devices", "1");
        ASSERT_TRUE(trmanager_detect(manager));
        trdevice_t camera = devices().at(0);
        qx::TransportContext ctx;
        ctx.engageLatch(6);
        ASSERT_TRUE(trdevice_capture_latched(camera, manager, 6));
        if (switched_off) {
            manager.impl->drivers.enabled[TRANSPORTKIND_Test] = false;
            set_config("qxcamera.transport_backend", "ICC,None");  // any change makes the manager look
        } else {
            set_config("qxcamera.num_test_devices", "0");
            ASSERT_TRUE(trmanager_detect(manager));
        }
        trmanager_step(manager);
        EXPECT_TRUE(transport_is_lost(*trdevice_transport(camera)));
        EXPECT_TRUE(trmanager_devices(manager).empty());
        EXPECT_TRUE(trmanager_lost_devices(manager).empty()) << "not closed while held";
        ctx.releaseLatch(6);
        ASSERT_TRUE(eventually([&] { return trdevice_is_available(camera); },
                               [] { msgchannel_dispatch(5, TIMEUNIT_Milliseconds); }));
        trmanager_step(manager);
        EXPECT_EQ(trmanager_lost_devices(manager).size(), 1u);
        EXPECT_TRUE(log.saw("] transport closed (lost): test00"));
        EXPECT_FALSE(log.saw("ASSERT"));
        trmanager_release_lost(manager);
        manager.impl->drivers.enabled[TRANSPORTKIND_Test] = true;
        set_config("qxcamera.transport_backend", "ICC");
        set_config("qxcamera.num_test_devices", "0");
        trmanager_step(manager);
        trmanager_detect(manager);
    }
}

// The selections' view of the manager: stable handles that keep a device alive after the manager let
// it go, for as long as the request's lists hold it.
TEST_F(ManagerTest, SelectionSourceHandlesOutliveTheManagersEntries)
{
    set_config("qxcamera.num_test_devices", "3");
    ASSERT_TRUE(trmanager_detect(manager));
    qx::TransportSelectionSource source(manager);
    ASSERT_EQ(source.numDevices(), 3u);
    qx::String key;
    string_set_cstr(&key, "TEST_2_2_linux");
    trdevice_t* device = source.findDevice(&key);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device, source.findDevice(&key)) << "one handle per device";
    EXPECT_EQ(source.findDevice(T("nope")), nullptr);
    EXPECT_TRUE(source.deviceIsAvailable(device));
    source.setDeviceTriggerIndex(device, 12);
    EXPECT_EQ(source.deviceTriggerIndex(device), 12);
    source.retainDevice(device);

    set_config("qxcamera.num_test_devices", "2");
    trmanager_detect(manager);
    trmanager_step(manager);
    trmanager_release_lost(manager);
    EXPECT_EQ(trmanager_devices(manager).size(), 2u);
    EXPECT_EQ(str(source.deviceKey(device)), "TEST_2_2_linux") << "still alive for the list";
    EXPECT_EQ(source.numDevices(), 3u) << "the list of one request does not change under it";
    source.releaseDevice(device);
    EXPECT_EQ(source.numObjects(), 0u);
}

// A device held by a worker stays in the pin table until its reply; a stop while the latch waits
// aborts the wait, joins the worker and gives the device back.
TEST_F(ManagerTest, StopAbortsWaitingCapturesAndJoinsTheirThreads)
{
    set_config("qxcamera.num_test_devices", "2");
    ASSERT_TRUE(trmanager_detect(manager));
    std::vector<trdevice_t> list = devices();
    qx::TransportContext ctx;
    ctx.engageLatch(4);
    for (trdevice_t& d : list)
        EXPECT_TRUE(trdevice_capture_latched(d, manager, 4));
    EXPECT_EQ(ctx.pinnedCount(), 2u);
    trmanager_stop(manager);
    for (trdevice_t& d : list) {
        EXPECT_TRUE(trdevice_is_available(d));
        EXPECT_FALSE(trdevice_transport(d)->test.capture_pending) << "aborted: nothing sent";
    }
    list.clear();
    trmanager_free(manager);
}

namespace {

struct Reply {
    bool received = false;
    bool failed = false;
    bool has_pin = false;
    uint64_t pin = 0;
};

bool capture_reply(msgnode_t*, const msg_t* msg, void* userctx)
{
    Reply& r = *static_cast<Reply*>(userctx);
    r.received = true;
    r.failed = msg_is_nack(msg);
    r.has_pin = msg_data(msg) && msgdata_find_u64(msg_data(msg), nullptr, CAMERAFIELD_InternalPinID, &r.pin);
    return true;
}

void worker_body(void* data)
{
    trthread_run(*static_cast<msgnode_t*>(data));
}

}  // namespace

class WorkerTest : public TransportTest {};

// Every refused request that named a pin carries it back, so the manager can hand the device back.
TEST_F(WorkerTest, RefusedRequestsAnswerWithTheirPin)
{
    msgnode_t worker;
    msgnode_init(worker);
    thread_t thread;
    thread_init(thread);
    thread_start(thread, "qx latch", worker_body, &worker);
    msgnode_wait_attached(worker, 60, TIMEUNIT_Seconds);  // a hang guard
    ASSERT_TRUE(msgnode_is_attached(worker));
    msgnode_t me;
    msgnode_init(me);
    Reply reply;
    ASSERT_TRUE(msgnode_attach(me, capture_reply, &reply));

    struct Case {
        const char* name;
        uint16_t id;
        bool with_latch;
    } cases[] = {
        {"latch request for a pin that holds no device", TRANSPORTMSG_LatchInternal, true},
        {"download request for a pin that holds no device", TRANSPORTMSG_DownloadInternal, false},
        {"latch request without its latch index", TRANSPORTMSG_LatchInternal, false},
    };
    msgwriter_t w;
    msgwriter_init(w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply = Reply{};
        msgwriter_lock(w);
        msg_t* request = nullptr;
        ASSERT_TRUE(msgwriter_begin(w, c.id, MSGDATATYPE_Object) &&
                    msgwriter_add_u64(w, CAMERAFIELD_InternalPinID, 999) &&
                    (!c.with_latch || msgwriter_add_s32(w, CAMERAFIELD_CameraLatchIndex, 0)) &&
                    msgwriter_end(w, &request));
        AssertLog asserts;
        ASSERT_TRUE(msgnode_request(me, msgnode_id(worker), 0, request));
        msgwriter_unlock(w);
        ASSERT_TRUE(eventually([&] { return reply.received; }, [] { msgchannel_dispatch(5, TIMEUNIT_Milliseconds); }));
        EXPECT_TRUE(reply.failed);
        EXPECT_TRUE(reply.has_pin);
        EXPECT_EQ(reply.pin, 999u);
    }
    msgwriter_free(w);
    msg_send_eom(msgnode_id(worker));
    EXPECT_TRUE(thread_join(thread, 60, TIMEUNIT_Seconds));
    thread_free(thread);
    msgnode_detach(me);
    msgnode_free(me);
    msgnode_free(worker);
}
