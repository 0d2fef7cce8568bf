// Transport devices with a recording engine: work queued while a worker holds the device waits for its
// first step after it came back, a shot for a camera on an engaged latch is refused, a hung transport
// holds its queue until the reopen, a camera never
// identified closes without the closed line, an orphaned object reaches nothing, and a quiet device is
// stepped only when it is due or something reaches it.
#include "support/transport_fixture.h"

#include "qx/cameratransport/trengine.h"
#include "qx/cameratransport/trmanager.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace qxtest;

namespace {

// What the recording engine saw, and the objects it calls saved.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<const mtpobject_t*> saved;
    bool accept_downloads = true;
};
Recorder* g_rec = nullptr;

mtpobject_t* fake_object(uintptr_t n)
{
    return reinterpret_cast<mtpobject_t*>(n * 16);
}

trengine_t recording_engine()
{
    trengine_t e = trengine_defaults();
    e.disconnect = [](mtpdevice_t&) { g_rec->calls.push_back("disconnect"); };
    e.set_shutter_button = [](mtpdevice_t&, uint8_t state) {
        g_rec->calls.push_back("shutter " + std::to_string(state));
        return state != 9;
    };
    e.queue_download = [](mtpdevice_t&, mtpobject_t* o, uint32_t task) {
        g_rec->calls.push_back("download " + std::to_string(task));
        (void)o;
        return g_rec->accept_downloads;
    };
    e.shoot = [](mtpdevice_t&, const string_t* origin, int64_t bulb_ms, uint32_t task) {
        g_rec->calls.push_back("shoot " + std::to_string(task) + " " + str(origin) + " " + std::to_string(bulb_ms));
        return task != 19;
    };
    e.object_is_saved = [](const mtpobject_t* o) {
        for (const mtpobject_t* s : g_rec->saved)
            if (s == o)
                return true;
        return false;
    };
    return e;
}

class TrDeviceTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        g_rec = &rec;
        engine = recording_engine();
        trengine_set(&engine);
        trmanager_create(manager);
        device = open_device(0, 0);
    }
    void TearDown() override
    {
        if (trdevice_is_valid(device)) {
            if (!trdevice_is_available(device))
                trdevice_set_available(device, true);
            trdevice_after_step(device, manager);  // empties the finished lists
            trdevice_close(device);
            device.reset();
        }
        trmanager_free(manager);
        trengine_set(nullptr);
        g_rec = nullptr;
        TransportTest::TearDown();
    }

    std::vector<uint32_t> list(array_t<uint32_t>& a)
    {
        return std::vector<uint32_t>(array_data(a), array_end(a));
    }
    std::vector<uint32_t> completed_of(trdevice_t& d) { return list(trdevice_completed_tasks(d)); }
    std::vector<uint32_t> failed_of(trdevice_t& d) { return list(trdevice_failed_tasks(d)); }
    std::vector<uint32_t> completed() { return completed_of(device); }
    std::vector<uint32_t> failed() { return failed_of(device); }

    Recorder rec;
    trengine_t engine{};
    trmanager_t manager{};
    trdevice_t device;
};

}  // namespace

