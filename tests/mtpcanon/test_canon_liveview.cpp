// Canon live view and movies against the scripted camera: what the viewfinder output value means on
// each kind of body, zoom refused while the camera works, the regions a frame's records give, the zoom
// position, the movie start, and viewfinder data that lies about its record sizes.
#include "support/canon_fixture.h"

#include "../image/support/foreign_bytes.h"

#include "image/image.h"

using namespace qxtest;

namespace {

constexpr uint16_t PROP_EVFOutputDevice = 0xD1B0;

class CanonLiveview : public CanonTest {
protected:
    // Prepared, with the viewfinder routed to the computer.
    void liveview_on()
    {
        canon->props[PROP_EVFOutputDevice].value = 2;
        ASSERT_TRUE(prepare());
        mtpcanon_update_liveview(*dev);
        ASSERT_TRUE(dev->camera.liveview.is_enabled);
    }
    void parse(const std::vector<uint8_t>& data)
    {
        MtpBuffer buffer;
        buffer.set_payload(data);
        mtpcanon_parse_viewfinder(*dev, buffer);
    }
    static std::vector<float> corners(const rect_t& r) { return {r.min.x, r.min.y, r.max.x, r.max.y}; }
};

TEST_F(CanonLiveview, OutputDeviceValueByBody)
{
    struct Case {
        const char* model;
        uint32_t value;
        bool on;
        uint32_t written_off;  // what switching off writes
    };
    const Case cases[] = {
        {"Canon EOS R5", 1, false, 1},
        {"Canon EOS R5", 2, true, 1},
        {"Canon EOS 5D Mark IV", 1, true, 0},
        {"Canon EOS 5D Mark IV", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.value));
        restart(c.model);
        canon->props[PROP_EVFOutputDevice].value = c.value;
        ASSERT_TRUE(prepare());
        mtpcanon_update_liveview(*dev);
        EXPECT_EQ(dev->camera.liveview.is_enabled, c.on);

        // Switching: on writes 2 (after the AF system 1), off writes the body's off value.
        canon->writes.clear();
        ASSERT_TRUE(mtpcanon_enable_liveview(*dev, !c.on));
        pass();
        ASSERT_FALSE(canon->writes.empty());
        if (!c.on) {
            ASSERT_EQ(canon->writes.size(), 2u);
            EXPECT_EQ(canon->writes[0].first, 0xD1BA);
        }
        EXPECT_EQ(canon->writes.back().first, PROP_EVFOutputDevice);
        EXPECT_EQ(canon->writes.back().second[0], c.on ? c.written_off : 2u);
        EXPECT_EQ(dev->camera.liveview.is_enabled, !c.on);
    }
}

TEST_F(CanonLiveview, ZoomIsRefusedWhileTheCameraIsBusy)
{
    liveview_on();
    canon->camera_status(1);
    pass();
    camera->clear_commands();
    EXPECT_FALSE(mtpcanon_enable_liveview_zoom(*dev, true));
    EXPECT_EQ(camera->count(0x9158), 0);
    canon->camera_status(0);
    pass();
    EXPECT_TRUE(mtpcanon_enable_liveview_zoom(*dev, true));
    EXPECT_TRUE(mtpcanon_enable_liveview_zoom(*dev, false));
    EXPECT_EQ(sent(0x9158), (std::vector<std::vector<uint32_t>>{{5}, {1}}));
}

