// The Sony Alpha hooks against the scripted Sony camera: the handshake and the slots it selects, connect
// and disconnect, captures by half and full press ended by each way the camera reports the photo (or
// failed after 4 s without one), the trigger latch holding the full press, the shutter button, the
// power-zoom seek, autofocus, power and error accounting.
#include "support/sony_fixture.h"
#include "support/test_latch.h"

#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"

#include <mutex>
#include <thread>

using namespace qxtest;

namespace {

using Presses = std::vector<std::pair<uint16_t, uint16_t>>;
// A recorded press is a pair of control code and value: for these two controls, 2 presses and 1
// lets go, so a shot that is held and then ended reads HALF 2, FULL 2, FULL 1, HALF 1.
constexpr uint16_t HALF = 0xD2C1, FULL = 0xD2C2;
constexpr uint16_t PROP_FocusMode = 0x500A, PROP_FocusResult = 0xD213, PROP_PendingTransfers = 0xD215,
                   PROP_BatteryLevel = 0xD218, PROP_ZoomScale = 0xD25C, PROP_ZoomInfo = 0xD25D;

// Fixture for the capture, focus and zoom tests. ready() gives a test its connected device, and
// last_task() tells how the latest task ended, which the tests read after polling until the
// pending flag drops.
class SonyCapture : public SonyTest {
protected:
    // A camera with the properties the capture, autofocus and zoom paths read, connected.
    bool ready(uint16_t version = 200, const char* model = "ILCE-7M3")
    {
        // The properties go onto the scripted camera before setup and connect, so the handshake
        // already finds them. The starting values matter to the tests: 10 from PROP_ZoomInfo
        // becomes the power-zoom position, and the seek test counts its pulses from there.
        SonyCamera& s = make_camera(version);
        s.add_property(PROP_PendingTransfers, MTPDATATYPE_UINT16, {}, 0, false);
        s.add_property(PROP_FocusResult, MTPDATATYPE_UINT16, {}, 0, false);
        s.add_property(PROP_FocusMode, MTPDATATYPE_UINT16, {2, 0x8004}, 2);
        s.add_property(PROP_ZoomInfo, MTPDATATYPE_UINT32, {}, 10, false);
        // Starts at 1000 with 2000 also on offer, so that a test can see connect write the larger
        // value.
        s.add_property(PROP_ZoomScale, MTPDATATYPE_UINT32, {1000, 2000}, 1000);
        s.add_property(PROP_BatteryLevel, MTPDATATYPE_UINT16, {}, 80, false);
        if (!setup(model))
            return false;
        dev->camera.capture.is_supported = true;
        dev->camera.autofocus.is_supported = true;
        dev->camera.powerzoom.is_supported = true;
        return dev->hooks.connect(*dev);
    }
    // The result of the last completed task; -1 none.
    int last_task() const
    {
        // The empty list is answered first because n is unsigned and n - 1 would wrap round to a
        // huge index.
        const uint64_t n = array_size(dev->completed_tasks);
        return n == 0 ? -1 : int(array_get(dev->completed_tasks, n - 1)->ok);
    }
};

TEST_F(SonyCapture, HandshakeExtendsTheCodesAndSelectsTheSlots)
{
    ASSERT_TRUE(ready());
    EXPECT_EQ(sony->pc_mode_phases, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_EQ(camera->count(0x9202), 1);
    EXPECT_TRUE(log.saw("SN42] Sony protocol version: 200"));
    const mtphooks_t& h = dev->hooks;
    EXPECT_EQ(h.capture, mtpsony_capture);
    EXPECT_EQ(h.autofocus, mtpsony_autofocus);
    EXPECT_EQ(h.read_devicepropvalue, mtpsony_read_devicepropvalue);
    EXPECT_EQ(h.write_devicepropvalue, mtpsony_write_devicepropvalue);
    EXPECT_EQ(h.update_power, mtpsony_update_power);
    EXPECT_EQ(h.enable_liveview, mtpsony_enable_liveview);
    EXPECT_EQ(h.enable_liveview_zoom, nullptr);  // LiveviewZoom not offered
    // The fixture offered 1000 and 2000 and started at 1000, so 2000 here proves that connecting
    // wrote the property.
    EXPECT_EQ(camera->property(PROP_ZoomScale)->current_value.u32, 2000u);
    EXPECT_EQ(dev->camera.powerzoom.position, 10);
    EXPECT_EQ(dev->camera.liveview.sensor_width, 6000u);

    // An orderly disconnect lets go of both controls; the next connect repeats the handshake, whose
    // refusals by a camera already in remote mode are not counted.
    sony->device_commands.clear();
    dev->hooks.disconnect(*dev);
    // The full press is let go before the half press, the reverse of the order in which they are
    // pressed. The list was cleared just before, so it holds what the disconnect sent and nothing
    // from the handshake.
    EXPECT_EQ(presses(), (Presses{{FULL, 1}, {HALF, 1}, {0xD2C5, 2}}));
    sony->pc_mode_answer = MTPRESPONSE_GeneralError;
    ASSERT_TRUE(dev->hooks.connect(*dev));
    // The phases are not cleared between the two connects, so the second handshake appends its 1,
    // 2, 3 to the first.
    EXPECT_EQ(sony->pc_mode_phases, (std::vector<uint32_t>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(dev->num_errors, 0);
    EXPECT_EQ(dev->num_fatal_errors, 0);
}

TEST_F(SonyCapture, WithoutDeviceCommandsOrLiveViewModels)
{
    struct Case {
        const char* model;
        bool commands;
        bool liveview;
    };
    for (const Case c : {Case{"ILCE-7M3", false, true}, Case{"ILCE-6000", true, false}}) {
        SCOPED_TRACE(c.model);
        // GoogleTest runs SetUp and TearDown once around the whole test body. Calling them by hand
        // gives each row a new camera and device, so no state or error count leaks from the row
        // before.
        TearDown();
        SetUp();
        SonyCamera& s = make_camera();
        // The operation has to go before setup and connect, since the handshake chooses the hooks
        // by what the camera lists. The code must be in the list, because erase needs an iterator
        // to an existing element.
        if (!c.commands)
            s.ex_operations.erase(std::find(s.ex_operations.begin(), s.ex_operations.end(), 0x9207));
        ASSERT_TRUE(setup(c.model));
        // Without device commands the capture hook falls back to the generic one, while autofocus
        // and power zoom have no fallback and stay null.
        EXPECT_EQ(dev->hooks.capture, c.commands ? mtpsony_capture : mtpgeneric_capture);
        EXPECT_EQ(dev->hooks.autofocus != nullptr, c.commands);
        EXPECT_EQ(dev->hooks.powerzoom_position != nullptr, c.commands);
        EXPECT_EQ(dev->hooks.download_liveview != nullptr, c.liveview);
        if (!c.commands) {
            // The button is marked as supported so that a cleared flag cannot be the reason for
            // the refusal; the missing device command has to be.
            dev->camera.shutterbutton.is_supported = true;
            EXPECT_FALSE(mtpsony_set_shutter_button(*dev, CAMERASHUTTERBUTTONSTATE_Half));
            EXPECT_EQ(camera->count(0x9207), 0);
        }
    }
}

TEST_F(SonyCapture, CaptureEndsWhenThePhotoIsReported)
{
    // delivery sets how the scripted camera reports the photo and storage where the device expects
    // it. ok is the expected task result, which is not the same as an object having arrived: the
    // CaptureComplete row lists one object and still fails.
    struct Case {
        const char* name;
        SonyCamera::Delivery delivery;
        StorageTarget storage;
        bool lists_capture_complete;
        bool ok;
    };
    const Case cases[] = {
        {"pending transfers", SonyCamera::Delivery::Memory, STORAGETARGET_Disk, false, true},
        {"ObjectAdded", SonyCamera::Delivery::CardEvent, STORAGETARGET_Card, false, true},
        // CaptureComplete ends it with the photo flag as the transfers left it: none was pending.
        {"ObjectAdded, then CaptureComplete", SonyCamera::Delivery::CardEvent, STORAGETARGET_Card, true, false},
        {"RequestObjectTransfer on the card", SonyCamera::Delivery::CardRequest, STORAGETARGET_Card, false, true},
        {"no photo", SonyCamera::Delivery::Nothing, STORAGETARGET_Disk, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(ready());
        if (c.lists_capture_complete)
            array_push(dev->deviceinfo.supported_events, uint16_t(0x400D));
        sony->delivery = c.delivery;
        dev->storage_target = c.storage;
        // Drops the commands sent while connecting, so the lists compared below start with the
        // half press of this capture.
        sony->device_commands.clear();
        ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 5));
        // The capture call returns with both controls still held and capture_state at 2. Letting
        // go is left to the polls that find the end of the capture.
        EXPECT_EQ(presses(), (Presses{{HALF, 2}, {FULL, 2}}));
        EXPECT_EQ(dev->sony.capture_state, 2);
        // The limit of four polls keeps a capture that never ends from hanging the test; the rows
        // without an end yet leave the loop still pending.
        for (int i = 0; i < 4 && dev->camera.capture.is_pending; ++i)
            poll();
        if (c.lists_capture_complete) {
            // ObjectAdded alone does not end it on a camera that reports CaptureComplete.
            EXPECT_TRUE(dev->camera.capture.is_pending);
            camera->push_event(0x400D, 0);
            poll(2);
        }
        if (!c.ok && !c.lists_capture_complete) {
            EXPECT_TRUE(dev->camera.capture.is_pending);
            // One millisecond past the 4 s limit. Moving the clock changes nothing by itself: the
            // poll after it notices the timeout and fails the task.
            advance_ms(4001);
            poll();
        }
        EXPECT_FALSE(dev->camera.capture.is_pending);
        EXPECT_EQ(last_task(), int(c.ok));
        EXPECT_EQ(dev->sony.capture_state, 0);
        // The list was not cleared after the capture began, so it shows the whole sequence. Both
        // controls are let go on failure and timeout too, full press first.
        EXPECT_EQ(presses(), (Presses{{HALF, 2}, {FULL, 2}, {FULL, 1}, {HALF, 1}}));
        EXPECT_EQ(dev->camera.num_photos_taken, c.ok ? 1u : 0u);
        // The two deliveries that put an object in the list are Memory and CardEvent. CardRequest
        // counts a photo but lists no object, so this number and num_photos_taken can differ.
        EXPECT_EQ(dev->objects_list.size(), c.delivery == SonyCamera::Delivery::Memory ||
                                                    c.delivery == SonyCamera::Delivery::CardEvent
                                                ? 1u
                                                : 0u);
        for (mtpobject_t* object : dev->objects_list)  // released on the camera, as after a download
            if (object->in_memory)
                mtpdevice_acknowledge_object(*dev, *object, false);
    }
}

TEST_F(SonyCapture, TriggerLatchHoldsTheFullPress)
{
    struct Case {
        const char* name;
        bool released;
    };
    for (const Case c : {Case{"released", true}, Case{"cancelled", false}, Case{"aborted", false}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(ready());
        TestLatch latch;
        // The callback blocks the worker until the test decides and hands that decision back to
        // the camera. It holds latch by reference, so the worker must be joined before this pass
        // of the loop ends.
        camera->latch_wait = [&latch](int32_t, bool) { return latch.wait(); };
        sony->device_commands.clear();
        bool fired = false;
        // The latched capture blocks until the decision, so it needs a thread of its own. fired is
        // written there without a lock and may be read here only after join().
        std::thread worker([&] {
            fired = mtpdevice_capture_latched(*dev, 7);
            qx::MtpContext(false).close();  // as every thread that speaks PTP does before it ends
        });
        // Without this wait the check below could run before the worker has sent its half press.
        ASSERT_TRUE(latch.until_waiting());
        {
            // The worker waits inside the latch: only the half press has gone out.
            std::lock_guard<std::mutex> guard(latch.lock);
            EXPECT_EQ(presses(), (Presses{{HALF, 2}}));
        }
        latch.decide(c.released);
        worker.join();
        EXPECT_EQ(fired, c.released);
        if (c.released) {
            EXPECT_EQ(presses(), (Presses{{HALF, 2}, {FULL, 2}}));
            // The 7 passed to mtpdevice_capture_latched travels with the last command sent, the
            // full press, which is the one the latch holds back.
            EXPECT_EQ(camera->commands().back().latch, 7);
            EXPECT_TRUE(dev->camera.capture.is_pending);
        } else {
            // A refused latch means that the full press never went out, so the half press alone is
            // undone and no capture is left pending.
            EXPECT_EQ(presses(), (Presses{{HALF, 2}, {HALF, 1}}));
            EXPECT_FALSE(dev->camera.capture.is_pending);
            EXPECT_EQ(dev->sony.capture_state, 0);
        }
    }
}

TEST_F(SonyCapture, ShutterButtonTransitions)
{
    ASSERT_TRUE(ready());
    dev->camera.shutterbutton.is_supported = true;
    constexpr auto Off = CAMERASHUTTERBUTTONSTATE_Off, Half = CAMERASHUTTERBUTTONSTATE_Half,
                   Full = CAMERASHUTTERBUTTONSTATE_Full;
    struct Case {
        CameraShutterButtonState from, to;
        Presses presses;
    };
    // Going up presses HALF before FULL and going down lets go of FULL before HALF. Off to Full
    // therefore takes two commands, Half to Full just the missing one, and staying at Half none.
    const Case cases[] = {
        {Off, Half, {{HALF, 2}}},  {Off, Full, {{HALF, 2}, {FULL, 2}}}, {Half, Off, {{HALF, 1}}},
        {Half, Full, {{FULL, 2}}}, {Full, Half, {{FULL, 1}}},           {Full, Off, {{FULL, 1}, {HALF, 1}}},
        {Half, Half, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.from) * 10 + int(c.to));
        // Setting the state directly starts each row from its own position, whatever the row
        // before left behind.
        dev->camera.shutterbutton.state = c.from;
        sony->device_commands.clear();
        EXPECT_TRUE(mtpsony_set_shutter_button(*dev, c.to));
        EXPECT_EQ(presses(), c.presses);
        EXPECT_EQ(dev->camera.shutterbutton.state, c.to);
    }
    // A refused half press sends nothing further and keeps the button where it was.
    dev->camera.shutterbutton.state = Off;
    sony->device_commands.clear();
    camera->clear_commands();
    camera->inject(PtpFault::Busy);
    EXPECT_FALSE(mtpsony_set_shutter_button(*dev, Full));
    // The camera counts the request although it refused it, while presses() stays empty because
    // the command was not carried out. A count of 1 shows that the full press was not tried after
    // the refusal.
    EXPECT_EQ(camera->count(0x9207), 1);
    EXPECT_TRUE(presses().empty());
    EXPECT_EQ(dev->camera.shutterbutton.state, Off);
}

TEST_F(SonyCapture, PowerZoomSeeksByPulses)
{
    ASSERT_TRUE(ready());
    ASSERT_TRUE(mtpdevice_powerzoom_position(*dev, 40, 9));
    // The seek advances from poll to poll, and the bound ends the loop if it never arrives.
    for (int i = 0; i < 10 && dev->camera.powerzoom.is_pending; ++i)
        poll();
    EXPECT_FALSE(dev->camera.powerzoom.is_pending);
    EXPECT_EQ(last_task(), 1);
    // 10 -> 18 -> 26 -> 34 -> 42, each pulse shorter as the distance shrinks.
    EXPECT_EQ(s_sleeps, (std::vector<int64_t>{100, 100, 50, 25}));
    EXPECT_EQ(dev->camera.powerzoom.position, 42);
    EXPECT_EQ(presses().front(), (std::pair<uint16_t, uint16_t>{0xD2DD, 0x01}));
    EXPECT_EQ(presses()[1], (std::pair<uint16_t, uint16_t>{0xD2DD, 0x00}));

    // A lens that does not move is pulsed again only after the 2 s wait.
    s_sleeps.clear();
    // The position stays at 42 however often the lens is pulsed, so the seek to 20 cannot make
    // progress. The three polls that follow yield one pulse, and the next comes once the clock has
    // passed the wait.
    sony->zoom_units_per_pulse = 0;
    ASSERT_TRUE(mtpdevice_powerzoom_position(*dev, 20, 10));
    poll(3);
    EXPECT_EQ(s_sleeps.size(), 1u);
    advance_ms(2001);
    poll();
    EXPECT_EQ(s_sleeps.size(), 2u);
    ASSERT_TRUE(mtpdevice_stop_powerzoom(*dev));
    EXPECT_FALSE(dev->camera.powerzoom.is_pending);

    // Overshooting back and forth: the sixth change of direction cancels the seek as failed.
    s_sleeps.clear();
    // From 42 to 48 the distance is 6, but a pulse moves 12, so the position swings 54, 42, 54,
    // 42, 54. Those are five pulses; the sixth turn gives up before pulsing again, hence five
    // sleeps and a log line naming 6.
    sony->zoom_units_per_pulse = 12;
    ASSERT_TRUE(mtpdevice_powerzoom_position(*dev, 48, 11));
    for (int i = 0; i < 10 && dev->camera.powerzoom.is_pending; ++i)
        poll();
    EXPECT_FALSE(dev->camera.powerzoom.is_pending);
    EXPECT_EQ(last_task(), 0);
    EXPECT_EQ(s_sleeps.size(), 5u);
    EXPECT_TRUE(log.saw("SN42] Sony powerzoom cancelled after 6 loops"));
}

TEST_F(SonyCapture, AutofocusEndsByResultOrAfterFourSeconds)
{
    // focus_mode is what the camera is set to and result what it reports after the half press.
    // started is the expected answer of the call itself, focused the result of the finished task.
    struct Case {
        const char* name;
        int64_t focus_mode, result;
        bool started, focused;
    };
    const Case cases[] = {
        {"focused", 2, 2, true, true},
        {"focused, tracking", 2, 6, true, true},
        {"failed", 2, 3, true, false},
        {"no answer", 2, 0, true, false},
        {"manual focus", 1, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(ready());
        camera->set_current(PROP_FocusMode, c.focus_mode);
        // set_current changes the camera alone. The device goes by the values it last read, so
        // without this read it would still see the focus mode from the connect.
        mtpsony_read_all_properties(*dev);
        sony->focus_result = c.result;
        sony->device_commands.clear();
        // In the manual focus row the call is refused before any press, even though the camera
        // would have reported success with 2.
        ASSERT_EQ(mtpdevice_autofocus(*dev, 3), c.started);
        if (!c.started) {
            EXPECT_TRUE(presses().empty());
            continue;
        }
        poll();
        // A result of 0 is no answer yet, so the task stays pending after a poll and ends as
        // failed only past the 4 s limit.
        if (c.result == 0) {
            EXPECT_TRUE(dev->camera.autofocus.is_pending);
            advance_ms(4001);
            poll();
        }
        EXPECT_FALSE(dev->camera.autofocus.is_pending);
        EXPECT_EQ(last_task(), int(c.focused));
        // The half press is let go however the focusing ended, including after the timeout.
        EXPECT_EQ(presses(), (Presses{{HALF, 2}, {HALF, 1}}));
    }
}

TEST_F(SonyCapture, PowerAndErrorAccounting)
{
    ASSERT_TRUE(ready());
    struct Case {
        int64_t level;
        PowerSource source;
        int32_t shown;
    };
    // A plain level of 80 means battery power and is shown unchanged; 0x1FF, which is 511, means
    // mains power and is shown as 255.
    for (const Case c : {Case{80, POWERSOURCE_Battery, 80}, Case{0x1FF, POWERSOURCE_AC, 255}}) {
        SCOPED_TRACE(c.level);
        camera->set_current(PROP_BatteryLevel, c.level);
        mtpsony_read_all_properties(*dev);
        mtpsony_update_power(*dev);
        EXPECT_EQ(dev->camera.powersource, c.source);
        EXPECT_EQ(dev->camera.battery_level, c.shown);
    }
    // Zero-length ObjectInfo reads of the capture handle are expected; other zero reads count.
    EXPECT_FALSE(mtpsony_record_zero_read(*dev, 0x1008));
    EXPECT_TRUE(mtpsony_record_zero_read(*dev, 0x1009));
    // Two zero reads were recorded but one was counted, which confirms that the one on 0x1008 was
    // left out.
    EXPECT_EQ(dev->num_zero_reads, 1);
    // A general error on a device command counts as fatal, unlike the same answer to the handshake
    // of a camera already in remote mode.
    EXPECT_TRUE(mtpsony_record_error(*dev, 0x9207, MTPRESPONSE_GeneralError));
    EXPECT_EQ(dev->num_fatal_errors, 1);
}

}  // namespace
