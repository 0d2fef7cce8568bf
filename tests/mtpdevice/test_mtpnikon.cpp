// The Nikon protocol against the scripted Nikon camera: the session (application mode, recording
// media, SDRAM clean-up), captures into the camera's memory announced by the event list, the autofocus
// drive finished by the device-ready check, error answers, per-model set-up and the value texts.
#include "support/nikon_fixture.h"

#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpnikon.h"
#include "qx/mtp/mtpspec_model.h"

#include <optional>
#include <string>
#include <vector>

using namespace qxtest;

namespace {

// Drives the Nikon code through its hooks and through mtpnikon_check_ready, then judges it from
// three sides: the fields of dev, the property values and command counts kept by the scripted
// camera, and the log. setup() has to run before dev is used, while replies or properties that
// must exist from the start are installed on camera before it. Long operations are tested in two
// steps: a request marks something pending, and a later poll or ready check finishes it. Tests
// that loop over cases rebuild the fixture for each case so that no state carries over.
TEST_F(Nikon, ConnectTakesControlAndRoutesPhotosIntoMemory)
{
    ASSERT_TRUE(setup());
    EXPECT_STREQ(string_cstr(mtpspec_model_name(dev->model)), "Z 6 II");
    // Drops the traffic of setup(), so the counts below cover connect alone.
    camera->clear_commands();
    ASSERT_TRUE(dev->hooks.connect(*dev));
    EXPECT_EQ(camera->count(0x90C2), 1);  // ChangeCameraMode
    EXPECT_EQ(camera->property(0xD1F0)->current_value.u8, 1);
    EXPECT_TRUE(log.saw("SN42] Nikon device ApplicationMode: enabled"));
    EXPECT_EQ(camera->property(0xD10B)->current_value.u8, 1);  // recording media: camera memory
    EXPECT_EQ(camera->count(0x90C3), 1);                       // DeleteImagesInSdram(0)
    EXPECT_FALSE(dev->nikon.in_appmode);

    // Leaving application mode; a camera refusing that write with 0x2002 is not counted as broken.
    camera->on(0x1016, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return MTPRESPONSE_GeneralError; });
    dev->hooks.disconnect(*dev);
    EXPECT_EQ(dev->num_errors, 0);
    EXPECT_EQ(dev->num_fatal_errors, 0);
    EXPECT_TRUE(log.saw("SN42] failed to enable Nikon device ApplicationMode"));
}

TEST_F(Nikon, SdramCaptureArrivesThroughTheEventList)
{
    ASSERT_TRUE(setup());
    ASSERT_TRUE(dev->hooks.connect(*dev));
    // The same value that 0xD10B holds for camera memory. It is set by hand, which puts the
    // capture on the memory route without going through the storage binding.
    dev->nikon.storage_mode = 1;
    dev->camera.capture.is_supported = true;
    camera->clear_commands();
    ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 5));
    ASSERT_EQ(camera->count(0x90C0), 1);
    // The capture has to be the last command sent, with exactly one parameter; a further command
    // after it would fail here.
    EXPECT_EQ(camera->commands().back().params, (std::vector<uint32_t>{0xFFFFFFFF}));
    ASSERT_TRUE(dev->camera.capture.is_pending);

    // A stray interrupt event is dropped; the event list is what counts, and ObjectAdded is ignored
    // while photos go to memory.
    camera->push_event(0x4002, 77);
    // Placed at the front, so the ignored record comes before the rest of the list. Handle 77 must
    // never be looked up, which the single GetObjectInfo below confirms.
    nikon->events.insert(nikon->events.begin(), {0x4002, 77});
    dev->hooks.poll(*dev);
    mtpdevice_dispatch_events(*dev);
    EXPECT_FALSE(dev->camera.capture.is_pending);
    // Fatal on purpose, because the next lines index the first element.
    ASSERT_EQ(dev->objects_list.size(), 1u);
    EXPECT_TRUE(dev->objects_list[0]->in_memory);
    EXPECT_EQ(dev->objects_list[0]->info.handle, NikonCamera::SDRAM_HANDLE);
    EXPECT_EQ(camera->count(0x1008), 1);  // GetObjectInfo of the SDRAM object only
    EXPECT_EQ(nikon->device_ready_calls, 1);
}

TEST_F(Nikon, AutofocusEndsWhenTheCameraIsReady)
{
    struct Case {
        uint16_t result;
        bool focused;
    };
    for (const Case c : {Case{MTPRESPONSE_OK, true}, Case{0x2002, false}}) {
        // The framework calls SetUp only once per test, so the fixture is rebuilt by hand. Ending
        // the pass on SetUp leaves one live fixture for the framework's own final TearDown.
        TearDown();
        SetUp();
        ASSERT_TRUE(setup());
        ASSERT_TRUE(dev->hooks.autofocus != nullptr);
        nikon->af_result = c.result;
        dev->camera.autofocus.is_supported = true;
        ASSERT_TRUE(mtpdevice_autofocus(*dev, 9));
        EXPECT_EQ(camera->count(0x90C1), 1);
        // Two busy answers keep the autofocus pending; the third answer ends it.
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(mtpnikon_check_ready(*dev));
            EXPECT_TRUE(dev->camera.autofocus.is_pending);
        }
        // The return value is false both for a busy camera and for a failed focus. Only is_pending
        // tells them apart: still set after a busy answer, cleared after an error.
        EXPECT_EQ(mtpnikon_check_ready(*dev), c.focused);
        EXPECT_FALSE(dev->camera.autofocus.is_pending);
        EXPECT_EQ(dev->camera.autofocus.is_focused, c.focused);
    }
    EXPECT_TRUE(log.saw("SN42] Nikon device state: Device_Busy"));
}