TEST_F(CanonLiveview, FrameRecordsGiveTheRegions)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool zoom;
        std::vector<float> sensor_region, af_region;
        uint32_t sensor_width;
    };
    std::vector<uint8_t> corner, region, zoomed, empty;
    viewfinder_record(corner, 14, {6000, 4000});
    viewfinder_record(corner, 5, {300, 200});
    viewfinder_frame(corner, {0xFF, 0xD8, 0xFF, 0xD9});
    region = corner;
    viewfinder_record(region, 13, {100, 50, 600, 400});
    zoomed = region;
    viewfinder_record(zoomed, 4, {5});
    const Case cases[] = {
        {"no records: the model's sensor", empty, false, {0, 0, 5000, 3000}, {0, 0, 1000, 600}, 5000},
        {"corner only", corner, false, {0, 0, 6000, 4000}, {300, 200, 1500, 1000}, 6000},
        {"magnified region", region, false, {0, 0, 6000, 4000}, {100, 50, 700, 450}, 6000},
        {"zoomed in", zoomed, true, {100, 50, 700, 450}, {100, 50, 700, 450}, 6000},
    };
    liveview_on();
    dev->sensor_width = 5000;
    dev->sensor_height = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parse(c.data);
        const auto& lv = dev->camera.liveview;
        EXPECT_EQ(lv.is_zoom_enabled, c.zoom);
        EXPECT_EQ(lv.sensor_width, c.sensor_width);
        EXPECT_EQ(corners(lv.sensor_region), c.sensor_region);
        EXPECT_EQ(corners(lv.af_region), c.af_region);
    }
    EXPECT_EQ(dev->camera.liveview.num_frames, 3u);

    // Zoom position: offsets from the corner the last frame showed, never left of or above the sensor.
    parse(corner);
    camera->clear_commands();
    ASSERT_TRUE(mtpcanon_set_liveview_position(*dev, -500, 0));
    ASSERT_TRUE(mtpcanon_set_liveview_position(*dev, 100, -50));
    EXPECT_EQ(sent(0x9159), (std::vector<std::vector<uint32_t>>{{0, 200}, {400, 150}}));
}

TEST_F(CanonLiveview, ViewfinderRecordsThatLieEndTheParse)
{
    liveview_on();
    const std::vector<uint8_t> jpeg{0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    std::vector<uint8_t> good;
    viewfinder_frame(good, jpeg);
    parse(good);
    ASSERT_EQ(std::vector<uint8_t>(buffer_ptr(dev->camera.liveview.image),
                                   buffer_ptr(dev->camera.liveview.image) + buffer_num_bytes(dev->camera.liveview.image)),
              jpeg);
    const uint32_t frames = dev->camera.liveview.num_frames;

    // A record size below 8 cannot advance the walk; a frame that claims more than the data holds is
    // never copied. Either ends the parse before the frame that follows.
    for (uint32_t size = 0; size <= 8; ++size) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data;
        if (size < 8) {
            data = {uint8_t(size), 0, 0, 0, 1, 0, 0, 0};
        } else {
            data = {0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0xFF, 0xD8};  // a frame record of 65535 bytes
        }
        data.insert(data.end(), good.begin(), good.end());
        parse(data);
        EXPECT_EQ(dev->camera.liveview.num_frames, frames);
        EXPECT_EQ(buffer_num_bytes(dev->camera.liveview.image), jpeg.size());
    }
}