// Queued work runs at once on an available device, and in the first step after a worker gave it back.
TEST_F(TrDeviceTest, WorkQueuedWhileHeldRunsInTheFirstStepAfterItComesBack)
{
    rec.saved.push_back(fake_object(1));
    struct Case {
        bool held;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held ? "held by a worker" : "available");
        rec.calls.clear();
        if (c.held)
            trdevice_set_available(device, false);
        trdevice_queue_download(device, fake_object(1), 11);  // already saved
        trdevice_queue_download(device, fake_object(2), 12);
        trdevice_queue_shutter_button(device, 13, 1);
        trdevice_queue_shutter_button(device, 14, 9);  // the engine refuses this state
        trdevice_queue_disconnect(device, 15);
        const string_t origin = string_make("studio-a");
        EXPECT_TRUE(trdevice_queue_shot(device, 16, &origin, -1));
        EXPECT_TRUE(trdevice_queue_shot(device, 19, &origin, 500));  // the engine refuses this one
        trdevice_set_batch_num(device, 7);
        if (c.held) {
            EXPECT_TRUE(rec.calls.empty()) << "nothing reaches a held device";
            EXPECT_EQ(trdevice_step(device, manager), 0u);
            trdevice_set_available(device, true);
            trdevice_step(device, manager);
        }
        // Held: the step runs the urgent tasks first, then the downloads, then the shots.
        const std::vector<std::string> shots = {"shoot 16 studio-a -1", "shoot 19 studio-a 500"};
        std::vector<std::string> calls = c.held ? std::vector<std::string>{"shutter 1", "shutter 9", "disconnect", "download 12"}
                                                : std::vector<std::string>{"download 12", "shutter 1", "shutter 9", "disconnect"};
        calls.insert(calls.end(), shots.begin(), shots.end());
        EXPECT_EQ(rec.calls, calls);
        EXPECT_EQ(completed(), c.held ? (std::vector<uint32_t>{13, 15, 11, 16}) : (std::vector<uint32_t>{11, 13, 15, 16}));
        EXPECT_EQ(failed(), (std::vector<uint32_t>{14, 19}));
        EXPECT_EQ(log.count("TEST_0_0_linux] shot passed to the camera's download worker"), c.held ? 2 : 0);
        EXPECT_EQ(log.count("TEST_0_0_linux] shot not taken: "), 1) << "the refused shot names its camera";
        log.clear();
        EXPECT_EQ(trdevice_mtp(device)->camera.batch_num, 7);
        trdevice_after_step(device, manager);
        EXPECT_TRUE(completed().empty());
        trdevice_set_batch_num(device, 1);
    }
}

// A camera a worker holds keeps its shot for its first step back, unless the worker's capture still waits
// on an engaged latch (refused at once). A camera closed before it came back fails the shots it kept, and
// the stop's last update drops whatever a held camera still had queued.
TEST_F(TrDeviceTest, ShotsWaitForAHeldCameraUnlessItsLatchIsEngaged)
{
    struct Case {
        const char* what;
        int32_t latch;  // the latch the worker's capture waits on; -1: a download worker holds it
        bool engaged;
        bool closed;  // closed as it comes back, without a step
        bool queued;
    } cases[] = {
        {"saving a photo", -1, false, false, true},
        {"latch engaged", 5, true, false, false},
        {"latch released", 5, false, false, true},
        {"closed while saving", -1, false, true, true},
    };
    const string_t origin = string_make("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec.calls.clear();
        log.clear();
        trdevice_t d = open_device(1, 1);
        trdevice_set_available(d, false);
        d.impl->held_latch = c.latch;
        if (c.latch >= 0) {
            qx::TransportContext latches;
            ASSERT_TRUE(latches.engageLatch(c.latch));
            if (!c.engaged) {
                ASSERT_TRUE(latches.releaseLatch(c.latch));
            }
        }
        EXPECT_EQ(trdevice_queue_shot(d, 41, &origin, -1), c.queued);
        EXPECT_EQ(log.saw("TEST_1_1_linux] shot not taken: the camera waits on trigger latch 5"), !c.queued);
        EXPECT_TRUE(rec.calls.empty()) << "nothing reaches a held camera";
        trdevice_set_available(d, true);
        if (c.closed) {
            trdevice_close(d);
            EXPECT_TRUE(log.saw("TEST_1_1_linux] shot not taken: the camera was closed"));
            EXPECT_EQ(failed_of(d), (std::vector<uint32_t>{41}));
        } else {
            trdevice_step(d, manager);
            EXPECT_EQ(completed_of(d), c.queued ? std::vector<uint32_t>{41} : std::vector<uint32_t>{});
        }
        const bool shot = std::find(rec.calls.begin(), rec.calls.end(), "shoot 41  -1") != rec.calls.end();
        EXPECT_EQ(shot, c.queued && !c.closed);
        trdevice_after_step(d, manager);
        if (!c.closed)
            trdevice_close(d);
        qx::TransportContext().cancelLatch(5);
    }

    // Held at the stop: the manager gives the camera back, closes it and runs its last update.
    trdevice_t d = open_device(2, 2);
    trdevice_set_available(d, false);
    trdevice_queue_disconnect(d, 51);
    EXPECT_TRUE(trdevice_queue_shot(d, 52, &origin, -1));
    trdevice_set_available(d, true);
    trdevice_close(d);
    trdevice_final_update(d);
    log.clear();
    d.reset();
    EXPECT_FALSE(log.saw("ASSERT")) << "the record let go with its queues empty";
}

