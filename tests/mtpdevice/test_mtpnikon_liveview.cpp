// Nikon live view and movies against the scripted Nikon camera: frames at the model's offset and found
// again when firmware moves them, the information block and the regions it gives, zoom by the model's
// value, the AF-area mode kept across live view, focus drive and AF-area moves, exposure preview, and
// movies that have to start live view first.
#include "support/nikon_fixture.h"

#include "ptpresponder_sony.h"

#include "../image/support/foreign_bytes.h"

#include "image/image.h"

#include <vector>

using namespace qxtest;

namespace {

enum : uint16_t {
    OP_StartLiveView = 0x9201,
    OP_EndLiveView = 0x9202,
    OP_MfDrive = 0x9204,
    OP_ChangeAfArea = 0x9205,
    OP_StartMovie = 0x920A,
    OP_EndMovie = 0x920B,
    PROP_AfAtLiveView = 0xD05D,
    PROP_LiveViewStatus = 0xD1A2,
    PROP_ExposurePreview = 0xD1A5,
    PROP_LiveViewImageSize = 0xD1AC,
    PROP_ZoomArea = 0xD1BD,
};

class NikonLiveView : public Nikon {
protected:
    // Sets the camera up as the model, with live view offered and a 64 x 48 frame.
    bool start(const char* model, const std::vector<int64_t>& zoom_values = {0, 1, 2, 3})
    {
        nikon->add_liveview(zoom_values);
        nikon->frame = SonyCamera::jpeg(64, 48);
        if (nikon->frame.empty() || !setup(model))
            return false;
        // The camera lays out its data as the model does.
        nikon->info_offset = uint32_t(dev->nikon.liveview_info_offset);
        nikon->frame_offset = uint32_t(dev->nikon.liveview_offset);
        dev->camera.video.is_supported = true;
        dev->camera.num_cards = 1;
        return mtpcameraproperty_refresh(binding(CAMERAPROPERTYTYPE_Storage), *dev);
    }
    std::vector<uint8_t> image() const
    {
        const buffer_t& b = dev->camera.liveview.image;
        return std::vector<uint8_t>(buffer_ptr(b), buffer_ptr(b) + buffer_num_bytes(b));
    }
    int64_t value(uint16_t code) { return mtpvalue_as_s64(camera->property(code)->current_value); }
    std::vector<uint32_t> last_params(uint16_t op) const
    {
        for (auto it = camera->commands().rbegin(); it != camera->commands().rend(); ++it)
            if (it->op_code == op)
                return it->params;
        return {};
    }
    static void expect_rect(const rect_t& r, float left, float top, float right, float bottom)
    {
        EXPECT_FLOAT_EQ(r.min.x, left);
        EXPECT_FLOAT_EQ(r.min.y, top);
        EXPECT_FLOAT_EQ(r.max.x, right);
        EXPECT_FLOAT_EQ(r.max.y, bottom);
    }
};

TEST_F(NikonLiveView, FrameAtTheModelOffsetAndFoundAgainWhenMoved)
{
    ASSERT_TRUE(start("D700"));
    EXPECT_EQ(dev->nikon.liveview_offset, 64);
    ASSERT_TRUE(mtpnikon_enable_liveview(*dev, true));
    ASSERT_TRUE(dev->camera.liveview.is_enabled);

    mtpnikon_download_liveview(*dev);
    EXPECT_EQ(image(), nikon->frame);
    EXPECT_EQ(dev->camera.liveview.num_frames, 1u);
    EXPECT_FALSE(log.saw("offset found"));
    EXPECT_FALSE(log.saw("offset is invalid"));
    expect_rect(dev->camera.liveview.sensor_region, 0, 0, 6000, 4000);
    expect_rect(dev->camera.liveview.af_region, 2700, 1800, 3300, 2200);

    // A firmware that moved the frame: the old offset is given up once, the new one is searched.
    nikon->frame_offset = 200;
    for (int i = 0; i < 2; ++i)
        mtpnikon_download_liveview(*dev);
    EXPECT_EQ(log.count("SN42] live view offset is invalid"), 1u);
    EXPECT_TRUE(log.saw("SN42] Nikon live view offset found at: 200 - JPEG"));
    EXPECT_EQ(dev->nikon.liveview_offset, 200);
    EXPECT_EQ(image(), nikon->frame);
    EXPECT_EQ(dev->camera.liveview.num_frames, 3u);
}

TEST_F(NikonLiveView, BadDataKeepsThePreviousFrame)
{
    ASSERT_TRUE(start("D700"));
    ASSERT_TRUE(mtpnikon_enable_liveview(*dev, true));
    mtpnikon_download_liveview(*dev);
    const std::vector<uint8_t> good = nikon->frame;
    ASSERT_EQ(image(), good);

    std::vector<uint8_t> fake_then_real(300, 0);  // a JPEG signature that does not decode, then a frame
    const uint8_t soi[] = {0xFF, 0xD8, 0xFF, 0xE0};
    std::copy(std::begin(soi), std::end(soi), fake_then_real.begin() + 10);
    std::copy(good.begin(), good.end(), std::back_inserter(fake_then_real));
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* logged;
        bool taken;
    };
    const Case cases[] = {
        {"empty", {}, "SN42] Nikon live view size mismatch", false},
        {"ends before the frame", std::vector<uint8_t>(40, 0), "SN42] Nikon live view size mismatch", false},
        {"no picture", std::vector<uint8_t>(700, 0x11), "SN42] failed to get Nikon live view offset", false},
        {"signature that does not decode", fake_then_real, "SN42] skipping Nikon live view offset at: 10 - JPEG",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev->nikon.liveview_offset = 64;
        buffer_set(dev->camera.liveview.image, good.data(), 1);  // a marker the bad frame must not replace
        log.clear();
        nikon->liveview_payload = c.data;
        mtpnikon_download_liveview(*dev);
        EXPECT_TRUE(log.saw(c.logged));
        EXPECT_EQ(image().size(), c.taken ? good.size() : 1u);
    }

    EXPECT_EQ(dev->nikon.liveview_offset, 300);

    // A busy camera is not asked for a frame.
    nikon->ready_script = {MTPRESPONSE_DeviceBusy};
    const int fetched = camera->count(0x9203);
    mtpnikon_download_liveview(*dev);
    EXPECT_EQ(camera->count(0x9203), fetched);

    // A failed transfer is logged.
    nikon->liveview_payload.reset();
    camera->on(0x9203, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return 0x2002; });
    mtpnikon_download_liveview(*dev);
    EXPECT_TRUE(log.saw("SN42] failed to get Nikon live view image"));
}

