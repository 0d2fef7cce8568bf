// The Fujifilm hooks against the scripted X-T4: the capture phases (focus, release when the camera
// allows it, the shutter button released when it cannot go on), autofocus, the Priority hand-over,
// the release-priority settings, photos in the camera's memory that are removed there only once saved,
// and captures that wait on a trigger latch.
#include "support/fujifilm_fixture.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace qxtest;

namespace {

enum : uint16_t {
    OP_GetObject = 0x1009,
    OP_DeleteObject = 0x100B,
    OP_InitiateCapture = 0x100E,
    PROP_FocusMode = 0x500A,
    PROP_Priority = 0xD207,
    PROP_AFStatus = 0xD209,
    PROP_SettingA = 0xD20A,
    PROP_SettingB = 0xD20B,
    PROP_MediaRecord = 0xD20C,
    FOCUS = 0x0200,
    RELEASE = 0x0304,
    END = 0x0004,
};
using Functions = std::vector<uint16_t>;

class Fujifilm : public FujifilmTest {};

TEST_F(Fujifilm, ConnectHandsTheCameraItsControlsAndRecordsNothingOnTheCard)
{
    start();
    EXPECT_EQ(camera_value(PROP_Priority), 1);
    EXPECT_EQ(camera_value(PROP_MediaRecord), 4);
    EXPECT_EQ(dev->fujifilm.wanted_priority, 1);
    EXPECT_FALSE(dev->camera.autofocus.is_supported);  // only while the user gives the computer control
    EXPECT_EQ(dev->camera.powersource, POWERSOURCE_AC);  // BatteryInfo 13
    EXPECT_EQ(dev->camera.battery_level, 100);
    const mtphooks_t& h = dev->hooks;
    EXPECT_TRUE(h.enable_liveview && h.enable_liveview_zoom && h.set_liveview_position && h.liveview_focus);
    EXPECT_TRUE(h.autofocus && h.update_power && h.download_memory);
    EXPECT_FALSE(h.handle_event || h.acknowledge_object || h.start_bulb);
}

TEST_F(Fujifilm, PowerFromBatteryInfo)
{
    struct Case {
        int64_t info;  // -1: the camera reports it as text
        PowerSource source;
        int32_t level;
    };
    const Case cases[] = {
        {13, POWERSOURCE_AC, 100},     {255, POWERSOURCE_Battery, 100}, {0x0109, POWERSOURCE_Battery, 40},
        {6, POWERSOURCE_Battery, 0},   {-1, POWERSOURCE_Unknown, 0},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        if (c.info < 0)
            camera->add_string_property(0xD36A, {}, "full");
        else
            camera->set_current(0xD36A, c.info);
        mtpdevice_invalidate_property(*dev, 0xD36A);
        dev->hooks.update_power(*dev);
        EXPECT_EQ(dev->camera.powersource, c.source);
        EXPECT_EQ(dev->camera.battery_level, c.level);
    }
}

TEST_F(Fujifilm, CapturePhases)
{
    struct Case {
        const char* what;
        bool mf;
        uint16_t af_result;
        bool release_ready;
        int refuse_end;
        bool ok;
        Functions written;    // every CaptureFunction write
        Functions initiated;  // the CaptureFunction each InitiateCapture carried
        int af_reads;
    };
    const Case cases[] = {
        {"autofocus, then release", false, 2, true, 0, true, {FOCUS, RELEASE}, {FOCUS, RELEASE}, 2},
        {"MF goes straight to the release", true, 2, true, 0, true, {FOCUS, RELEASE}, {FOCUS, RELEASE}, 0},
        {"failed focus still releases", false, 3, true, 0, true, {FOCUS, RELEASE}, {FOCUS, RELEASE}, 2},
        {"never ready: button released", false, 2, false, 0, false, {FOCUS, END}, {FOCUS, END}, 2},
        {"never ready, end refused twice", false, 2, false, 2, false, {FOCUS, END, END, END}, {FOCUS, END}, 2},
        {"never ready, end always refused", true, 2, false, 3, false, {FOCUS, END, END, END}, {FOCUS}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start();
        camera->set_current(PROP_FocusMode, c.mf ? 1 : 0x8001);
        fuji->af_result = c.af_result;
        fuji->release_ready = c.release_ready;
        fuji->release_busy_reads = 1;
        fuji->refuse_end_writes = c.refuse_end;
        ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 7));
        EXPECT_EQ(dev->fujifilm.capture_phase, c.mf ? 2 : 1);
        EXPECT_EQ(camera_value(PROP_Priority), 2);
        // Polls a second apart until the capture ends; the 4-second limit ends a camera never ready.
        for (int i = 0; i < 8 && dev->camera.capture.is_pending; ++i) {
            poll();
            if (dev->camera.capture.is_pending) {
                EXPECT_EQ(camera_value(PROP_Priority), 2);  // not given back while the capture runs
            }
            advance(1000);
        }
        EXPECT_FALSE(dev->camera.capture.is_pending);
        EXPECT_EQ(last_task_ok(), c.ok);
        EXPECT_EQ(fuji->capture_functions, c.written);
        EXPECT_EQ(fuji->initiated(), c.initiated);
        EXPECT_EQ(property_reads(PROP_AFStatus), c.af_reads);
        EXPECT_EQ(dev->fujifilm.capture_phase, 0);
        EXPECT_EQ(fuji->photos_taken, c.ok ? 1 : 0);
        if (c.ok) {
            ASSERT_EQ(dev->objects_list.size(), 1u);  // found by the poll that ended the capture
            EXPECT_TRUE(dev->objects_list[0]->in_memory);
        }
    }
}