TEST_F(TrDeviceTest, HungTransportKeepsItsQueueUntilReopened)
{
    transport_mark_hung(*trdevice_transport(device));
    trdevice_step(device, manager);
    trdevice_queue_disconnect(device, 21);
    rec.accept_downloads = false;
    trdevice_queue_download(device, fake_object(3), 22);
    EXPECT_TRUE(rec.calls.empty());
    trdevice_step(device, manager);
    EXPECT_TRUE(rec.calls.empty()) << "a hung transport runs no queued work";
    EXPECT_TRUE(trdevice_reopen(device));
    EXPECT_TRUE(log.saw("] attempting to reopen transport: test00"));
    EXPECT_TRUE(log.saw("] transport reopened: test00"));
    trdevice_step(device, manager);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"disconnect", "download 22"}));
    EXPECT_EQ(completed(), (std::vector<uint32_t>{21}));
    EXPECT_EQ(failed(), (std::vector<uint32_t>{22})) << "a refused download fails its task";
}

TEST_F(TrDeviceTest, ClosedLineOnlyForIdentifiedCameras)
{
    struct Case {
        bool identified;
        bool lost;
        const char* line;
    } cases[] = {{true, false, "] transport closed (disconnected): test01"},
                 {true, true, "] transport closed (lost): test01"},
                 {false, false, "transport closed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        trdevice_t d = open_device(1, 1);
        if (!c.identified)
            string_clear(&trdevice_mtp(d)->camera.key);
        if (c.lost)
            trdevice_mark_lost(d);
        log.clear();
        trdevice_close(d);
        EXPECT_EQ(log.saw(c.line), c.identified);
    }
}

// A closed camera (lost, its last state still to be published) takes no download: the part fails at
// once, naming the photo; and the photos its last step reports stay out of the store, for the same
// camera back on its port to put its own there.
TEST_F(TrDeviceTest, AClosedCameraTakesNoDownloadAndLeavesTheStoreAlone)
{
    engine.object_key = [](const mtpobject_t*) {
        static const string_t key = qx_STRING_LITERAL("photo-6");
        return &key;
    };
    engine.update = [](mtpdevice_t& mtp) -> uint32_t {
        array_push(mtp.changed_objects, fake_object(6));
        return CAMERAUPDATEFLAG_Photo;
    };
    qx::String key;
    string_set_cstr(&key, "photo-6");
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        trdevice_t d = open_device(1, 1);
        if (closed)
            trdevice_close(d);
        rec.calls.clear();
        log.clear();
        trdevice_queue_download(d, fake_object(6), 31);
        EXPECT_EQ(rec.calls, closed ? std::vector<std::string>{} : std::vector<std::string>{"download 31"});
        EXPECT_EQ(failed_of(d), closed ? std::vector<uint32_t>{31} : std::vector<uint32_t>{});
        EXPECT_EQ(log.count("] photo not downloaded, the camera was closed: photo-6"), closed ? 1 : 0);
        trdevice_step(d, manager);
        trobject_t found;
        EXPECT_EQ(trmanager_find_object(manager, &key, found), !closed);
        found.reset();
        trmanager_clean_objects(manager);
        trdevice_after_step(d, manager);
        if (!closed)
            trdevice_close(d);
    }
}

