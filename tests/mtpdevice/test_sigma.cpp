// The Sigma fp protocol's settings side against the scripted Sigma fp: the bytes of data-group, item,
// snap and clock writes, the settings cache read from the data groups, the battery, value names and
// exposure codes, the camera-property bindings in App and Camera control mode, and malformed answers.
#include "support/sigma_fixture.h"

#include <cmath>

using namespace qxtest;

namespace {

using Bytes = std::vector<uint8_t>;

class Sigma : public SigmaTest {
protected:
    // Refreshes a binding from the cache and returns its range.
    std::vector<std::string> range(CameraPropertyType type)
    {
        EXPECT_TRUE(mtpcameraproperty_refresh(binding(type), *dev));
        std::vector<std::string> texts;
        for (const string_t& s : slot(type).range)
            texts.push_back(string_cstr(&s));
        return texts;
    }
    std::string value(CameraPropertyType type) { return string_cstr(&slot(type).value); }
    // A vendor operation answered with the given bytes from now on.
    void answer(uint16_t op, const Bytes& bytes)
    {
        camera->on(op, [bytes](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
            mtpbuffer_write_bytes(*out, bytes.data(), bytes.size());
            return MTPRESPONSE_OK;
        });
    }
};

TEST_F(Sigma, WritesCarryTheCamerasBytes)
{
    start();
    EXPECT_EQ(sigma->op_permission, 0);  // connect gave the application control
    EXPECT_EQ(sigma->groups[3][15], Bytes{2});

    // Live view on: group 2 field 1 = 2.
    ASSERT_TRUE(mtpdevice_enable_liveview(*dev, true));
    EXPECT_EQ(sent(MTPSIGMA_SetCamDataGrp2).back(), (Bytes{3, 0x02, 0x00, 2, 7}));
    EXPECT_TRUE(dev->camera.liveview.is_enabled);

    // 5600 K through the colour-temperature binding.
    sigma->can_set[302] = SigmaCamera::Item{3, {2000, 11000, 100}};
    mtpsigma_read_ranges(*dev);
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_ColourTemperature, T("5600K")));
    EXPECT_EQ(sent(MTPSIGMA_SetCamDataGrp5).back(), (Bytes{4, 0x02, 0x00, 0xE0, 0x15, 0xFB}));

    // Focus position 300 as an item list with its checksum.
    ASSERT_TRUE(mtpsigma_write_focus_position(*dev, 300));
    EXPECT_EQ(sent(MTPSIGMA_SetCamDataGroupFocus).back(),
              (Bytes{20, 0, 0, 0, 1, 0, 0, 0, 81, 0, 3, 0, 1, 0, 0, 0, 0x2C, 1, 0, 0, 0, 0, 0, 0, 0x97}));

    // The snap of a capture and of an autofocus drive.
    ASSERT_TRUE(mtpsigma_snap(*dev, 2));
    ASSERT_TRUE(mtpsigma_snap(*dev, 3));
    EXPECT_EQ(sent(MTPSIGMA_SnapCommand), (std::vector<Bytes>{{2, 2, 1, 5}, {2, 3, 1, 6}}));

    // The clock in the year 2026, whatever today is: its year byte is 26.
    datetime_t now, target;
    datetime_init(now);
    datetime_init(target);
    datetime_now(now);
    datetime_set(target, 2026, 6, 15, 12, 0, 0, 0);
    ASSERT_TRUE(mtpsigma_write_datetime(*dev, (target.timestamp - now.timestamp) / 1000, TIMEUNIT_Milliseconds));
    ASSERT_EQ(sigma->clock.size(), 8u);
    EXPECT_EQ(sigma->clock[6], 26);
    EXPECT_EQ(sigma->clock[5], 6);
    EXPECT_EQ(sigma->bad_writes, 0);  // every write's length and checksum held
}

