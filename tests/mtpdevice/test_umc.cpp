// Sony UMC cameras against the scripted UMC camera: the SDIO handshake with its configurable key and
// its retried extended DeviceInfo, the reconnect, MF and AF captures finished by the poll, autofocus,
// the trigger latch holding the full press, continuous focus, zoom seeks, movies and exposure steps.
#include "support/sony_fixture.h"
#include "support/test_latch.h"

#include "ptpresponder_umc.h"
#include "qx/core/config.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpspec_model.h"
#include "qx/mtp/mtpumc.h"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace qxtest;

namespace {

// Drives the UMC code through the device functions and checks which controls reach a scripted
// camera, in what order, and when a capture, a focus run or a zoom seek ends. ready() runs the
// handshake and connect and then empties the control log, so a test sees only what it causes
// itself. Time moves by advance_ms and camera state arrives through poll(), so a timeout shows
// only at the next poll after it has passed. Controls lists pairs of code and data: 2 holds a
// control down and 1 lets it go, while exposure steps carry a signed byte.
enum : uint16_t {
    S1 = 0xD61D,
    S2 = 0xD617,
    NEAR = 0xD6A3,
    FAR = 0xD6A4,
    TELE = 0xD63C,
    MOVIE = 0xD60F,
    PROP_FNumber = 0xD6C5,
    PROP_ExposureMode = 0xD6CC,
};
using Controls = std::vector<std::pair<uint16_t, uint16_t>>;

class Umc : public SonyTest {
protected:
    void SetUp() override
    {
        // The base fixture creates the camera on which the UMC responder is built, so it has to
        // come first.
        SonyTest::SetUp();
        umc.emplace(*camera);
        umc->add_property(PROP_FNumber, MTPDATATYPE_UINT16, {280}, 280);
        umc->add_property(PROP_ExposureMode, MTPDATATYPE_UINT16, {1, 2, 3}, 1);
    }
    void TearDown() override
    {
        for (mtpobject_t* object : dev->objects_list)  // released on the camera, as after a download
            if (object->in_memory)
                mtpdevice_acknowledge_object(*dev, *object, false);
        // The key is kept in the configuration and not in the fixture, so it would carry over into
        // the next test or table row.
        set_key_config(nullptr);
        // Released before the base fixture, because it was built on that fixture's camera.
        umc.reset();
        SonyTest::TearDown();
    }
    // Identification as a UMC-R10C: reads the DeviceInfo, runs the UMC set-up (handshake, bindings) and
    // builds the property table from the extended lists.
    bool setup()
    {
        qx::MtpContext context;
        uint64_t pos = 0;
        if (!mtpdevice_read(*dev, context.buffer(), 0x1001, mtpparams_t{}) ||
            !mtpdeviceinfo_read(dev->deviceinfo, context.buffer(), pos))
            return false;
        const string_t name = string_make("UMC-R10C");
        dev->vendor = MTPVENDOR_Sony;
        dev->model = mtpspec_identify_model_str(&name, MTPVENDOR_Sony);
        // Set before the loop below, because each property record is given its code together with
        // the device's protocol.
        dev->protocol = MTPPROTOCOL_SonyUMC;
        mtpumc_setup(*dev);
        // This has to run after mtpumc_setup, whose handshake adds the extended codes to
        // supported_properties. The table takes ownership of each record, and emplace leaves an
        // existing record in place if a code is listed twice.
        for (uint64_t i = 0; i < array_size(dev->deviceinfo.supported_properties); ++i) {
            const uint16_t code = *array_get(dev->deviceinfo.supported_properties, i);
            auto record = std::make_unique<mtppropertyinfo_t>();
            mtppropertyinfo_init(*record);
            mtppropertyinfo_set_code(*record, dev->protocol, code);
            dev->properties.emplace(code, std::move(record));
        }
        dev->sensor_width = 4000;
        dev->sensor_height = 3000;
        dev->is_connected = true;
        dev->camera.status = CAMERASTATUS_Ready;
        // A device without a set-up hook counts as ready. This function also returns true after a
        // refused handshake, so tests must look at the phases or the hooks to tell the difference.
        return !dev->hooks.setup || dev->hooks.setup(*dev);
    }
    bool ready()
    {
        if (!setup() || !dev->hooks.connect(*dev))
            return false;
        // Support is switched on directly, so the calls under test do not depend on how it would
        // be detected.
        dev->camera.capture.is_supported = true;
        dev->camera.autofocus.is_supported = true;
        dev->camera.powerzoom.is_supported = true;
        dev->camera.video.is_supported = true;
        umc->controls.clear();
        return true;
    }
    // null restores the built-in key.
    static void set_key_config(const char* text)
    {
        qx::Config config;
        config.open("qxcamera.umc_sdio_key", "");
        config.setValue(text ? text : "");
    }
    // The result of the newest finished task: 1 for success, 0 for failure, -1 if none has
    // finished yet.
    int last_task() const
    {
        const uint64_t n = array_size(dev->completed_tasks);
        return n == 0 ? -1 : int(array_get(dev->completed_tasks, n - 1)->ok);
    }
    std::vector<uint32_t> phases() const
    {
        std::vector<uint32_t> out;
        for (const UmcCamera::Connect& c : umc->connects)
            out.push_back(c.phase);
        return out;
    }

