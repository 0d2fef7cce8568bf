// Sony live view against the scripted Sony camera: finding the picture behind a header of varying
// length (searched once, then remembered), the regions derived from the zoom property, zoom on and off,
// moving the zoomed area, focus steps, and the UMC payload that names its picture.
#include "support/sony_fixture.h"

#include "../image/support/foreign_bytes.h"

#include "image/image.h"

#include <string>
#include <vector>

using namespace qxtest;

namespace {

constexpr uint16_t PROP_LiveviewZoom = 0xD254;
constexpr uint64_t zoom_value(uint64_t magnification, uint64_t x, uint64_t y)
{
    return magnification << 32 | x << 16 | y;
}

class SonyLiveview : public SonyTest {
protected:
    // A connected camera with live view on; the zoom property offers these values.
    bool ready(const std::vector<int64_t>& zoom_values, uint64_t zoom)
    {
        SonyCamera& s = make_camera();
        s.add_property(PROP_LiveviewZoom, MTPDATATYPE_UINT64, zoom_values, int64_t(zoom));
        if (!setup() || !dev->hooks.connect(*dev))
            return false;
        return mtpdevice_enable_liveview(*dev, true);
    }
    std::vector<uint8_t> image() const
    {
        const buffer_t& b = dev->camera.liveview.image;
        return std::vector<uint8_t>(buffer_ptr(b), buffer_ptr(b) + buffer_num_bytes(b));
    }
    uint64_t camera_zoom() { return camera->property(PROP_LiveviewZoom)->current_value.u64; }
    void set_zoom(uint64_t value)
    {
        camera->set_current(PROP_LiveviewZoom, int64_t(value));
        mtpsony_read_all_properties(*dev);
    }
};

TEST_F(SonyLiveview, PictureIsFoundOnceBehindTheHeader)
{
    ASSERT_TRUE(ready({0}, 0));
    const std::vector<uint8_t> picture = SonyCamera::jpeg(64, 48);
    ASSERT_FALSE(picture.empty());
    // A header of 136 bytes holding, at 20, bytes that start like a JPEG and are none.
    std::vector<uint8_t> payload(136, 0);
    payload[20] = 0xFF;
    payload[21] = 0xD8;
    payload.insert(payload.end(), picture.begin(), picture.end());
    camera->add_object(SonyCamera::LIVEVIEW_HANDLE, 0, 0x3801, "LIVE.JPG", payload);

    for (uint32_t frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE(frame);
        mtpdevice_download_liveview(*dev);
        EXPECT_EQ(dev->camera.liveview.num_frames, frame);
        EXPECT_EQ(image(), picture);
        EXPECT_EQ(dev->sony.liveview_offset, 136u);
        // Later frames are taken from the remembered offset without a search or a decode.
        EXPECT_EQ(log.count("SN42] skipping Sony live view offset at: 20 - JPEG"), 1);
        EXPECT_EQ(log.count("SN42] Sony live view offset found at: 136 - JPEG"), 1);
    }
    EXPECT_EQ(camera->commands().back().params, std::vector<uint32_t>{SonyCamera::LIVEVIEW_HANDLE});

    // A shorter payload starts the search again from 0; one with no picture keeps the last frame.
    mtpsony_store_liveview_frame(*dev, payload.data(), 100);
    EXPECT_EQ(dev->sony.liveview_offset, 0u);
    EXPECT_EQ(dev->camera.liveview.num_frames, 3u);
    EXPECT_EQ(image(), picture);
    mtpsony_store_liveview_frame(*dev, picture.data(), picture.size());
    EXPECT_EQ(dev->camera.liveview.num_frames, 4u);
    EXPECT_EQ(dev->sony.liveview_offset, 0u);

    // Switched off, no frame is fetched.
    ASSERT_TRUE(mtpdevice_enable_liveview(*dev, false));
    camera->clear_commands();
    mtpdevice_download_liveview(*dev);
    EXPECT_EQ(camera->count(0x1009), 0);
}

// Payloads that are no picture, or whose picture is cut short, give no frame and reach no decoder but
// the one their signature names (OpenCV's DICOM reader aborted the program on the first row). A header
// that claims more than a live view can be is refused by its header alone, before any decode; a
// picture whose data runs out stops its trial decode there. A picture that the signature alone
// accepts is stored as delivered, and decoding it later is refused.
TEST_F(SonyLiveview, ForeignPayloadsGiveNoFrame)
{
    ASSERT_TRUE(ready({0}, 0));
    const std::vector<uint8_t> jpeg = SonyCamera::jpeg(64, 48);
    ASSERT_GT(jpeg.size(), 100u);
    const auto behind_header = [](std::vector<uint8_t> picture) {
        picture.insert(picture.begin(), 136, 0);
        return picture;
    };
    const auto umc = [](const std::vector<uint8_t>& picture) {
        const uint32_t size = uint32_t(picture.size());
        std::vector<uint8_t> p{8, 0, 0, 0, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
        p.insert(p.end(), picture.begin(), picture.end());
        return p;
    };
    std::vector<uint8_t> tga_with_tag = tga_file(2, 24, 8, 8);
    put_dicom_tag(tga_with_tag);
    struct Case {
        const char* name;
        bool is_umc;
        std::vector<uint8_t> payload;
        bool stored;
        const char* logged;  // null: nothing expected
        int cut_short;       // trial decodes stopped where the data ran out
    };
    const Case cases[] = {
        {"camera payload with the DICOM tag", false, dicom_lookalike_frame(), false, nullptr, 0},
        {"DICOM file", false, dicom_file(), false, nullptr, 0},
        {"JPEG cut in its scan", false, behind_header({jpeg.begin(), jpeg.end() - 30}), false,
         "SN42] skipping Sony live view offset at: 136 - JPEG", 0},
        {"JPEG cut in its scan, end marker kept", false, behind_header(jpeg_claiming(jpeg, 64, 48, 2)), false,
         "SN42] skipping Sony live view offset at: 136 - JPEG", 1},
        {"JPEG claiming 12048 x 14895 with 2 bytes of scan", false,
         behind_header(jpeg_claiming(jpeg, 12048, 14895, 2)), false,
         "SN42] skipping Sony live view offset at: 136 - JPEG", 0},
        {"JPEG claiming 4K, cut in its scan", false, behind_header(jpeg_claiming(jpeg, 3840, 2160, 2)), false,
         "SN42] skipping Sony live view offset at: 136 - JPEG", 1},
        {"JPEG claiming one row more than 4K", false, behind_header(jpeg_claiming(jpeg, 3840, 2161, 2)), false,
         "SN42] skipping Sony live view offset at: 136 - JPEG", 0},
        {"JPEG cut in its header", false, behind_header({jpeg.begin(), jpeg.begin() + 20}), false,
         "SN42] skipping Sony live view offset at: 136 - JPEG", 0},
        {"TGA carrying the tag, taken by its signature", false, tga_with_tag, true, nullptr, 0},
        {"UMC naming the payload with the tag", true, umc(dicom_lookalike_frame()), true, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        dev->sony.liveview_offset = 0;
        buffer_set(dev->camera.liveview.image, "x", 1);
        const uint32_t frames = dev->camera.liveview.num_frames;
        if (c.is_umc)
            mtpumc_store_liveview_frame(*dev, c.payload.data(), c.payload.size());
        else
            mtpsony_store_liveview_frame(*dev, c.payload.data(), c.payload.size());
        EXPECT_EQ(dev->camera.liveview.num_frames, frames + (c.stored ? 1 : 0));
        EXPECT_EQ(image().size(), c.stored ? c.payload.size() - (c.is_umc ? 8 : 0) : 1u);
        if (c.logged) {
            EXPECT_TRUE(log.saw(c.logged));
        }
        EXPECT_EQ(log.count("JPEG data cut short"), c.cut_short);
        EXPECT_EQ(log.count("premature end of data segment"), 0) << "a picture decoded as if whole";
        // What the views do with a stored frame.
        decodedimage_t decoded;
        decodedimage_init(&decoded);
        EXPECT_FALSE(decodedimage_decode(&decoded, dev->camera.liveview.image));
        decodedimage_free(&decoded);
        EXPECT_EQ(log.count("ASSERT: "), 0);
    }
}

TEST_F(SonyLiveview, ZoomValueGivesTheRegions)
{
    ASSERT_TRUE(ready({0}, zoom_value(59, 320, 240)));
    mtpsony_update_liveview(*dev);
    const auto& lv = dev->camera.liveview;
    EXPECT_TRUE(lv.is_zoom_enabled);
    for (const rect_t& r : {lv.sensor_region, lv.af_region}) {
        EXPECT_NEAR(r.max.x - r.min.x, 1017.0, 1.0);
        EXPECT_NEAR(r.max.y - r.min.y, 678.0, 1.0);
        EXPECT_NEAR((r.max.x + r.min.x) / 2, 3000.0, 0.5);
        EXPECT_NEAR((r.max.y + r.min.y) / 2, 2000.0, 0.5);
    }
    set_zoom(zoom_value(0, 320, 240));
    mtpsony_update_liveview(*dev);
    EXPECT_FALSE(lv.is_zoom_enabled);
    EXPECT_EQ(lv.sensor_region.max.x, 6000.0f);
    EXPECT_EQ(lv.sensor_region.max.y, 4000.0f);
}

TEST_F(SonyLiveview, ZoomOnChoosesTheMagnification)
{
    struct Case {
        std::vector<int64_t> offered;  // magnifications
        uint64_t chosen;
    };
    const Case cases[] = {{{0, 10, 20, 40}, 20}, {{0, 10}, 10}, {{0, 10, 59}, 59}, {{0}, 59}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        TearDown();
        SetUp();
        std::vector<int64_t> values;
        for (int64_t m : c.offered)
            values.push_back(int64_t(zoom_value(uint64_t(m), 0, 0)));
        ASSERT_TRUE(ready(values, 0));
        ASSERT_TRUE(mtpdevice_enable_liveview_zoom(*dev, true));
        EXPECT_EQ(camera_zoom(), zoom_value(c.chosen, 0, 0));
        EXPECT_EQ(dev->sony.liveview_zoom_value, zoom_value(c.chosen, 0, 0));
        EXPECT_TRUE(dev->camera.liveview.is_zoom_enabled);
    }
}

TEST_F(SonyLiveview, ZoomOnWhileZoomedWritesNothingAndHoldsTheCamerasZoom)
{
    const uint64_t zoomed = zoom_value(59, 100, 200);
    ASSERT_TRUE(ready({int64_t(zoomed)}, zoomed));
    camera->clear_commands();
    ASSERT_TRUE(mtpdevice_enable_liveview_zoom(*dev, true));
    EXPECT_EQ(camera->count(0x9205), 0);
    // The poll holds the zoom the camera had, not a value never written.
    poll();
    EXPECT_EQ(camera_zoom(), zoomed);
    // Zoom off writes magnification 0 at the same centre.
    ASSERT_TRUE(mtpdevice_enable_liveview_zoom(*dev, false));
    EXPECT_EQ(camera_zoom(), zoom_value(0, 100, 200));
    EXPECT_FALSE(dev->camera.liveview.is_zoom_enabled);
}

TEST_F(SonyLiveview, MovesAreScaledToTheGridAndNeedASensorSize)
{
    ASSERT_TRUE(ready({0}, zoom_value(59, 320, 240)));
    struct Case {
        const char* name;
        uint32_t width, height;
        int32_t dx, dy;
        bool ok;
        uint64_t x, y;
    };
    const Case cases[] = {
        {"W/64 right", 6400, 4800, 100, 0, true, 330, 240},
        {"H/48 up", 6400, 4800, 0, -100, true, 330, 230},
        {"far off the grid", 6400, 4800, -1000000, 1000000, true, 0, 480},
        {"no sensor size", 0, 0, 100, 0, false, 0, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev->sensor_width = c.width;
        dev->sensor_height = c.height;
        EXPECT_EQ(mtpdevice_set_liveview_position(*dev, c.dx, c.dy), c.ok);
        mtpsony_read_all_properties(*dev);
        EXPECT_EQ(camera_zoom(), zoom_value(59, c.x, c.y));
    }
    // Not zoomed: nothing to move.
    dev->sensor_width = 6400;
    set_zoom(zoom_value(0, 320, 240));
    EXPECT_FALSE(mtpdevice_set_liveview_position(*dev, 100, 0));
}

TEST_F(SonyLiveview, FocusStepsAreSignedDataWords)
{
    ASSERT_TRUE(ready({0}, 0));
    for (const LiveviewFocusStep step : {LIVEVIEWFOCUSSTEP_Near1, LIVEVIEWFOCUSSTEP_Near3, LIVEVIEWFOCUSSTEP_Far2})
        EXPECT_TRUE(mtpdevice_liveview_focus(*dev, step));
    EXPECT_EQ(presses(), (std::vector<std::pair<uint16_t, uint16_t>>{{0xD2D1, 0xFFFE}, {0xD2D1, 0xFFFA}, {0xD2D1, 4}}));
}

TEST_F(SonyLiveview, UmcPayloadNamesItsPicture)
{
    ASSERT_TRUE(ready({0}, 0));
    const std::vector<uint8_t> picture{0xFF, 0xD8, 1, 2, 3, 4};
    const auto payload = [&](uint32_t offset, uint32_t size) {
        std::vector<uint8_t> p{uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), uint8_t(offset >> 24),
                               uint8_t(size),   uint8_t(size >> 8),   uint8_t(size >> 16),   uint8_t(size >> 24)};
        p.insert(p.end(), picture.begin(), picture.end());
        return p;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool stored;
    };
    const Case cases[] = {
        {"picture inside", payload(8, 6), true},
        {"size past the end", payload(8, 7), false},
        {"offset + size wraps in 32 bits", payload(0xFFFFFFFF, 0x10), false},
        {"no picture", payload(8, 0), false},
        {"header cut short", {8, 0, 0, 0, 6}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer_clear(dev->camera.liveview.image);
        const uint32_t frames = dev->camera.liveview.num_frames;
        mtpumc_store_liveview_frame(*dev, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(dev->camera.liveview.num_frames, frames + (c.stored ? 1 : 0));
        EXPECT_EQ(image(), c.stored ? picture : std::vector<uint8_t>());
    }
}

}  // namespace