TEST_F(Nikon, MovieWaitingForLiveViewStartsWhenReady)
{
    for (const uint16_t answer : {uint16_t(MTPRESPONSE_OK), uint16_t(0x2002)}) {
        TearDown();
        SetUp();
        // The handler belongs to the camera made by SetUp, so it is installed again in each pass.
        // It captures the answer by value.
        camera->on(0x920A, [answer](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return answer; });
        ASSERT_TRUE(setup());
        dev->camera.num_cards = 1;
        // Refreshes the storage binding with a card counted, since the movie has to switch the
        // destination to the card.
        ASSERT_TRUE(mtpcameraproperty_refresh(binding(CAMERAPROPERTYTYPE_Storage), *dev));
        // These two flags recreate by hand the state of a movie that asked for live view and is
        // waiting for it.
        dev->nikon.movie_started_liveview = true;
        dev->camera.video.is_pending = true;
        // True even when the movie start is refused: the result reports that the camera is ready,
        // not that recording began. A refusal shows in is_enabled and leaves the storage unlocked.
        EXPECT_TRUE(mtpnikon_check_ready(*dev));
        EXPECT_EQ(camera->count(0x920A), 1);
        EXPECT_EQ(camera->property(0xD10B)->current_value.u8, 0);  // movies record onto the card
        EXPECT_FALSE(dev->camera.video.is_pending);
        EXPECT_EQ(dev->camera.video.is_enabled, answer == MTPRESPONSE_OK);
        EXPECT_EQ(dev->nikon.storage_locked, answer == MTPRESPONSE_OK);
    }
}

TEST_F(Nikon, ErrorAnswerFailsThePendingCapture)
{
    ASSERT_TRUE(setup());
    dev->nikon.storage_mode = 1;
    dev->camera.capture.is_supported = true;
    ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 5));
    // Scripted after the capture, so the error meets a capture that is already pending.
    nikon->ready_script = {0x2002};
    EXPECT_FALSE(mtpnikon_check_ready(*dev));
    EXPECT_FALSE(dev->camera.capture.is_pending);
    EXPECT_EQ(dev->camera.num_photos_failed, 1u);
}

TEST_F(Nikon, EventListCountIsCheckedAgainstTheBytes)
{
    ASSERT_TRUE(setup());
    camera->on(0x90C7, [](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        // The list is a 16-bit count followed by records of 6 bytes, a 16-bit code and a 32-bit
        // parameter. Here 8 bytes are written; less the 2 for the count, 6 remain, which is one
        // record and gives the logged "expected 1".
        mtpbuffer_write_u16(*out, 3);  // claims three records, holds one
        mtpbuffer_write_u16(*out, 0x4006);
        mtpbuffer_write_u32(*out, 0x5001);
        return MTPRESPONSE_OK;
    });
    dev->hooks.poll(*dev);
    EXPECT_TRUE(log.saw("SN42] Nikon event size mismatch: 3 (expected 1)"));
    uint64_t at = 0;
    // The record that is really there still takes effect: its property is queued for reading
    // despite the wrong count.
    EXPECT_TRUE(array_lfind(dev->properties_to_read, uint16_t(0x5001), &at));
}

TEST_F(Nikon, FormattingWithoutCardsIsSkipped)
{
    ASSERT_TRUE(setup());
    // The low 16 bits of a storage ID number the logical store. Zero there means a slot without
    // usable media, so an entry in the list does not by itself mean a card.
    nikon->storage_ids = {0x00010000};
    // Nothing to format counts as success, and no FormatStore is sent.
    EXPECT_TRUE(dev->hooks.format_cards(*dev));
    EXPECT_TRUE(log.saw("SN42] skipping formatting, no cards detected"));
    EXPECT_EQ(camera->count(0x100F), 0);
}