    std::optional<UmcCamera> umc;
};

TEST_F(Umc, HandshakeCarriesTheConfiguredKey)
{
    struct Case {
        const char* config;
        uint16_t key;
        bool warned;
    };
    // Hexadecimal and decimal are both accepted: 4660 is 0x1234. Text that is no number, 70000
    // (above the 16-bit limit of 65535) and -1 all fall back to the built-in key with a warning.
    // An unset key falls back silently.
    const Case cases[] = {
        {nullptr, MTPUMC_SDIO_KEY, false}, {"0x1234", 0x1234, false}, {"4660", 4660, false},
        {"junk", MTPUMC_SDIO_KEY, true},   {"70000", MTPUMC_SDIO_KEY, true}, {"-1", MTPUMC_SDIO_KEY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config ? c.config : "unset");
        TearDown();
        SetUp();
        // This must follow SetUp, since TearDown resets the key, and precede setup(), whose
        // handshake uses it. The camera is then told to expect the same key, or it would refuse.
        set_key_config(c.config);
        umc->key = c.key;
        ASSERT_TRUE(setup());
        EXPECT_EQ(phases(), (std::vector<uint32_t>{1, 2, 3}));
        for (const UmcCamera::Connect& connect : umc->connects) {
            EXPECT_EQ(connect.key1, c.key);
            EXPECT_EQ(connect.key2, c.key);
        }
        EXPECT_EQ(log.saw("invalid UMC SDIO key"), c.warned);
        EXPECT_EQ(dev->hooks.capture, mtpumc_capture);
    }

    // A camera that refuses the key: the handshake stops at phase 1 and the camera keeps the generic
    // hooks.
    TearDown();
    SetUp();
    umc->key = 0x0BAD;
    // The refusal does not fail the set-up itself, only the phases and the hooks reveal it.
    ASSERT_TRUE(setup());
    EXPECT_EQ(phases(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(dev->hooks.capture, mtpgeneric_capture);
}

TEST_F(Umc, ExtendedDeviceInfoIsRetriedForFiveSeconds)
{
    struct Case {
        int failures;
        int calls;
        std::vector<uint32_t> phases;
    };
    // Five seconds in steps of 500 ms make 10 waits and so 11 calls. Three failures need 4 calls
    // and 3 waits. With 1000 failures the information never arrives, and phase 3 is not sent.
    for (const Case& c : {Case{3, 4, {1, 2, 3}}, Case{1000, 11, {1, 2}}}) {
        SCOPED_TRACE(c.failures);
        TearDown();
        SetUp();
        umc->ext_info_failures = c.failures;
        ASSERT_TRUE(setup());
        EXPECT_EQ(umc->ext_info_calls, c.calls);
        // One wait fewer than calls: no time is spent after the last attempt, whether it succeeded
        // or not.
        EXPECT_EQ(s_sleeps, std::vector<int64_t>(size_t(c.calls - 1), 500));
        EXPECT_EQ(phases(), c.phases);
        // Without the extended lists the control operations are unknown: the generic hooks stay.
        EXPECT_EQ(dev->hooks.poll == mtpumc_poll, c.phases.size() == 3);
    }
}

TEST_F(Umc, ReconnectAfterDisconnectRepeatsTheHandshake)
{
    ASSERT_TRUE(ready());
    umc->connects.clear();
    ASSERT_TRUE(dev->hooks.connect(*dev));
    EXPECT_TRUE(phases().empty());  // the set-up's handshake holds

    dev->hooks.disconnect(*dev);
    // Disconnecting writes the operating mode back to the camera; the value is read on the
    // camera's side.
    EXPECT_EQ(mtpvalue_as_u32(camera->property(UmcCamera::OPERATING_MODE)->current_value), 2u);
    EXPECT_TRUE(log.saw("UMC operatong mode set to: 2"));
    ASSERT_TRUE(dev->hooks.connect(*dev));
    // The list was still empty before this connect, so all three phases belong to it.
    EXPECT_EQ(phases(), (std::vector<uint32_t>{1, 2, 3}));

    // A camera refusing the repeated handshake fails the connect.
    dev->hooks.disconnect(*dev);
    umc->key = 0x0BAD;
    // Unlike the first set-up, which carries on with the generic hooks, a refused repeat is
    // reported as a failure.
    EXPECT_FALSE(dev->hooks.connect(*dev));
}

TEST_F(Umc, ManualFocusCaptureTapsTheFullPress)
{
    ASSERT_TRUE(ready());
    camera->set_current(UmcCamera::FOCUS_MODE, 1);
    // The device knows the focus mode only from the poll, so without this it would not yet act on
    // manual focus.
    poll();
    EXPECT_FALSE(mtpdevice_autofocus(*dev, 4));  // nothing to focus in manual focus
    EXPECT_TRUE(umc->controls.empty());

    ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 5));
    // Press and release both go out within the capture call, as there is no focus to wait for.
    EXPECT_EQ(umc->controls, (Controls{{S2, 2}, {S2, 1}}));
    poll();  // the photo is reported
    EXPECT_TRUE(dev->camera.capture.is_pending);
    ASSERT_EQ(dev->objects_list.size(), 1u);
    poll();  // ...and the report returns to 0
    EXPECT_FALSE(dev->camera.capture.is_pending);
    EXPECT_EQ(last_task(), 1);

    // Without a photo the capture fails once 4 s have passed.
    umc->takes_photo = false;
    ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 6));
    // 3999 ms is still inside the limit, and 2 ms more makes 4001, just past it.
    advance_ms(3999);
    poll();
    EXPECT_TRUE(dev->camera.capture.is_pending);
    advance_ms(2);
    poll();
    EXPECT_FALSE(dev->camera.capture.is_pending);
    EXPECT_EQ(last_task(), 0);
}