TEST_F(Fujifilm, AutofocusDrivesTheButtonHalfway)
{
    struct Case {
        const char* what;
        bool mf;
        uint16_t af_result;
        bool started, focused;
        Functions written;
    };
    const Case cases[] = {
        {"focused", false, 2, true, true, {FOCUS, END}},
        {"focus failed", false, 3, true, false, {FOCUS, END}},
        {"refused in MF, nothing written", true, 2, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start();
        camera->set_current(PROP_FocusMode, c.mf ? 1 : 0x8001);
        fuji->af_result = c.af_result;
        dev->camera.autofocus.is_supported = true;
        EXPECT_EQ(mtpdevice_autofocus(*dev, 9), c.started);
        for (int i = 0; i < 4 && dev->camera.autofocus.is_pending; ++i)
            poll();
        EXPECT_FALSE(dev->camera.autofocus.is_pending);
        EXPECT_EQ(dev->camera.autofocus.is_focused, c.focused);
        EXPECT_EQ(fuji->capture_functions, c.written);
        if (c.mf) {
            EXPECT_EQ(camera->count(0x1016), 0);
        }
    }
}

TEST_F(Fujifilm, PriorityComesBackOnlyWhenIdleWithLiveViewOff)
{
    struct Case {
        const char* what;
        bool liveview, capture_pending, photo_waiting;
        int64_t priority;
    };
    const Case cases[] = {
        {"idle", false, false, false, 1},
        {"live view on", true, false, false, 2},
        {"capture pending", false, true, false, 2},
        {"a new photo in the camera", false, false, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start();
        ASSERT_TRUE(mtpfujifilm_set_priority(*dev, 2));
        dev->camera.liveview.is_enabled = c.liveview;
        dev->camera.capture.is_pending = c.capture_pending;
        if (c.photo_waiting)
            fuji->add_photo();
        // With live view on, only the ControlMode binding is queued for re-reading.
        array_clear(dev->properties_to_read);
        poll();
        EXPECT_EQ(camera_value(PROP_Priority), c.priority);
        EXPECT_EQ(array_size(dev->properties_to_read) == 1, c.liveview);
        dev->camera.capture.is_pending = false;
        dev->camera.liveview.is_enabled = false;
    }
}

TEST_F(Fujifilm, ReleasePrioritySettingsAreWrittenBackAtDisconnect)
{
    start();
    camera->set_current(PROP_SettingA, 1);  // already release priority: left alone
    ASSERT_TRUE(mtpfujifilm_set_priority(*dev, 2));
    EXPECT_EQ(camera_value(PROP_SettingB), 1);
    EXPECT_EQ(property_writes(PROP_SettingA), 0);
    EXPECT_TRUE(log.saw("FX0001] Fujifilm Fujifilm_CustomMemory set to release priority: ok"));
    // A second switch to the computer writes nothing more.
    ASSERT_TRUE(mtpfujifilm_set_priority(*dev, 1));
    ASSERT_TRUE(mtpfujifilm_set_priority(*dev, 2));
    EXPECT_EQ(property_writes(PROP_SettingB), 1);

    ASSERT_TRUE(mtpfujifilm_set_priority(*dev, 1));
    camera->clear_commands();
    mtpfujifilm_disconnect(*dev);
    // Under the computer's control, the old focus priority back, then the camera's controls.
    std::vector<std::pair<uint16_t, int64_t>> writes;
    for (const PtpCommand& cmd : camera->commands())
        if (cmd.op_code == 0x1016)
            writes.push_back({uint16_t(cmd.params[0]), cmd.data_out.empty() ? -1 : cmd.data_out[0]});
    const std::vector<std::pair<uint16_t, int64_t>> expected = {
        {PROP_Priority, 2}, {PROP_SettingB, 2}, {PROP_Priority, 1}};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(camera_value(PROP_SettingB), 2);
    EXPECT_EQ(camera_value(PROP_Priority), 1);
}

// --- Photos in the camera's memory -------------------------------------------------------------------

class FujifilmPhotos : public FujifilmTest {
protected:
    // A capture whose photo the poll has handed to the engine.
    mtpobject_t* shoot()
    {
        EXPECT_TRUE(mtpdevice_capture(*dev, T("shot"), 7));
        for (int i = 0; i < 4 && dev->camera.capture.is_pending; ++i)
            poll();
        EXPECT_TRUE(last_task_ok());
        return dev->objects_list.empty() ? nullptr : dev->objects_list.back();
    }
};

// A failed transfer leaves the photo on the camera and fetches it again; one that brought fewer bytes
// than announced is saved as it came and left on the camera, whose copy may be the only whole one.
TEST_F(FujifilmPhotos, FailedOrShortDownloadKeepsThePhotoOnTheCamera)
{
    struct Case {
        const char* what;
        PtpFault fault;
        bool liveview;
    };
    const Case cases[] = {
        {"transfer fails", PtpFault::Busy, false},
        {"short data", PtpFault::ShortPacket, false},
        {"transfer fails, live view on", PtpFault::Busy, true},
        {"short data, live view on", PtpFault::ShortPacket, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start();
        mtpobject_t* photo = shoot();
        ASSERT_TRUE(photo);
        const uint32_t handle = photo->info.handle;
        camera->inject(c.fault);
        download();
        const bool short_data = c.fault == PtpFault::ShortPacket;
        EXPECT_EQ(photo->is_saved, short_data);
        EXPECT_EQ(photo->is_short, short_data);
        if (c.liveview) {
            ASSERT_TRUE(mtpdevice_enable_liveview(*dev, true));
            // The waiting photo is never taken as a preview frame.
            for (int i = 0; i < 3; ++i)
                mtpdevice_download_liveview(*dev);
            EXPECT_EQ(dev->camera.liveview.num_frames, 3u);
        }
        for (int i = 0; i < 3; ++i)
            poll();
        EXPECT_TRUE(camera->object_info(handle)) << "the only copy stays on the camera";
        EXPECT_EQ(camera->count(OP_DeleteObject) - (c.liveview ? 3 : 0), 0);
        if (short_data) {
            char line[80];
            snprintf(line, sizeof(line), "] Fujifilm photo %08x was short: left on the camera and skipped", handle);
            EXPECT_TRUE(log.saw(line));
            EXPECT_EQ(dev->objects_list.size(), 1u);
            continue;
        }

        // A later poll brought it back; once saved it is deleted there, once.
        download();
        ASSERT_TRUE(photo->is_saved);
        EXPECT_EQ(dev->objects_list.size(), 1u);  // the same photo, not a second one
        EXPECT_TRUE(camera->object_info(handle));
        for (int i = 0; i < 3; ++i)
            poll();
        EXPECT_FALSE(camera->object_info(handle));
        int deletes = 0;
        for (const PtpCommand& cmd : camera->commands())
            deletes += cmd.op_code == OP_DeleteObject && cmd.params[0] == handle;
        EXPECT_EQ(deletes, 1);
        EXPECT_TRUE(dev->fujifilm.poll_objects);
    }
}

TEST_F(FujifilmPhotos, APhotoFailingThreeTimesIsSkippedAndTheNextArrives)
{
    start();
    mtpobject_t* first = shoot();
    ASSERT_TRUE(first);
    const uint32_t handle = first->info.handle;
    for (int attempt = 0; attempt < 3; ++attempt) {
        camera->inject(PtpFault::Busy);
        download();
        poll();
    }
    EXPECT_FALSE(first->is_saved);
    EXPECT_EQ(camera->count(OP_GetObject), 3);
    EXPECT_EQ(log.count("Fujifilm photo 00000001 failed to download 3 times: left on the camera and skipped"), 1);
    EXPECT_TRUE(camera->object_info(handle));

    mtpobject_t* second = shoot();
    ASSERT_TRUE(second);
    ASSERT_NE(second, first);
    download();
    EXPECT_TRUE(second->is_saved);
    for (int i = 0; i < 3; ++i)
        poll();
    EXPECT_FALSE(camera->object_info(second->info.handle));
    EXPECT_TRUE(camera->object_info(handle));
    EXPECT_EQ(camera->count(OP_GetObject), 4);  // the skipped photo is not fetched again
    EXPECT_EQ(camera_value(PROP_Priority), 1);   // and does not keep the computer in charge
}

TEST_F(FujifilmPhotos, AnIdentifyPhotoIsDeletedAndLaterPhotosStillArrive)
{
    start();
    ASSERT_TRUE(mtpdevice_identify(*dev, 3));
    for (int i = 0; i < 4 && dev->camera.capture.is_pending; ++i)
        poll();
    EXPECT_TRUE(last_task_ok());
    EXPECT_TRUE(dev->objects_list.empty());
    EXPECT_FALSE(camera->object_info(FujifilmCamera::FIRST_PHOTO));
    EXPECT_TRUE(dev->fujifilm.poll_objects);

    mtpobject_t* photo = shoot();
    ASSERT_TRUE(photo);
    download();
    EXPECT_TRUE(photo->is_saved);
}

// --- Trigger latch -----------------------------------------------------------------------------------

// Stands in for the transport's latch wait: reports when a command waits, then blocks until the test
// decides (the bound, a minute, only guards against a hang).
class FakeLatch {
public:
    bool wait(int32_t)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waiting = true;
        m_cv.notify_all();
        m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_decided; });
        return m_decided && m_released;
    }
    bool wait_for_waiter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_waiting; });
    }
    void decide(bool release)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_decided = true;
        m_released = release;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_waiting = false, m_decided = false, m_released = false;
};