// Data that holds no picture, or a picture cut short, gives no frame and reaches no decoder but the one
// its signature names (OpenCV's DICOM reader aborted the program on the first rows). A header that
// claims more than a live view can be is refused by its header alone, before any decode; a picture
// whose data runs out stops its trial decode there. A picture that the signature alone accepts at the
// known offset is taken as delivered; decoding it later is refused.
TEST_F(NikonLiveView, ForeignDataGivesNoFrame)
{
    ASSERT_TRUE(start("D700"));  // frame at 64
    const std::vector<uint8_t> jpeg = nikon->frame;
    ASSERT_GT(jpeg.size(), 100u);
    const auto at = [](size_t offset, std::vector<uint8_t> picture) {
        picture.insert(picture.begin(), offset, 0);
        return picture;
    };
    std::vector<uint8_t> tga_with_tag = tga_file(2, 24, 8, 8);
    put_dicom_tag(tga_with_tag);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool stored;
        const char* logged;
        int cut_short;  // trial decodes stopped where the data ran out
    };
    const Case cases[] = {
        {"camera payload with the DICOM tag", dicom_lookalike_frame(), false,
         "SN42] failed to get Nikon live view offset", 0},
        {"DICOM file", dicom_file(), false, "SN42] failed to get Nikon live view offset", 0},
        {"JPEG cut in its scan", at(200, {jpeg.begin(), jpeg.end() - 30}), false,
         "SN42] skipping Nikon live view offset at: 200 - JPEG", 0},
        {"JPEG cut in its scan, end marker kept", at(200, jpeg_claiming(jpeg, 64, 48, 2)), false,
         "SN42] skipping Nikon live view offset at: 200 - JPEG", 1},
        {"JPEG claiming 12048 x 14895 with 2 bytes of scan", at(200, jpeg_claiming(jpeg, 12048, 14895, 2)), false,
         "SN42] skipping Nikon live view offset at: 200 - JPEG", 0},
        {"JPEG cut in its header", at(200, {jpeg.begin(), jpeg.begin() + 20}), false,
         "SN42] skipping Nikon live view offset at: 200 - JPEG", 0},
        {"TGA carrying the tag at the known offset", at(64, tga_with_tag), true, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        dev->nikon.liveview_offset = 64;
        buffer_set(dev->camera.liveview.image, "x", 1);
        const uint32_t frames = dev->camera.liveview.num_frames;
        mtpnikon_store_liveview_frame(*dev, c.data.data(), c.data.size());
        EXPECT_EQ(dev->camera.liveview.num_frames, frames + (c.stored ? 1 : 0));
        EXPECT_EQ(image().size(), c.stored ? c.data.size() - 64 : 1u);
        if (c.logged) {
            EXPECT_TRUE(log.saw(c.logged));
        }
        EXPECT_EQ(log.count("JPEG data cut short"), c.cut_short);
        EXPECT_EQ(log.count("premature end of data segment"), 0) << "a picture decoded as if whole";
        decodedimage_t decoded;
        decodedimage_init(&decoded);
        EXPECT_FALSE(decodedimage_decode(&decoded, dev->camera.liveview.image));
        decodedimage_free(&decoded);
        EXPECT_EQ(log.count("ASSERT: "), 0);
    }
}