TEST_F(TrDeviceTest, OrphanedObjectsReachNothing)
{
    trobject_t object;
    ASSERT_TRUE(trobject_create(object, device, fake_object(5)));
    EXPECT_TRUE(trobject_is_valid(object));
    EXPECT_EQ(memory_refcount(device.impl), 2u) << "the object holds its device";
    trobject_t copy = object;
    trobject_orphan(object);
    EXPECT_FALSE(trobject_is_valid(copy)) << "every holder sees the orphan";
    object.reset();
    copy.reset();
    EXPECT_EQ(memory_refcount(device.impl), 1u);
}

TEST_F(TrDeviceTest, FailedOpenIsLoggedAndLeavesNothingOpen)
{
    transportinfo_t port = test_port(4, 4);
    port.kind = TRANSPORTKIND_USB;  // no USB backend in this build
    trdevice_t d;
    EXPECT_FALSE(trdevice_open(d, port));
    EXPECT_TRUE(log.saw("failed to open transport: test04"));
    EXPECT_FALSE(transport_is_open(*trdevice_transport(d)));
    trdevice_close(d);
    transportinfo_free(port);
}

// The camera round passes a quiet device until the engine's deadline, and steps it at once for anything
// that reaches it in between: an event in its transport, queued work, a request's wake-up, the return
// from a worker. Work left after a step, or an engine that gives no deadline, keeps it stepped each round.
TEST_F(TrDeviceTest, QuietDeviceWaitsForItsDeadlineOrForWhatReachesIt)
{
    static int64_t s_deadline = 0;
    engine.step_due = [](const mtpdevice_t&, int64_t latest) { return std::min(s_deadline, latest); };
    const int64_t now = time_ticks();
    const int64_t later = now + time_to_ticks(50, TIMEUNIT_Milliseconds);
    const int64_t cap = now + time_to_ticks(QUIET_STEP_MS, TIMEUNIT_Milliseconds);
    s_deadline = later;

    auto settle_quiet = [&] {
        trdevice_settle(device, 0, now);
        EXPECT_FALSE(trdevice_step_due(device, now));
    };
    settle_quiet();
    EXPECT_FALSE(trdevice_step_due(device, later - 1));
    EXPECT_TRUE(trdevice_step_due(device, later));

    s_deadline = INT64_MAX;  // nothing timed: the quiet step still comes
    trdevice_settle(device, 0, now);
    EXPECT_FALSE(trdevice_step_due(device, cap - 1));
    EXPECT_TRUE(trdevice_step_due(device, cap));
    s_deadline = later;

    const std::function<void()> stimuli[] = {
        [&] { array_push(trdevice_transport(device)->events, mtpevent_t{}); },
        [&] { trdevice_queue_shutter_button(device, 31, 1); },
        [&] { trdevice_request_clean(device); },
        [&] { trdevice_set_batch_num(device, 3); },
        [&] { trdevice_wake(device); },
        [&] {
            trdevice_set_available(device, false);
            EXPECT_FALSE(trdevice_step_due(device, now)) << "a held device is never stepped";
            trdevice_set_available(device, true);
        },
    };
    for (size_t i = 0; i < std::size(stimuli); ++i) {
        SCOPED_TRACE(i);
        settle_quiet();
        stimuli[i]();
        EXPECT_TRUE(trdevice_step_due(device, now));
        array_clear(trdevice_transport(device)->events);
        trdevice_after_step(device, manager);
    }

    // Changes to publish, or finished tasks still to answer, leave the device due at the next round.
    trdevice_settle(device, CAMERAUPDATEFLAG_Status, now);
    EXPECT_TRUE(trdevice_step_due(device, now));
    trdevice_queue_shutter_button(device, 32, 1);  // runs at once and completes
    trdevice_settle(device, 0, now);
    EXPECT_TRUE(trdevice_step_due(device, now));
    trdevice_after_step(device, manager);

    engine.step_due = nullptr;
    trdevice_settle(device, 0, now);
    EXPECT_TRUE(trdevice_step_due(device, now)) << "an engine without deadlines steps every round";
}