TEST_F(Sigma, SettingsAndBatteryFollowTheGroupBitmaps)
{
    // Group 1 with bitmap 1 = 0x3B (fields 0, 1, 3, 4, 5) and bitmap 2 = 0x11 (fields 8, 12).
    sigma->groups[1].clear();
    for (auto [field, v] : {std::pair{0, 0x70}, {1, 0x2B}, {3, 0}, {4, 0x40}, {5, 0xFD}, {8, 3}, {12, 8}})
        sigma->set_field(1, field, uint32_t(v));
    start();
    const uint8_t* s = dev->sigma.settings;
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ((Bytes{s[1], s[2], s[3], s[4], s[5]}), (Bytes{0x70, 0x2B, 0, 0x40, 0xFD}));
    EXPECT_TRUE(dev->sigma.frame_buffer_known);
    EXPECT_EQ(dev->sigma.frame_buffer_free, 3);
    EXPECT_EQ((Bytes{s[6], s[8], s[10]}), (Bytes{1, 1, 2}));  // program, drive, quality from group 2
    EXPECT_EQ(s[14] | (s[15] << 8), 5600);                     // group 5 field 1
    mtpsigma_update_power(*dev);
    EXPECT_EQ(dev->camera.powersource, POWERSOURCE_AC);
    EXPECT_EQ(dev->camera.battery_level, 100);

    // State 9 is unknown: the power stays as it was.
    sigma->set_field(1, 12, 9);
    mtpsigma_update_power(*dev);
    EXPECT_EQ(dev->camera.battery_level, 100);

    // The same 16 bytes again: nothing logged, no refresh asked.
    dev->refresh = 0;
    log.clear();
    mtpsigma_read_settings(*dev);
    EXPECT_EQ(dev->refresh, 0u);
    EXPECT_FALSE(log.saw("Sigma drive mode from camera"));
    EXPECT_FALSE(log.saw("Sigma colour temperature from camera"));
}

TEST_F(Sigma, BatteryStatesGiveLevelAndSource)
{
    struct Case {
        uint8_t state;
        int32_t level;
        PowerSource source;
    };
    const Case cases[] = {{1, 100, POWERSOURCE_Battery}, {2, 66, POWERSOURCE_Battery}, {3, 33, POWERSOURCE_Battery},
                          {4, 15, POWERSOURCE_Battery},  {5, 0, POWERSOURCE_Battery},  {6, 5, POWERSOURCE_Battery},
                          {7, 0, POWERSOURCE_Battery},   {8, 100, POWERSOURCE_AC},     {9, -1, POWERSOURCE_Unknown},
                          {10, 80, POWERSOURCE_Battery}, {11, 60, POWERSOURCE_Battery}, {0, -1, POWERSOURCE_Unknown}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        PowerSource source = PowerSource(99);
        EXPECT_EQ(mtpsigma_battery_level(c.state, &source), c.level);
        EXPECT_EQ(source, c.source);
    }
}

