// Device tasks against the scripted camera: the task slot and its reports, the drive-mode override
// around a capture, bulb timing, the trigger latch of a latched capture, and the live view poll.
#include "support/lifecycle_fixture.h"

#include <thread>

using namespace qxtest;

namespace {

constexpr uint16_t OP_InitiateCapture = 0x100E;
constexpr uint16_t OP_SetDevicePropValue = 0x1016;
constexpr uint16_t PROP_StillCaptureMode = 0x5013;  // the drive mode: 1 Single Frame, 2 Continuous High Speed

class Task : public LifecycleTest {
public:
    using LifecycleTest::protocol;

protected:
    // Copies the reports out of the device. They stay in completed_tasks until they are cleared
    // there.
    std::vector<mtptaskresult_t> results()
    {
        std::vector<mtptaskresult_t> out;
        for (uint64_t i = 0; i < array_size(dev->completed_tasks); ++i)
            out.push_back(*array_get(dev->completed_tasks, i));
        return out;
    }
    // Demands exactly one report, so a task reported twice fails as much as one not reported. A
    // test that runs several tasks has to clear the changes between them.
    bool reported(uint32_t id, bool ok)
    {
        const auto r = results();
        return r.size() == 1 && r[0].task_id == id && r[0].ok == ok;
    }
};

TEST_F(Task, DriveModeIsSingleFrameForTheCaptureAndRestoredAfter)
{
    struct Case {
        int64_t current;
        int writes_before, writes_after;  // SetDevicePropValue sent by the start and by the completion
        const char* restored;            // the drive mode after the photo
    };
    // With the drive mode at 1 nothing needs overriding, so no write is sent. With 2, the start
    // writes once to get Single Frame and the completion writes once more to go back, two writes
    // in all.
    const Case cases[] = {{1, 0, 0, "Single Frame"}, {2, 1, 1, "Continuous High Speed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        TearDown();
        SetUp();
        // Added before ready(), so that the property is already there when the device is
        // identified.
        camera->add_enum_property(PROP_StillCaptureMode, 0x0004, {1, 2}, c.current);
        ready();
        // Drops the commands of the identification and connection, so the counts below begin with
        // the capture.
        camera->clear_commands();
        ASSERT_TRUE(mtpdevice_capture(*dev, text("studio"), 3));
        EXPECT_EQ(camera->count(OP_SetDevicePropValue), c.writes_before);
        EXPECT_EQ(camera->count(OP_InitiateCapture), 1);
        EXPECT_EQ(log.saw("SN42] drive mode overridden for capture: Single Frame"), c.writes_before == 1);
        mtpdevice_capture_done(*dev, true);
        // The count runs on from the start of the capture, hence the sum: 0 for the first case, 1
        // + 1 = 2 for the second.
        EXPECT_EQ(camera->count(OP_SetDevicePropValue), c.writes_before + c.writes_after);
        // Brings the slot up to date first, so that the text compared is the drive mode after the
        // restore and not the one held during the capture.
        mtpdevice_update_properties(*dev);
        EXPECT_EQ(str(slot(CAMERAPROPERTYTYPE_DriveMode).value), c.restored);
        EXPECT_TRUE(reported(3, true));
        EXPECT_EQ(dev->camera.num_photos_taken, 1u);
        EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
    }
    EXPECT_TRUE(log.saw("SN42] drive mode restored to: Continuous High Speed"));
}

TEST_F(Task, StartsThatCannotRunAreReportedFailedAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(Task&, mtpdevice_t&)> arrange;
        std::function<bool(mtpdevice_t&)> start;
        CameraStatus status;  // after the failed start
    };
    // Shared by the three cases in which a photo capture is refused. The other starts use the same
    // task id 11, so one check of the report serves the whole table.
    const auto capture = [](mtpdevice_t& d) { return mtpdevice_capture(d, text(""), 11); };
    const Case cases[] = {
        {"disconnected", [](Task&, mtpdevice_t& d) { mtpdevice_disconnect(d); }, capture,
         CAMERASTATUS_Disconnected},
        {"bulb mode on", [](Task&, mtpdevice_t& d) { mtpdevice_set_bulb_enabled(d, true); }, capture,
         CAMERASTATUS_Ready},
        {"capture hook fails", [](Task& t, mtpdevice_t&) { t.protocol.capture_ok = false; }, capture,
         CAMERASTATUS_Ready},
        {"bulb mode off", [](Task&, mtpdevice_t&) {},
         [](mtpdevice_t& d) { return mtpdevice_start_bulb(d, text(""), 1, TIMEUNIT_Seconds, 11); },
         CAMERASTATUS_Ready},
        {"autofocus fails", [](Task& t, mtpdevice_t&) { t.protocol.autofocus_ok = false; },
         [](mtpdevice_t& d) { return mtpdevice_autofocus(d, 11); }, CAMERASTATUS_Ready},
        {"no power zoom", [](Task&, mtpdevice_t&) {},
         [](mtpdevice_t& d) { return mtpdevice_powerzoom_position(d, 10, 11); }, CAMERASTATUS_Ready},
        {"no video", [](Task&, mtpdevice_t&) {}, [](mtpdevice_t& d) { return mtpdevice_enable_video(d, true, 11); },
         CAMERASTATUS_Ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ready();
        // Arranged after ready(), because some cases change a connected device: one disconnects
        // it, another turns bulb mode on.
        c.arrange(*this, *dev);
        camera->clear_commands();
        // A refused start returns false and also files its report, so whoever waits for task 11
        // gets an answer. No pending flag may stay set, as it would stand for work that was not
        // begun.
        EXPECT_FALSE(c.start(*dev));
        EXPECT_TRUE(reported(11, false));
        EXPECT_EQ(dev->camera.status, c.status);
        EXPECT_FALSE(dev->task_pending);
        EXPECT_EQ(camera->count(OP_InitiateCapture), 0);
        EXPECT_FALSE(dev->camera.capture.is_pending || dev->camera.bulb.is_pending ||
                     dev->camera.autofocus.is_pending || dev->camera.powerzoom.is_pending ||
                     dev->camera.video.is_pending);
    }
}

TEST_F(Task, BulbClosesInTheFirstStepAfterItsTime)
{
    // Runs once with a shutter that closes and once with a stop that fails. Both must end the bulb
    // and report task 21 exactly once, but at different moments.
    for (bool stop_ok : {true, false}) {
        SCOPED_TRACE(stop_ok);
        TearDown();
        SetUp();
        protocol.stop_bulb_ok = stop_ok;
        protocol.stop_bulbs = 0;
        ready();
        mtpdevice_set_bulb_enabled(*dev, true);
        ASSERT_TRUE(mtpdevice_start_bulb(*dev, text(""), 50, TIMEUNIT_Milliseconds, 21));
        // This step comes right after the start, well inside the 50 ms, and must leave the shutter
        // open.
        mtpdevice_update_timers(*dev);
        EXPECT_EQ(protocol.stop_bulbs, 0);
        EXPECT_TRUE(dev->camera.bulb.is_pending);
        // 70 ms is longer than the 50 ms exposure, so the next timer step finds the time used up
        // and stops the bulb once.
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
        mtpdevice_update_timers(*dev);
        EXPECT_EQ(protocol.stop_bulbs, 1);
        EXPECT_FALSE(dev->camera.bulb.is_pending);
        // After a good stop the report is held back until the photo is done. After a failed stop
        // no photo is awaited, and the report with false is already there.
        if (stop_ok) {
            // The shutter is closed: the task waits for its photo like a capture.
            EXPECT_TRUE(dev->camera.capture.is_pending);
            EXPECT_TRUE(results().empty());
            mtpdevice_capture_done(*dev, true);
        }
        EXPECT_TRUE(reported(21, stop_ok));
    }
}

TEST_F(Task, LatchedCaptureWaitsForItsLatchAndACancelledLatchSendsNothing)
{
    ready();
    // A latched capture takes no task id, which is why its completion leaves no report.
    ASSERT_TRUE(mtpdevice_capture_latched(*dev, 3));
    ASSERT_EQ(camera->count(OP_InitiateCapture), 1);
    EXPECT_EQ(camera->commands().back().latch, 3);
    // The latch went out with the command above and the index is back at -1, so a later command
    // does not wait on it.
    EXPECT_EQ(dev->latch_index, -1);
    mtpdevice_capture_done(*dev, true);
    EXPECT_TRUE(results().empty());  // internal work: nobody is told

    camera->clear_commands();
    // The cancelled latch makes the start fail before InitiateCapture is counted. The slot must be
    // free again and the status Ready, or the next capture would be refused.
    camera->inject(PtpFault::LatchCancelled);
    EXPECT_FALSE(mtpdevice_capture_latched(*dev, 4));
    EXPECT_EQ(camera->count(OP_InitiateCapture), 0);
    EXPECT_EQ(dev->latch_index, -1);
    EXPECT_TRUE(results().empty());
    EXPECT_FALSE(dev->task_pending);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
    EXPECT_EQ(dev->num_errors, 0);  // a cancelled latch is no failure of the camera
}

TEST_F(Task, LiveViewPollSwitchesADroppedLiveViewBackOn)
{
    protocol.with_liveview = true;
    ready();
    ASSERT_TRUE(mtpdevice_enable_liveview(*dev, true));
    EXPECT_TRUE(dev->camera.liveview.is_enabled);

    protocol.camera_liveview = false;  // the camera drops it while a capture runs: left alone
    ASSERT_TRUE(mtpdevice_capture(*dev, text(""), 2));
    // The poll notices that the live view is off and clears is_enabled, but it sends no switch
    // while the capture is pending. The list still holds just the switch made by the test.
    mtpdevice_update_timers(*dev);
    EXPECT_EQ(protocol.liveview_switches, std::vector<bool>({true}));
    EXPECT_FALSE(dev->camera.liveview.is_enabled);
    mtpdevice_capture_done(*dev, true);

    // Starting the stopwatch afresh makes the poll due in the next step, without waiting for its
    // interval.
    stopwatch_init(dev->liveview_timer);
    mtpdevice_update_timers(*dev);
    // The whole list is compared, so it also shows that the completion of the capture sent no
    // switch of its own.
    EXPECT_EQ(protocol.liveview_switches, std::vector<bool>({true, true}));
    EXPECT_TRUE(dev->camera.liveview.is_enabled);
}

}  // namespace

namespace {

TEST_F(Task, CompletionsReportTheirTaskAndState)
{
    ready();
    // These hooks merely accept the request. The task stays open until the matching done call,
    // which the test makes itself in place of the camera.
    dev->hooks.powerzoom_position = [](mtpdevice_t&, int32_t) { return true; };
    dev->hooks.enable_video = [](mtpdevice_t&, bool) { return true; };
    dev->camera.video.is_supported = true;

    ASSERT_TRUE(mtpdevice_autofocus(*dev, 12));
    mtpdevice_autofocus_done(*dev, true);
    EXPECT_TRUE(reported(12, true));
    EXPECT_EQ(dev->camera.num_autofocus, 1u);
    EXPECT_TRUE(dev->camera.autofocus.is_focused);
    // Drops the report of task 12. Without this the next check would find two reports and fail.
    mtpdevice_clear_changes(*dev);

    ASSERT_TRUE(mtpdevice_powerzoom_position(*dev, 40, 13));
    mtpdevice_powerzoom_done(*dev, false);
    EXPECT_TRUE(reported(13, false));
    // The target goes back to -1 on a failed move too, so 40 does not linger as a target.
    EXPECT_EQ(dev->camera.powerzoom.target, -1);
    EXPECT_TRUE(log.saw("SN42] powerzoom finished"));
    mtpdevice_clear_changes(*dev);

    ASSERT_TRUE(mtpdevice_enable_video(*dev, true, 14));
    mtpdevice_video_done(*dev, true, true);
    EXPECT_TRUE(reported(14, true));
    EXPECT_TRUE(dev->camera.video.is_enabled);
    mtpdevice_clear_changes(*dev);
    // Switching off without a task (a close, a stop): nothing to report.
    EXPECT_TRUE(mtpdevice_enable_video(*dev, false, 0));
    // Switching off takes effect at once, without a call of mtpdevice_video_done. Task id 0 stands
    // for no task, so the list of reports stays empty.
    EXPECT_FALSE(dev->camera.video.is_enabled);
    EXPECT_TRUE(results().empty());
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
}

TEST_F(Task, IdentificationReportsMissingMandatoryHooksAndKeepsTheConnection)
{
    ready();
    // Replaces the set-up function of the Standard protocol by one that takes two hooks away. The
    // query below runs it on a device that is already connected.
    mtpdevice_set_protocol_setup(MTPPROTOCOL_Standard, [](mtpdevice_t& d) {
        d.hooks.compute_str = nullptr;
        d.hooks.record_zero_read = nullptr;
    });
    log.clear();
    EXPECT_TRUE(mtpdevice_query_device_info(*dev));
    EXPECT_TRUE(log.saw("obj.hooks.compute_str != nullptr"));
    EXPECT_TRUE(log.saw("obj.hooks.record_zero_read != nullptr"));
    // The third hook was left in place and must not be named: the check speaks for each hook on
    // its own.
    EXPECT_FALSE(log.saw("obj.hooks.record_error != nullptr"));
    EXPECT_TRUE(dev->is_connected);
    // The list is built anew rather than added to; a second identification that appended would
    // make it longer than the supported properties.
    EXPECT_EQ(dev->properties.size(), array_size(dev->deviceinfo.supported_properties));
}

}  // namespace