TEST_F(NikonLiveView, InformationBlockIsReadOnlyWhenWhole)
{
    ASSERT_TRUE(start("D850"));  // block at 8, frame at 384
    ASSERT_TRUE(mtpnikon_enable_liveview(*dev, true));
    mtpnikon_download_liveview(*dev);
    expect_rect(dev->camera.liveview.af_region, 2700, 1800, 3300, 2200);

    // The block would end one byte past the data: the regions stay, the frame is still taken.
    nikon->info[8] = 100;
    const std::vector<uint8_t> data = nikon->liveview_data();
    dev->nikon.liveview_info_offset = int32_t(data.size() - 41);
    mtpnikon_download_liveview(*dev);
    expect_rect(dev->camera.liveview.af_region, 2700, 1800, 3300, 2200);
    EXPECT_EQ(image(), nikon->frame);
    EXPECT_EQ(dev->camera.liveview.num_frames, 2u);
}

TEST_F(NikonLiveView, ZoomAndPositionFollowTheDisplayedArea)
{
    struct Case {
        const char* model;
        std::vector<int64_t> offered;
        int64_t selected;
    };
    // The D850's zoom value 6 is missing from [0, 1, 2, 3]: the middle index is written. The D700's 5
    // is offered and written as it is.
    for (const Case& c : {Case{"D850", {0, 1, 2, 3}, 2}, Case{"D700", {0, 2, 5, 8}, 5}}) {
        SCOPED_TRACE(c.model);
        TearDown();
        SetUp();
        ASSERT_TRUE(start(c.model, c.offered));
        ASSERT_TRUE(dev->hooks.enable_liveview_zoom == mtpnikon_enable_zoom_area);
        ASSERT_TRUE(mtpnikon_enable_liveview(*dev, true));
        ASSERT_TRUE(mtpnikon_enable_zoom_area(*dev, true));
        EXPECT_EQ(value(PROP_ZoomArea), c.selected);
        EXPECT_TRUE(dev->camera.liveview.is_zoom_enabled);

        // Zoomed in on a 1024 x 683 area of 6000 x 4000: that area is the sensor region and the AF
        // region.
        const uint16_t shown[] = {1024, 683, 1000, 900};
        std::copy(std::begin(shown), std::end(shown), nikon->info + 4);
        mtpnikon_download_liveview(*dev);
        expect_rect(dev->camera.liveview.sensor_region, 488, 558.5f, 1512, 1241.5f);
        expect_rect(dev->camera.liveview.af_region, 488, 558.5f, 1512, 1241.5f);

        // Moves are relative to the displayed centre while zoomed, to the AF centre otherwise.
        ASSERT_TRUE(mtpnikon_set_liveview_position(*dev, 100, -50));
        EXPECT_EQ(last_params(OP_ChangeAfArea), (std::vector<uint32_t>{1100, 850}));
        ASSERT_TRUE(mtpnikon_enable_zoom_area(*dev, false));
        EXPECT_EQ(value(PROP_ZoomArea), 0);
        ASSERT_TRUE(mtpnikon_set_liveview_position(*dev, -4000, 10));
        EXPECT_EQ(last_params(OP_ChangeAfArea), (std::vector<uint32_t>{0, 2010}));  // stops at the edge
    }
}