TEST_F(Sigma, CodesNameTheirValues)
{
    struct Case {
        CameraPropertyType type;
        uint8_t code;
        const char* name;  // null: no name
    };
    const Case cases[] = {
        {CAMERAPROPERTYTYPE_Aperture, 0x28, "4"},
        {CAMERAPROPERTYTYPE_Aperture, 0x2B, "4.5"},
        {CAMERAPROPERTYTYPE_Aperture, 0x20, "2.8"},
        {CAMERAPROPERTYTYPE_Aperture, 0x1D, "2.5"},
        {CAMERAPROPERTYTYPE_Aperture, 0, nullptr},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x08, "Bulb"},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x38, "1\""},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x70, "1/125"},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x10, "30\""},
        {CAMERAPROPERTYTYPE_ISO, 0x38, "800"},
        {CAMERAPROPERTYTYPE_ISO, 0x28, "200"},
        {CAMERAPROPERTYTYPE_Exposure, 0xFD, "-0.3"},
        {CAMERAPROPERTYTYPE_Exposure, 0x00, "0"},
        {CAMERAPROPERTYTYPE_Exposure, 0x0C, "+1.5"},
        {CAMERAPROPERTYTYPE_Quality, 18, "DNG + JPEG Fine"},
        {CAMERAPROPERTYTYPE_Quality, 3, nullptr},
        {CAMERAPROPERTYTYPE_ProgramMode, 0x14, "M"},
        {CAMERAPROPERTYTYPE_MeteringMode, 2, "Center-weighted"},
        {CAMERAPROPERTYTYPE_FocusMode, 1, "MF"},
        {CAMERAPROPERTYTYPE_DriveMode, 7, "Interval"},
        {CAMERAPROPERTYTYPE_WhiteBalance, 15, "Auto (Light Source)"},
        {CAMERAPROPERTYTYPE_WhiteBalance, 9, nullptr},
        {CAMERAPROPERTYTYPE_Storage, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.type)) + " " + std::to_string(c.code));
        string_t out;
        string_init(&out);
        EXPECT_EQ(mtpsigma_value_name(c.type, c.code, &out), c.name != nullptr);
        if (c.name)
            EXPECT_STREQ(string_cstr(&out), c.name);
        string_free(&out);
    }
    // The code bytes round to thirds and wrap negative values into the signed byte.
    EXPECT_EQ(mtpsigma_encode_apex(-1.0 / 3.0, 0), 0xFD);
    EXPECT_EQ(mtpsigma_encode_apex(4.0 + 1.0 / 3.0, 1), 0x2B);
    EXPECT_EQ(mtpsigma_encode_apex(8.0, -1), 0x38);
    EXPECT_NEAR(mtpsigma_decode_apex(0xFD, 0), -1.0 / 3.0, 1e-9);
}

TEST_F(Sigma, ExposureRangesComeFromTheCamerasRanges)
{
    start();
    // Without a range record the camera's value is shown alone and read-only.
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Aperture), std::vector<std::string>{"4"});
    EXPECT_FALSE(slot(CAMERAPROPERTYTYPE_Aperture).is_writeable);

    // 0 .. 1 APEX with step 0 is taken as thirds: four points.
    sigma->can_set[217] = SigmaCamera::Item{3, {0, 256, 0}};
    // -1 .. +1 in halves given as steps after the first; the smallest positive one wins.
    sigma->can_set[210] = SigmaCamera::Item{3, {uint16_t(2 * 256), uint16_t(3 * 256), 0, 512, 128}};
    sigma->can_set[215] = SigmaCamera::Item{3, {uint16_t(5 * 256), uint16_t(8 * 256), 256}};
    mtpsigma_read_ranges(*dev);
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Exposure), (std::vector<std::string>{"0", "+0.3", "+0.7", "+1.0"}));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_Exposure), "0");
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Aperture), (std::vector<std::string>{"2", "2.5", "2.8"}));
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_ISO), (std::vector<std::string>{"Auto", "100", "200", "400", "800"}));
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_ISO), "800");

    // ISO 400 writes field 3 (auto) off and field 4 in one group write; Auto switches field 3 on.
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_ISO, T("400")));
    EXPECT_EQ(sent(MTPSIGMA_SetCamDataGrp1).back(), (Bytes{4, 0x18, 0x00, 0, 0x30, 0x30 + 28}));
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_ISO, T("Auto")));
    EXPECT_EQ(sigma->groups[1][3], Bytes{1});
    mtpsigma_read_settings(*dev);
    range(CAMERAPROPERTYTYPE_ISO);
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_ISO), "Auto");
    EXPECT_EQ(sigma->bad_writes, 0);
}