TEST_F(Nikon, PerModelSetup)
{
    struct Case {
        const char* model;
        uint32_t sdram_handle;
        int32_t liveview_offset, zoom_value;
        const char* quality5;
    };
    // The same raw quality value 5 reads differently by model, so the text depends on the model as
    // well as the code. D3400 must stay last, because the check after the loop uses the device
    // that row leaves behind.
    const Case cases[] = {
        {"Z 6 II", 0, 384, 1024, "JPEG Fine *"},
        {"D80", 0xFFFF0001, 384, 1024, "RAW + JPEG Normal"},
        {"D200", 0xFFFF0001, 384, 1024, "RAW + JPEG Normal"},
        {"D3", 0, 64, 5, "RAW + JPEG Basic"},
        {"D3400", 0, 384, 1024, "RAW + JPEG Basic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        TearDown();
        SetUp();
        ASSERT_TRUE(setup(c.model));
        EXPECT_EQ(dev->nikon.sdram_handle, c.sdram_handle);
        EXPECT_EQ(dev->nikon.liveview_offset, c.liveview_offset);
        EXPECT_EQ(dev->nikon.zoom_value, c.zoom_value);
        EXPECT_EQ(text(0x5004, 5, MTPDATATYPE_UINT8), c.quality5);
    }
    // The D3000 series gets its live-view operations even when the camera does not list them.
    EXPECT_TRUE(mtpdeviceinfo_has_operation(dev->deviceinfo, 0x9203));
}

TEST_F(Nikon, ValueTexts)
{
    ASSERT_TRUE(setup());
    struct Case {
        uint16_t code;
        int64_t value;
        const char* text;
    };
    // Shutter values pack the numerator in the high 16 bits and the denominator in the low 16: 13
    // over 10 gives "1.3", and 10 over 25 gives "1/2.5". The two top values are markers, not
    // fractions. Apertures are in hundredths, so 560 gives "5.6". An unlisted value falls back per
    // property: "unknown" for 0xD161, the plain number for 0xD1AC.
    const Case cases[] = {
        {0xD100, 0xFFFFFFFF, "Bulb"},
        {0xD100, 0xFFFFFFFE, "Flash"},
        {0xD100, (30 << 16) | 1, "30"},
        {0xD100, (1 << 16) | 250, "1/250"},
        {0xD100, (13 << 16) | 10, "1.3"},
        {0xD100, (10 << 16) | 25, "1/2.5"},
        {0xD161, 3, "MF (fixed)"},
        {0xD161, 9, "unknown"},
        {0xD01E, 5600, "5600K"},
        {0xD10C, 1, "High Speed"},
        {0xD101, 0, "Not Connected"},
        {0xD1F0, 1, "enabled"},
        {0xD1AC, 2, "VGA"},
        {0xD1AC, 7, "7"},
        {0x5013, 0x813C, "High Speed Frame Capture (C60)"},
        {0x5007, 560, "5.6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(c.code, c.value), c.text) << std::hex << c.code << " " << c.value;
}

TEST_F(Nikon, ShutterBindingSetsBulbMode)
{
    // Added before setup(), so the property is present when the device is set up. Its current
    // value is the Bulb marker, which the refresh must turn into both the text and the bulb flag.
    camera->add_enum_property(0xD100, MTPDATATYPE_UINT32, {(1 << 16) | 250, 0xFFFFFFFF}, 0xFFFFFFFF);
    ASSERT_TRUE(setup());
    mtpcameraproperty_t& b = binding(CAMERAPROPERTYTYPE_ShutterSpeed);
    ASSERT_EQ(b.code, 0xD100);
    ASSERT_TRUE(mtpcameraproperty_refresh(b, *dev));
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_ShutterSpeed).value), "Bulb");
    EXPECT_TRUE(dev->camera.bulb.is_enabled);
}

TEST_F(Nikon, StorageDestination)
{
    ASSERT_TRUE(setup());
    mtpcameraproperty_t& b = binding(CAMERAPROPERTYTYPE_Storage);
    ASSERT_EQ(b.code, 0xD10B);
    ASSERT_TRUE(mtpcameraproperty_refresh(b, *dev));
    EXPECT_EQ(stringarray_size(slot(CAMERAPROPERTYTYPE_Storage).range), 4u);

    // Without a card only the camera's memory can take the photos.
    dev->camera.num_cards = 0;
    // Applying the choice succeeds although the card is refused; the log line and the unchanged
    // value 1 are the only signs.
    ASSERT_TRUE(b.apply_index(*dev, b, STORAGETARGET_Card));
    EXPECT_TRUE(log.saw("SN42] no memory card present so unable to set storage mode: Card"));
    EXPECT_EQ(camera->property(0xD10B)->current_value.u8, 1);

    // JPEG only has no recording-media value: the card takes the photos and the choice is kept aside.
    dev->camera.num_cards = 1;
    ASSERT_TRUE(b.apply_index(*dev, b, STORAGETARGET_JPEG));
    EXPECT_EQ(dev->nikon.destination_override, int32_t(STORAGETARGET_JPEG));
    EXPECT_EQ(camera->property(0xD10B)->current_value.u8, 0);
    mtpdevice_invalidate_property(*dev, 0xD10B);
    // The camera now reports 0, the value for the card. The refresh has to let
    // destination_override win in the displayed text, while storage_mode keeps the real value 0.
    ASSERT_TRUE(mtpcameraproperty_refresh(b, *dev));
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Storage).value), "JPEG");
    EXPECT_EQ(dev->nikon.storage_mode, 0);
}

}  // namespace