TEST_F(Fujifilm, LatchedCaptureFiresOnlyWhenTheLatchIsReleased)
{
    struct Case {
        const char* what;
        bool release;
    };
    for (const Case c : {Case{"released", true}, Case{"cancelled", false}, Case{"aborted", false}}) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        start();
        fuji->release_busy_reads = 2;
        FakeLatch latch;
        camera->latch_wait = [&latch](int32_t index, bool) { return latch.wait(index); };
        bool ok = false;
        std::thread worker([&] {
            ok = mtpdevice_capture_latched(*dev, 5);
            qx::MtpContext(false).close();
        });
        const bool waiting = latch.wait_for_waiter();
        // Focus and the release are written; the release InitiateCapture waits, with no poll run.
        EXPECT_TRUE(waiting);
        EXPECT_EQ(fuji->capture_functions, (Functions{FOCUS, RELEASE}));
        EXPECT_EQ(fuji->initiated(), (Functions{FOCUS}));
        latch.decide(c.release);
        worker.join();
        EXPECT_EQ(ok, c.release);
        if (c.release) {
            EXPECT_EQ(fuji->initiated(), (Functions{FOCUS, RELEASE}));
            EXPECT_EQ(camera->commands().back().latch, 5);
            EXPECT_TRUE(dev->camera.capture.is_pending);
            poll();
            EXPECT_FALSE(dev->camera.capture.is_pending);
            EXPECT_EQ(dev->objects_list.size(), 1u);
        } else {
            // Failed at once, the button released; no release follows, then or later.
            EXPECT_FALSE(dev->camera.capture.is_pending);
            EXPECT_EQ(fuji->capture_functions, (Functions{FOCUS, RELEASE, END}));
            for (int i = 0; i < 3; ++i) {
                poll();
                advance(5000);
            }
            EXPECT_EQ(fuji->initiated(), (Functions{FOCUS, END}));
            EXPECT_EQ(fuji->photos_taken, 0);
        }
    }
}

}  // namespace