// A frame record is the picture as the camera delivered it: one holding a camera payload with the DICOM
// tag is stored and decoding it is refused (OpenCV's DICOM reader would have aborted the program); a
// picture cut short by the data's end is not stored at all.
TEST_F(CanonLiveview, ForeignFramesAreRefusedWhenDecoded)
{
    liveview_on();
    const std::vector<uint8_t> jpeg{0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    std::vector<uint8_t> foreign, cut;
    viewfinder_frame(foreign, dicom_lookalike_frame());
    viewfinder_frame(cut, jpeg);
    cut.resize(cut.size() - 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool stored;
    };
    const Case cases[] = {
        {"camera payload with the DICOM tag", foreign, true},
        {"DICOM file", [] {
             std::vector<uint8_t> d;
             viewfinder_frame(d, dicom_file());
             return d;
         }(), true},
        {"JPEG cut by the data's end", cut, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer_set(dev->camera.liveview.image, "x", 1);
        const uint32_t frames = dev->camera.liveview.num_frames;
        parse(c.data);
        EXPECT_EQ(dev->camera.liveview.num_frames, frames + (c.stored ? 1 : 0));
        EXPECT_EQ(buffer_num_bytes(dev->camera.liveview.image), c.stored ? c.data.size() - 8 : 1u);
        decodedimage_t decoded;
        decodedimage_init(&decoded);
        EXPECT_FALSE(decodedimage_decode(&decoded, dev->camera.liveview.image));
        decodedimage_free(&decoded);
        EXPECT_EQ(log.count("ASSERT: "), 0);
    }
}

TEST_F(CanonLiveview, FocusRecordEndsAutofocus)
{
    liveview_on();
    dev->camera.autofocus.is_supported = true;
    ASSERT_TRUE(mtpdevice_autofocus(*dev, 4));
    std::vector<uint8_t> data;
    viewfinder_record(data, 8, {0, 0});
    parse(data);
    EXPECT_TRUE(dev->camera.autofocus.is_pending);
    data.clear();
    viewfinder_record(data, 8, {0, 1});
    parse(data);
    EXPECT_FALSE(dev->camera.autofocus.is_pending);
    EXPECT_TRUE(dev->camera.autofocus.is_focused);
    EXPECT_EQ(camera->count(0x9160), 1);  // AfCancel ends the DoAf
}

TEST_F(CanonLiveview, DownloadAndDepthOfField)
{
    liveview_on();
    viewfinder_frame(canon->viewfinder, {0xFF, 0xD8, 0xFF, 0xD9});
    mtpcanon_download_liveview(*dev);
    EXPECT_EQ(sent(0x9153), (std::vector<std::vector<uint32_t>>{{0x100000}}));
    EXPECT_EQ(dev->camera.liveview.num_frames, 1u);

    // Not ready yet: no frame, and not a fault of the link.
    canon->viewfinder_response = 0xA102;
    mtpcanon_download_liveview(*dev);
    EXPECT_EQ(dev->camera.liveview.num_frames, 1u);
    EXPECT_EQ(dev->num_errors, 0);

    ASSERT_TRUE(mtpcanon_enable_liveview_dof(*dev, true));
    pass();
    EXPECT_TRUE(dev->camera.liveview.is_dof_enabled);
    EXPECT_EQ(canon->props[0xD1B2].value, 1u);

    camera->clear_commands();
    ASSERT_TRUE(mtpcanon_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Far2));
    EXPECT_EQ(sent(0x9155), (std::vector<std::vector<uint32_t>>{{0x8002}}));
}

TEST_F(CanonLiveview, MovieStartSwitchesLiveViewAndTheCardOnFirst)
{
    ASSERT_TRUE(prepare());
    dev->camera.num_cards = 1;
    ASSERT_TRUE(dev->hooks.connect(*dev));  // destination: the computer
    pass();
    refresh_all();
    ASSERT_FALSE(dev->camera.liveview.is_enabled);
    dev->camera.video.is_supported = true;
    canon->writes.clear();
    ASSERT_TRUE(mtpdevice_enable_video(*dev, true, 6));
    std::vector<uint16_t> order;
    for (const auto& w : canon->writes)
        order.push_back(w.first);
    EXPECT_EQ(order, (std::vector<uint16_t>{0xD11C, 0xD1BA, 0xD1B0, 0xD1B8}));
    EXPECT_EQ(canon->props[0xD11C].value, 1u) << "movies are recorded on the card";
    EXPECT_EQ(canon->props[0xD1B8].value, 4u);
    EXPECT_TRUE(dev->camera.video.is_enabled);
    EXPECT_FALSE(dev->camera.video.is_pending);

    // The camera's destination stays read-only while the movie runs, and is offered again after it.
    pass();
    mtpcameraproperty_refresh(binding(CAMERAPROPERTYTYPE_Storage), *dev);
    EXPECT_FALSE(slot(CAMERAPROPERTYTYPE_Storage).is_writeable);
    ASSERT_TRUE(mtpcanon_enable_video(*dev, false));
    pass();
    mtpcanon_update_video(*dev);
    EXPECT_FALSE(dev->canon.video_started);
    mtpcameraproperty_refresh(binding(CAMERAPROPERTYTYPE_Storage), *dev);
    EXPECT_TRUE(slot(CAMERAPROPERTYTYPE_Storage).is_writeable);
    EXPECT_FALSE(dev->camera.video.is_enabled);
}

}  // namespace