TEST_F(Sigma, ColourTemperatureStepGrowsToTwoHundredEntries)
{
    start();
    sigma->can_set[302] = SigmaCamera::Item{3, {2000, 11000, 10}};
    mtpsigma_read_ranges(*dev);
    const std::vector<std::string> r = range(CAMERAPROPERTYTYPE_ColourTemperature);
    ASSERT_EQ(r.size(), 181u);
    EXPECT_EQ(r[1], "2050K");
    EXPECT_EQ(r.back(), "11000K");
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_ColourTemperature), "5600K");

    // Without a usable range the camera's kelvin stands alone, read-only.
    sigma->can_set[302] = SigmaCamera::Item{3, {2000, 11000, 0}};
    mtpsigma_read_ranges(*dev);
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_ColourTemperature), std::vector<std::string>{"5600K"});
    EXPECT_FALSE(slot(CAMERAPROPERTYTYPE_ColourTemperature).is_writeable);
}

TEST_F(Sigma, CameraControlModeLeavesOnlyExposureValuesWriteable)
{
    sigma->can_set[210] = SigmaCamera::Item{3, {512, 1024, 85}};
    sigma->can_set[212] = SigmaCamera::Item{3, {0, 2048, 85}};
    sigma->can_set[215] = SigmaCamera::Item{3, {1280, 2560, 85}};
    sigma->can_set[217] = SigmaCamera::Item{3, {uint16_t(-768), 768, 85}};
    sigma->can_set[302] = SigmaCamera::Item{3, {2000, 11000, 100}};
    start();
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_ControlMode, T("Camera")));
    EXPECT_EQ(sigma->op_permission, 1);
    EXPECT_FALSE(dev->camera.capture.is_supported);

    struct Case {
        CameraPropertyType type;
        bool writeable;
    };
    const Case cases[] = {
        {CAMERAPROPERTYTYPE_ProgramMode, false},  {CAMERAPROPERTYTYPE_MeteringMode, false},
        {CAMERAPROPERTYTYPE_WhiteBalance, false}, {CAMERAPROPERTYTYPE_Quality, false},
        {CAMERAPROPERTYTYPE_DriveMode, false},    {CAMERAPROPERTYTYPE_Aperture, true},
        {CAMERAPROPERTYTYPE_ShutterSpeed, true},  {CAMERAPROPERTYTYPE_ISO, true},
        {CAMERAPROPERTYTYPE_Exposure, true},      {CAMERAPROPERTYTYPE_ColourTemperature, true},
        {CAMERAPROPERTYTYPE_FocusMode, false},    {CAMERAPROPERTYTYPE_ControlMode, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        range(c.type);
        EXPECT_EQ(slot(c.type).is_writeable, c.writeable);
        EXPECT_FALSE(string_is_empty(&slot(c.type).value));
    }
    // Exposure compensation from -3 to +3: negative limits are signed.
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Exposure).front(), "-3.0");
    // A capture is refused before any traffic.
    camera->clear_commands();
    EXPECT_FALSE(mtpdevice_capture(*dev, T("shot"), 7));
    EXPECT_EQ(camera->count(MTPSIGMA_SnapCommand), 0);
    EXPECT_TRUE(log.saw("SIGFP-0001] Sigma: app trigger ignored - camera is in Camera control mode"));

    // Live view still switches, borrowing permission for the write.
    camera->clear_commands();
    ASSERT_TRUE(mtpdevice_enable_liveview(*dev, true));
    const std::vector<uint16_t> ops = {camera->commands()[0].op_code, camera->commands()[1].op_code,
                                       camera->commands()[2].op_code};
    EXPECT_EQ(ops, (std::vector<uint16_t>{MTPSIGMA_SetCamOpPermission, MTPSIGMA_SetCamDataGrp2,
                                          MTPSIGMA_SetCamOpPermission}));
    EXPECT_EQ(sigma->op_permission, 1);
}