TEST_F(Umc, AutofocusCaptureHoldsBothPressesUntilThePhoto)
{
    struct Case {
        bool photo;
        int64_t wait_ms;
        int ok;
    };
    // 1000 ms lies well inside the 4 s limit, so that row ends by the photo. 4001 ms lies just
    // beyond it, so the other ends by the timeout.
    for (const Case c : {Case{true, 1000, 1}, Case{false, 4001, 0}}) {
        SCOPED_TRACE(c.photo);
        TearDown();
        SetUp();
        ASSERT_TRUE(ready());
        umc->takes_photo = c.photo;
        ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 5));
        EXPECT_EQ(umc->controls, (Controls{{S1, 2}, {S2, 2}}));
        EXPECT_EQ(dev->umc.af_sequence, 1u);
        advance_ms(c.wait_ms);
        poll();
        if (c.photo) {
            // Reported, not yet back to 0: both presses stay down.
            EXPECT_EQ(umc->controls.size(), 2u);
            EXPECT_TRUE(dev->camera.capture.is_pending);
            poll();
        }
        // The presses are let go in reverse order, and on a timeout as well, so a failed capture
        // leaves nothing held down.
        EXPECT_EQ(umc->controls, (Controls{{S1, 2}, {S2, 2}, {S2, 1}, {S1, 1}}));
        EXPECT_FALSE(dev->camera.capture.is_pending);
        EXPECT_EQ(last_task(), c.ok);
        EXPECT_EQ(dev->umc.af_sequence, 0u);
    }
}

TEST_F(Umc, AutofocusEndsByTheFocusIndicator)
{
    struct Case {
        int64_t indicator;
        int64_t wait_ms;
        bool focused;
    };
    // Indicators 2 and 6 end the run as focused and 3 ends it as failed. 1 decides nothing, so
    // that run goes on until the time limit.
    for (const Case c : {Case{2, 0, true}, Case{6, 0, true}, Case{3, 0, false}, Case{1, 4001, false}}) {
        SCOPED_TRACE(c.indicator);
        TearDown();
        SetUp();
        ASSERT_TRUE(ready());
        umc->focus_result = c.indicator;
        ASSERT_TRUE(mtpdevice_autofocus(*dev, 9));
        if (c.wait_ms) {
            poll();
            EXPECT_TRUE(dev->camera.autofocus.is_pending);
            advance_ms(c.wait_ms);
        }
        poll();
        EXPECT_FALSE(dev->camera.autofocus.is_pending);
        EXPECT_EQ(dev->camera.autofocus.is_focused, c.focused);
        // The press is let go in every case, whether focus was found, missed or timed out.
        EXPECT_EQ(umc->controls, (Controls{{S1, 2}, {S1, 1}}));
    }
}