TEST_F(NikonLiveView, AfAreaModeIsSavedOnEnteringAndRestoredOnLeaving)
{
    ASSERT_TRUE(start("D850"));
    camera->set_current(PROP_AfAtLiveView, 1);  // Wide Area AF
    ASSERT_TRUE(mtpnikon_enable_liveview(*dev, true));
    EXPECT_EQ(value(PROP_LiveViewStatus), 1);
    mtpnikon_update_liveview(*dev);  // the state refresh that finds live view on
    EXPECT_EQ(value(PROP_AfAtLiveView), 2);        // Normal Area AF
    EXPECT_EQ(value(PROP_LiveViewImageSize), 3);   // the D850's size
    EXPECT_EQ(camera->property(0xD10B)->current_value.u8, 1);  // frames go through the camera's memory
    EXPECT_TRUE(dev->nikon.storage_locked);
    EXPECT_TRUE(log.saw("SN42] Nikon live view AF area mode set to: Normal Area AF"));
    EXPECT_TRUE(log.saw("SN42] Nikon live view size set to: 3"));

    // A later refresh does not overwrite the saved mode.
    camera->set_current(PROP_AfAtLiveView, 3);
    mtpnikon_update_liveview(*dev);
    EXPECT_EQ(dev->nikon.saved_af_area, 1);

    ASSERT_TRUE(mtpnikon_enable_liveview(*dev, false));
    EXPECT_EQ(value(PROP_LiveViewStatus), 0);
    EXPECT_EQ(value(PROP_AfAtLiveView), 1);
    EXPECT_EQ(dev->nikon.saved_af_area, -1);
    EXPECT_FALSE(dev->nikon.storage_locked);
    EXPECT_FALSE(dev->camera.liveview.is_enabled);
}

TEST_F(NikonLiveView, FocusDriveAndExposurePreview)
{
    ASSERT_TRUE(start("D850"));
    struct Step {
        LiveviewFocusStep step;
        uint32_t direction, amount;
    };
    for (const Step s : {Step{LIVEVIEWFOCUSSTEP_Near1, 1, 20}, Step{LIVEVIEWFOCUSSTEP_Near3, 1, 800},
                         Step{LIVEVIEWFOCUSSTEP_Far2, 2, 80}}) {
        ASSERT_TRUE(mtpnikon_liveview_focus(*dev, s.step));
        EXPECT_EQ(last_params(OP_MfDrive), (std::vector<uint32_t>{s.direction, s.amount}));
    }

    ASSERT_TRUE(mtpnikon_enable_exposure_preview(*dev, true));
    EXPECT_EQ(value(PROP_ExposurePreview), 1);
    EXPECT_TRUE(dev->camera.liveview.is_dof_enabled);
    camera->add_enum_property(PROP_ExposurePreview, MTPDATATYPE_UINT8, {0}, 0);  // a camera offering only off
    EXPECT_FALSE(mtpnikon_enable_exposure_preview(*dev, true));
    EXPECT_TRUE(log.saw("SN42] failed to map Nikon live view exposure preview"));
}

TEST_F(NikonLiveView, MovieStartsLiveViewAndRecordsWhenTheCameraIsReady)
{
    ASSERT_TRUE(start("D850"));
    ASSERT_FALSE(dev->camera.liveview.is_enabled);
    ASSERT_TRUE(mtpdevice_enable_video(*dev, true, 7));
    EXPECT_EQ(camera->count(OP_StartLiveView), 1);
    EXPECT_EQ(camera->count(OP_StartMovie), 0);
    EXPECT_TRUE(dev->camera.video.is_pending);

    nikon->ready_script = {MTPRESPONSE_DeviceBusy};
    EXPECT_FALSE(mtpnikon_check_ready(*dev));
    EXPECT_EQ(camera->count(OP_StartMovie), 0);
    EXPECT_TRUE(mtpnikon_check_ready(*dev));
    EXPECT_EQ(camera->count(OP_StartMovie), 1);
    EXPECT_EQ(camera->property(0xD10B)->current_value.u8, 0);  // movies record onto the card
    EXPECT_FALSE(dev->camera.video.is_pending);
    EXPECT_TRUE(dev->camera.video.is_enabled);

    // Stopping ends the movie and the live view it started.
    ASSERT_TRUE(mtpdevice_enable_video(*dev, false, 8));
    EXPECT_EQ(camera->count(OP_EndMovie), 1);
    EXPECT_EQ(camera->count(OP_EndLiveView), 1);
    EXPECT_FALSE(dev->camera.video.is_enabled);
    EXPECT_FALSE(dev->camera.liveview.is_enabled);
    EXPECT_FALSE(dev->nikon.storage_locked);

    // With live view already on, a movie starts at once and live view stays on after it.
    ASSERT_TRUE(mtpnikon_enable_liveview(*dev, true));
    ASSERT_TRUE(mtpdevice_enable_video(*dev, true, 9));
    EXPECT_EQ(camera->count(OP_StartMovie), 2);
    EXPECT_TRUE(dev->camera.video.is_enabled);
    ASSERT_TRUE(mtpdevice_enable_video(*dev, false, 10));
    EXPECT_EQ(camera->count(OP_EndLiveView), 1);
    EXPECT_TRUE(dev->camera.liveview.is_enabled);
}

}  // namespace