TEST_F(Sigma, DriveModeAndManualFocus)
{
    start();
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_DriveMode, T("Continuous Low")));
    EXPECT_EQ(sigma->groups[2][0], Bytes{2});
    EXPECT_EQ(sigma->groups[4][7], Bytes{3});
    mtpsigma_read_settings(*dev);
    range(CAMERAPROPERTYTYPE_DriveMode);
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_DriveMode), "Continuous Low");
    // A drive mode the table does not know clears the value.
    sigma->set_field(2, 0, 9);
    mtpsigma_read_settings(*dev);
    range(CAMERAPROPERTYTYPE_DriveMode);
    EXPECT_EQ(value(CAMERAPROPERTYTYPE_DriveMode), "");

    // Focus 0 .. 1000, last known position 0: Near1 moves to 11, Far3 stays clamped at 0.
    dev->sigma.focus_position = 0;
    ASSERT_TRUE(mtpsigma_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Near1));
    EXPECT_EQ(dev->sigma.focus_position, 11);
    EXPECT_EQ(sigma->focus[81].elements, std::vector<uint16_t>{11});
    dev->sigma.focus_position = 0;
    ASSERT_TRUE(mtpsigma_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Far3));
    EXPECT_EQ(dev->sigma.focus_position, 0);
    EXPECT_FALSE(mtpsigma_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Invalid));
}

TEST_F(Sigma, ConnectRetriesConfigAndToleratesAClosedApplication)
{
    sigma->config_api_failures = 1;
    sigma->close_response = MTPRESPONSE_SessionNotOpen;
    sigma->movie[1] = SigmaCamera::Item{1, {2}};  // CINE: connect asks for STILL
    start();
    EXPECT_TRUE(log.saw("SIGFP-0001] Sigma: ConfigAPI failed - retrying after CloseApplication"));
    EXPECT_TRUE(log.saw("SIGFP-0001] Sigma: entered camera control mode"));
    EXPECT_EQ(dev->num_errors, 1);  // the first ConfigAPI; not the refused CloseApplication
    EXPECT_EQ(dev->sigma.movie_mode, 1);
    EXPECT_TRUE(dev->camera.capture.is_supported);
    EXPECT_TRUE(dev->camera.autofocus.is_supported);  // focus mode AF
}

// Answers that lie about their own sizes are skipped without reading past them.
TEST_F(Sigma, MalformedAnswersAreSkipped)
{
    start();
    uint8_t before[16];
    memcpy(before, dev->sigma.settings, 16);

    struct Case {
        const char* what;
        uint16_t op;
        Bytes bytes;
    };
    const Case cases[] = {
        {"group 1 shorter than its header", MTPSIGMA_GetCamDataGrp1, {0, 0x3B}},
        {"item list with a huge count", MTPSIGMA_GetCamCanSetInfo5, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xD2, 0, 3, 0}},
        {"item whose elements lie beyond the payload", MTPSIGMA_GetCamCanSetInfo5,
         {0, 0, 0, 0, 1, 0, 0, 0, 0xD2, 0, 3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF}},
        {"live-view length beyond the payload", MTPSIGMA_GetCamViewFrame, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 2, 0, 1}},
        {"live-view length below its header", MTPSIGMA_GetCamViewFrame, {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}},
        {"capture status of 6 bytes", MTPSIGMA_GetCamCaptStatus, {0, 1, 1, 2, 5, 0}},
        {"picture list with offsets outside", MTPSIGMA_GetPictFileInfo2,
         {0, 0, 0, 0, 3, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    dev->camera.liveview.is_enabled = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.op, c.bytes);
        mtpsigma_read_settings(*dev);
        mtpsigma_read_ranges(*dev);
        mtpsigma_update_power(*dev);
        mtpsigma_download_liveview(*dev);
        mtpsigma_poll(*dev);
        const uint8_t id = 1;
        EXPECT_EQ(mtpsigma_add_new_pictures(*dev, &id, 1), 0u);
    }
    EXPECT_EQ(memcmp(before, dev->sigma.settings, 16), 0);
    // Elements beyond the payload read as 0: the aperture range collapses to nothing usable.
    EXPECT_EQ(dev->sigma.ranges[0][2] | dev->sigma.ranges[0][4], 0);
    EXPECT_EQ(dev->camera.liveview.num_frames, 0u);
    EXPECT_TRUE(dev->objects_list.empty());
}

}  // namespace