TEST_F(Umc, TriggerLatchHoldsTheFullPress)
{
    struct Case {
        const char* name;
        bool manual;
        bool released;
        Controls before, after;
    };
    // A cancelled and an aborted latch reach the camera alike: nothing is sent and the answer is 0x0001.
    const Case cases[] = {
        {"MF released", true, true, {}, {{S2, 2}, {S2, 1}}},
        {"MF cancelled", true, false, {}, {}},
        {"AF released", false, true, {{S1, 2}}, {{S1, 2}, {S2, 2}}},
        {"AF cancelled", false, false, {{S1, 2}}, {{S1, 2}, {S1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(ready());
        camera->set_current(UmcCamera::FOCUS_MODE, c.manual ? 1 : 2);
        poll();
        TestLatch latch;
        // Runs on the worker's side and blocks there until decide() is called. The latch is
        // captured by reference, so the worker has to be joined before it goes out of scope.
        camera->latch_wait = [&latch](int32_t, bool) { return latch.wait(); };
        bool fired = false;
        std::thread worker([&] {
            fired = mtpdevice_capture_latched(*dev, 7);
            qx::MtpContext(false).close();  // as every thread that speaks PTP does before it ends
        });
        ASSERT_TRUE(latch.until_waiting());
        {
            // The worker thread is alive and is the one that causes entries in the control log, so
            // the log is read under the latch's lock.
            std::lock_guard<std::mutex> guard(latch.lock);
            EXPECT_EQ(umc->controls, c.before);
        }
        latch.decide(c.released);
        worker.join();
        // fired needs no lock: the worker writes it, and it is read only after join().
        EXPECT_EQ(fired, c.released);
        EXPECT_EQ(umc->controls, c.after);
        // A released capture stays pending until a poll finishes it, and in autofocus the sequence
        // stays at 1 because both presses are still down. A cancelled one has already let go of
        // the focus press and leaves nothing pending.
        EXPECT_EQ(dev->camera.capture.is_pending, c.released);
        EXPECT_EQ(dev->umc.af_sequence, c.released && !c.manual ? 1u : 0u);
    }
}

TEST_F(Umc, ContinuousFocusIsHeldAndRenewed)
{
    ASSERT_TRUE(ready());
    ASSERT_TRUE(mtpdevice_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Near2));
    advance_ms(100);
    ASSERT_TRUE(mtpdevice_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Near2));  // renews the 200 ms
    EXPECT_EQ(umc->controls, (Controls{{NEAR, 2}}));
    // The renewal at 100 ms moves the end from 200 to 300 ms. At 250 ms the control is therefore
    // still held, and at 301 ms the poll lets it go.
    advance_ms(150);
    poll();
    EXPECT_EQ(umc->controls, (Controls{{NEAR, 2}}));
    advance_ms(51);
    poll();
    EXPECT_EQ(umc->controls, (Controls{{NEAR, 2}, {NEAR, 1}}));
    EXPECT_EQ(dev->umc.focus_control, 0);

    // Another direction lets go of the held control first.
    umc->controls.clear();
    ASSERT_TRUE(mtpdevice_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Near2));
    ASSERT_TRUE(mtpdevice_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Far1));
    EXPECT_EQ(umc->controls, (Controls{{NEAR, 2}, {NEAR, 1}, {FAR, 2}}));
    // Far1 is let go after 50 ms already, where Near2 held for 200.
    advance_ms(50);
    poll();
    EXPECT_EQ(umc->controls.back(), (std::pair<uint16_t, uint16_t>{FAR, 1}));
}

TEST_F(Umc, ZoomSeekHoldsTheControlUntilNearTheTarget)
{
    struct Case {
        int32_t target;
        int64_t poll_interval;
        Controls at_once;
        std::vector<int64_t> sleeps;
        int polls;  // until the seek completes
    };
    // Every seek starts at 30. Target 45 is 15 away, which gives a press of 15 ms, less than the
    // poll interval of 1000, so it is pressed and released in one call. Target 80 is 50 away,
    // longer than an interval of 10, so the control stays down; at 70 the distance is still 10,
    // more than the tolerance of 5.
    const Case cases[] = {
        {32, 1000, {}, {}, 1},                          // within 5: stops at once
        {45, 1000, {{TELE, 2}, {TELE, 1}}, {15}, 1},    // shorter than a poll: a timed press
        {80, 10, {{TELE, 2}}, {}, 5},                   // held across polls: 40, 50, 60, 70, 80
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        TearDown();
        SetUp();
        // Set before ready(), so that the device already knows the starting position when the seek
        // computes its distance.
        umc->set_zoom_position(30);
        ASSERT_TRUE(ready());
        ASSERT_EQ(dev->camera.powerzoom.position, 30);
        dev->poll_interval = c.poll_interval;
        ASSERT_TRUE(mtpdevice_powerzoom_position(*dev, c.target, 11));
        EXPECT_EQ(umc->controls, c.at_once);
        EXPECT_EQ(s_sleeps, c.sleeps);
        for (int i = 0; i < c.polls; ++i) {
            // Checked before each poll, so the seek must end exactly at the last one and not
            // earlier.
            EXPECT_TRUE(dev->camera.powerzoom.is_pending);
            poll();
        }
        EXPECT_FALSE(dev->camera.powerzoom.is_pending);
        EXPECT_EQ(last_task(), 1);
        if (c.target == 80) {
            EXPECT_EQ(umc->controls, (Controls{{TELE, 2}, {TELE, 1}}));
            EXPECT_EQ(dev->camera.powerzoom.position, 80);
        }
    }
}

TEST_F(Umc, MoviesAndExposureSteps)
{
    ASSERT_TRUE(ready());
    ASSERT_TRUE(mtpdevice_enable_video(*dev, true, 3));
    EXPECT_EQ(umc->controls, (Controls{{MOVIE, 2}}));
    EXPECT_TRUE(dev->camera.video.is_enabled);
    poll();
    ASSERT_TRUE(mtpdevice_enable_video(*dev, false, 4));
    EXPECT_EQ(umc->controls.back(), (std::pair<uint16_t, uint16_t>{MOVIE, 1}));
    EXPECT_FALSE(dev->camera.video.is_enabled);

    // Single properties are written with their own operation; reads cost no traffic (the poll's
    // dataset keeps them current).
    ASSERT_TRUE(mtpdevice_write_property_index(*dev, PROP_ExposureMode, 2));
    EXPECT_EQ(camera->count(0x96FA), 1);
    // The argument 2 is an index into {1, 2, 3}, so the value that arrives is 3.
    EXPECT_EQ(mtpvalue_as_u32(camera->property(PROP_ExposureMode)->current_value), 3u);
    EXPECT_EQ(camera->count(0x1014) + camera->count(0x1015), 0);

    // Exposure values step through the camera's dial: one signed byte; zero steps send nothing.
    mtpcameraproperty_t& aperture = binding(CAMERAPROPERTYTYPE_Aperture);
    ASSERT_EQ(aperture.code, PROP_FNumber);
    ASSERT_EQ(aperture.increment, mtpumc_increment_by_control);
    EXPECT_EQ(binding(CAMERAPROPERTYTYPE_ProgramMode).code, PROP_ExposureMode);
    umc->controls.clear();
    // Counts all commands and not just controls, so zero steps are shown to cause no traffic at
    // all.
    const size_t before = camera->commands().size();
    ASSERT_TRUE(mtpumc_increment_by_control(*dev, aperture, 0));
    EXPECT_EQ(camera->commands().size(), before);
    ASSERT_TRUE(mtpumc_increment_by_control(*dev, aperture, -2));
    ASSERT_TRUE(mtpumc_increment_by_control(*dev, aperture, 500));
    // -2 as a signed byte is 0x100 - 2 = 0xFE. 500 does not fit and is limited to 127, or 0x7F, so
    // it cannot wrap round to another number of steps.
    EXPECT_EQ(umc->controls, (Controls{{PROP_FNumber, 0xFE}, {PROP_FNumber, 0x7F}}));
    // The control log stores data as 16 bits and cannot show how wide it was on the wire, so the
    // length of the last command is checked separately.
    EXPECT_EQ(camera->commands().back().data_out.size(), 1u);
}

}  // namespace
