// Fujifilm properties and live view against the scripted X-T4: when a property may be written, the
// aperture list of a zoom lens, the Priority and MediaRecord bindings, the value names, and live view
// with its open capture, zoom codes, focus-area moves and manual focus steps.
#include "support/fujifilm_fixture.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

using namespace qxtest;

namespace {

// The values below 0x2000 are PTP operation codes, the 0x50xx ones standard device properties and
// the 0xDxxx ones vendor properties. The enum is unscoped over uint16_t, so its names pass
// straight into helpers that take a uint16_t code.
enum : uint16_t {
    OP_GetObjectInfo = 0x1008,
    OP_DeleteObject = 0x100B,
    OP_TerminateOpenCapture = 0x1018,
    OP_InitiateOpenCapture = 0x101C,
    PROP_FNumber = 0x5007,
    PROP_FocusMode = 0x500A,
    PROP_ExposureTime = 0x500D,
    PROP_ProgramMode = 0x500E,
    PROP_ExposureIndex = 0x500F,
    PROP_ExposureBias = 0x5010,
    PROP_LiveZoom = 0xD01B,
    PROP_FocusPoints = 0xD025,
    PROP_FocalLength = 0xD170,
    PROP_FocusPos = 0xD171,
    PROP_Priority = 0xD207,
    PROP_MediaRecord = 0xD20C,
    PROP_LensZoomPos = 0xD38C,
    PROP_LensFNumberList = 0xD38D,
    PROP_FocusAreaCurrent = 0xD395,
};

class FujifilmProperties : public FujifilmTest {
protected:
    // Reads the descriptor through the device, so the answer is the getset the device holds after
    // its own rules, not the scripted camera's entry. A property that cannot be read counts as not
    // writeable.
    bool writeable(uint16_t code)
    {
        const mtppropertyinfo_t* p = mtpdevice_read_property(*dev, code, true);
        return p && p->getset != 0;
    }
    // Wraps the number in a value of the given PTP type before asking for its name, because type
    // and bits together choose the text: 0x8003 is 32771 as UINT16 but would be negative as INT16.
    // The result is copied out before the string is freed.
    std::string text(uint16_t code, int64_t v, uint16_t type)
    {
        qx::MtpValue value(type);
        mtpvalue_set_s64(value, v);
        string_t out;
        string_init(&out);
        mtpfujifilm_compute_str(*dev, out, value, code);
        std::string result = string_cstr(&out);
        string_free(&out);
        return result;
    }
    // Returns copies of the texts, so a range taken before an update can be compared with the slot
    // after it.
    std::vector<std::string> range(CameraPropertyType type)
    {
        std::vector<std::string> texts;
        for (uint64_t i = 0; i < stringarray_size(slot(type).range); ++i)
            texts.push_back(string_cstr(&stringarray_get(slot(type).range, i)));
        return texts;
    }
    // Changes the text inside the scripted camera behind the device's back. The invalidation has
    // to follow, or the device could go on using the value it read earlier.
    void set_string(uint16_t code, const char* value)
    {
        string_set_cstr(&camera->property(code)->current_value.str, value);
        mtpdevice_invalidate_property(*dev, code);
    }
};

TEST_F(FujifilmProperties, WriteableOnlyUnderTheComputerWithLiveViewOffAndByProgramMode)
{
    struct Case {
        const char* what;
        bool liveview;
        int16_t priority;
        int64_t mode;
        bool fnumber, time, bias;
    };
    // Priority 2 is the computer and 1 the camera. Modes 1, 3, 4 and 6 are the four exposure
    // programs. The last two rows repeat manual mode, where all three would be writeable, so live
    // view or the priority alone must account for the refusal.
    const Case cases[] = {
        {"manual", false, 2, 1, true, true, true},
        {"aperture priority", false, 2, 3, true, false, true},
        {"shutter priority", false, 2, 4, false, true, true},
        {"program", false, 2, 6, false, false, true},
        {"live view on", true, 2, 1, false, false, false},
        {"camera holds priority", false, 1, 1, false, false, false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera->set_current(PROP_ProgramMode, c.mode);
        // set_current changes the scripted camera only. The mode has to be read before the
        // exposure properties, so that the device judges them by this row's mode and not the
        // previous one.
        ASSERT_TRUE(mtpdevice_read_property(*dev, PROP_ProgramMode, true));
        // Priority and live view are set directly on the device, without a property write or an
        // open capture, so a row changes nothing but the state the rule looks at.
        dev->fujifilm.priority = c.priority;
        dev->camera.liveview.is_enabled = c.liveview;
        EXPECT_EQ(writeable(PROP_FNumber), c.fnumber);
        EXPECT_EQ(writeable(PROP_ExposureTime), c.time);
        EXPECT_EQ(writeable(PROP_ExposureBias), c.bias);
        EXPECT_TRUE(writeable(PROP_Priority));  // the camera's own flag, always
        EXPECT_TRUE(writeable(PROP_MediaRecord));
    }
    // The flag was raised by hand with no live view running behind it, so it is left off whichever
    // row comes last.
    dev->camera.liveview.is_enabled = false;
}

TEST_F(FujifilmProperties, AZoomLensMovingReplacesTheApertures)
{
    start();
    // Nothing in the test wrote this value: starting up already passed the camera's focal length
    // on as the lens position.
    EXPECT_EQ(camera_value(PROP_LensZoomPos), 2300);
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Aperture), (std::vector<std::string>{"2.8", "4", "5.6"}));

    // Simulates the user turning the zoom ring. Focal length and aperture list both change in the
    // camera, and both are invalidated before the next read.
    camera->set_current(PROP_FocalLength, 5500);
    mtpdevice_invalidate_property(*dev, PROP_FocalLength);
    set_string(PROP_LensFNumberList, "350,450,,630,800");
    camera->clear_commands();
    // Reading FNumber is what sets the exchange off: the new focal length goes out as the lens
    // position and the aperture list for it comes back. The update then carries the result into
    // the slot.
    ASSERT_TRUE(mtpdevice_read_property(*dev, PROP_FNumber, true));
    mtpdevice_update_properties(*dev);
    EXPECT_EQ(camera_value(PROP_LensZoomPos), 5500);
    // The list holds hundredths, so 350 becomes 3.5 and 800 becomes 8. The empty entry between the
    // two commas is dropped and yields neither a blank nor a zero aperture, which leaves four
    // choices from five fields.
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Aperture), (std::vector<std::string>{"3.5", "4.5", "6.3", "8"}));

    // The same focal length is not sent again; a property without an enumeration offers its value.
    camera->clear_commands();
    ASSERT_TRUE(mtpdevice_read_property(*dev, PROP_FNumber, true));
    EXPECT_EQ(property_writes(PROP_LensZoomPos), 0);
    // The scripted focal length has no enumeration, yet the descriptor handed out must contain one
    // value, the current 5500.
    const mtppropertyinfo_t* focal = mtpdevice_read_property(*dev, PROP_FocalLength, true);
    ASSERT_TRUE(focal);
    ASSERT_EQ(mtpvalue_array_size(focal->dataset.values), 1u);
    EXPECT_EQ(mtpvalue_array_s64_at(focal->dataset.values, 0), 5500);
}

TEST_F(FujifilmProperties, PriorityAndStorageBindings)
{
    start();
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_ControlMode), (std::vector<std::string>{"Camera", "App"}));
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_ControlMode).value), "Camera");
    EXPECT_EQ(range(CAMERAPROPERTYTYPE_Storage), (std::vector<std::string>{"Disk", "Both"}));
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Storage).value), "Disk");

    // The user hands control to the computer: autofocus and focus steps become available.
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_ControlMode, T("App")));
    // The choice has to arrive in two places: the property in the camera, and wanted_priority on
    // the device, which records what the user asked for.
    EXPECT_EQ(camera_value(PROP_Priority), 2);
    EXPECT_EQ(dev->fujifilm.wanted_priority, 2);
    EXPECT_TRUE(dev->camera.autofocus.is_supported);
    EXPECT_TRUE(dev->camera.liveview.is_focus_supported);

    // Without a card the camera cannot also record: "Both" becomes "Disk".
    dev->camera.num_cards = 0;
    mtpdevice_update_properties(*dev);
    // The request succeeds although the choice is replaced. The camera ends with 4, the value
    // behind "Disk", and the log line tells the user why "Both" was not applied.
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_Storage, T("Both")));
    EXPECT_EQ(camera_value(PROP_MediaRecord), 4);
    EXPECT_TRUE(log.saw("FX0001] no memory card present so unable to set storage mode: Both"));

    // On RAW Only is not offered: shown as "Disk", with an Error line.
    camera->set_current(PROP_MediaRecord, 2);
    mtpdevice_invalidate_property(*dev, PROP_MediaRecord);
    mtpdevice_update_properties(*dev);
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Storage).value), "Disk");
    // Index 0 is the place of "Disk" in the offered range, so text and index still agree for a
    // value that has no entry of its own.
    EXPECT_EQ(slot(CAMERAPROPERTYTYPE_Storage).index, 0);
    EXPECT_TRUE(log.saw("FX0001] Fujilfilm media record invalid: 2"));
}

// A descriptor as a camera sent it: FNumber declared a list of UINT16 with an empty enumeration. The
// same bytes declare the other list types and other properties too (empty lists read alike). Each is
// taken without choices, said once however often it is read again, the bindings keep what they
// showed (Priority and MediaRecord are read as numbers only), and nothing asserts.
TEST_F(FujifilmProperties, APropertyDeclaredAListIsTakenWithoutChoices)
{
    const std::string path = std::string(QX_TEST_SOURCE_DIR) + "/tests/mtpdevice/data/fujifilm-propdesc-array-type.bin";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file gives an empty vector, so this check also stops the test before the loop
    // below writes to the first four bytes.
    ASSERT_EQ(recorded.size(), 18u) << path;

    struct Case {
        uint16_t code;
        const char* name;
        uint16_t type;
        const char* type_name;
    };
    const Case cases[] = {
        {PROP_FNumber, "FNumber", MTPDATATYPE_AUINT16, "AUINT16"},
        {PROP_FNumber, "FNumber", MTPDATATYPE_AINT8, "AINT8"},
        {PROP_FNumber, "FNumber", MTPDATATYPE_AUINT32, "AUINT32"},
        {PROP_FNumber, "FNumber", MTPDATATYPE_AINT64, "AINT64"},
        {PROP_FNumber, "FNumber", MTPDATATYPE_ASTR, "ASTR"},
        {PROP_Priority, "Fujifilm_Priority", MTPDATATYPE_AUINT16, "AUINT16"},
        {PROP_MediaRecord, "Fujifilm_MediaRecord", MTPDATATYPE_ASTR, "ASTR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.type_name);
        // Each row gets a new device, camera and log. Without that, the handler of the previous
        // row would still answer, and the expected single log line would be counted across rows.
        TearDown();
        SetUp();
        start();
        // Taken while the descriptors are still the normal ones, as the reference for what the
        // bindings must keep showing.
        const std::vector<std::string> control = range(CAMERAPROPERTYTYPE_ControlMode);
        const std::vector<std::string> storage = range(CAMERAPROPERTYTYPE_Storage);
        std::vector<uint8_t> bytes = recorded;
        // A PTP property descriptor starts with the code and then the data type, each 16 bits with
        // the low byte first: 0xD207 is stored as 07 D2. The remaining bytes stay as recorded.
        bytes[0] = uint8_t(c.code);
        bytes[1] = uint8_t(c.code >> 8);
        bytes[2] = uint8_t(c.type);
        bytes[3] = uint8_t(c.type >> 8);
        // Replaces the answer to GetDevicePropDesc (0x1014) for every property, so the handler
        // must also serve the ones it does not alter: from the responder's table with 0x2001 (OK),
        // or 0x200A (property not supported) if there is no entry. It captures the bytes by value
        // because it is called again in later polls.
        camera->on(0x1014, [bytes, code = c.code](PtpResponder& r, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
            const uint16_t asked = uint16_t(cmd.params.at(0));
            if (asked == code) {
                mtpbuffer_write_bytes(*out, bytes.data(), bytes.size());
                return 0x2001;
            }
            const mtppropertyinfo_t* p = r.property(asked);
            if (!p)
                return 0x200A;
            mtppropertyinfo_write(*p, *out);
            return 0x2001;
        });
        camera->clear_commands();
        const mtppropertyinfo_t* property = mtpdevice_read_property(*dev, c.code, true);
        ASSERT_TRUE(property);
        // The descriptor is accepted with the list type it declared. It is not dropped or turned
        // into a number.
        EXPECT_EQ(property->datatype, c.type);
        EXPECT_EQ(mtpvalue_array_size(property->dataset.values), 0u);
        for (int round = 0; round < 3; ++round) {
            poll();
            mtpdevice_update_properties(*dev);
        }
        // One direct read plus at least one in each of the three rounds. This shows that the
        // property really was read again, so the single log line below is not just the effect of a
        // single read.
        EXPECT_GE(property_reads(c.code), 4);
        const std::string line = std::string("FX0001] PTP property ") + c.name + " is a list (" + c.type_name +
                                 ") without values to choose from: no choice offered";
        EXPECT_EQ(log.count(line), 1) << line;
        // Only in these rows is the aperture's own descriptor altered, so only here must its range
        // be empty.
        if (c.code == PROP_FNumber) {
            EXPECT_TRUE(range(CAMERAPROPERTYTYPE_Aperture).empty());
        }
        EXPECT_EQ(range(CAMERAPROPERTYTYPE_ControlMode), control);
        EXPECT_EQ(range(CAMERAPROPERTYTYPE_Storage), storage);
        EXPECT_EQ(log.count("ASSERT: "), 0);
    }
}

TEST_F(FujifilmProperties, ValueNames)
{
    struct Case {
        uint16_t code;
        int64_t value;
        uint16_t type;
        const char* text;
    };
    // Listed values win over the generic text. 7812 is listed as 1/125, while 10000 is not and
    // falls back to PTP's unit of a ten-thousandth of a second, giving 1. FNumber is in
    // hundredths, so 280 gives 2.8.
    const Case cases[] = {
        {PROP_ExposureTime, -1, MTPDATATYPE_INT32, "BULB"},
        {PROP_ExposureTime, 0, MTPDATATYPE_INT32, "unknown"},
        {PROP_ExposureTime, 64000180, MTPDATATYPE_INT32, "3600"},
        {PROP_ExposureTime, -2048000000, MTPDATATYPE_INT32, "2000"},
        {PROP_ExposureTime, 7812, MTPDATATYPE_UINT32, "1/125"},
        {PROP_ExposureTime, 10000, MTPDATATYPE_INT32, "1"},  // not listed: the generic text
        {PROP_ExposureIndex, -2, MTPDATATYPE_INT32, "AUTO 2"},
        {PROP_ExposureIndex, 0x8003, MTPDATATYPE_UINT16, "AUTO (1600)"},
        {0x5005, 0x8006, MTPDATATYPE_UINT16, "Shade"},
        {PROP_FocusMode, 0x8002, MTPDATATYPE_UINT16, "AF Continuous"},
        {PROP_ProgramMode, 3, MTPDATATYPE_UINT16, "Aperture Priority"},
        {0xD018, 7, MTPDATATYPE_UINT16, "RAW + JPEG Super Fine"},
        {0xD201, 5, MTPDATATYPE_UINT16, "Multiple Exposure"},
        {PROP_Priority, 2, MTPDATATYPE_UINT16, "PC"},
        {PROP_MediaRecord, 2, MTPDATATYPE_UINT16, "On RAW Only"},
        {PROP_FNumber, 280, MTPDATATYPE_UINT16, "2.8"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text(c.code, c.value, c.type), c.text);
    }
}

// --- Live view ---------------------------------------------------------------------------------------

class FujifilmLiveView : public FujifilmProperties {
protected:
    // Brings the device into running live view. The sensor size is fixed here because the pixel
    // distances in the focus-area table are worked out for 6000 x 4000. Camera properties a test
    // wants changed at start must be set before this call.
    void start_liveview()
    {
        start();
        dev->camera.liveview.sensor_width = 6000;
        dev->camera.liveview.sensor_height = 4000;
        ASSERT_TRUE(mtpdevice_enable_liveview(*dev, true));
        ASSERT_TRUE(dev->camera.liveview.is_enabled);
    }
};

TEST_F(FujifilmLiveView, OpenCaptureFramesAndSwitchingOff)
{
    start_liveview();
    // Live view has taken the priority for the computer, although the user left it with the
    // camera. The end of the test checks that it goes back to 1.
    EXPECT_EQ(camera_value(PROP_Priority), 2);
    EXPECT_EQ(camera_value(0xD173), 1);
    EXPECT_EQ(camera_value(0xD174), 1);
    // Kept because the capture must later be terminated under exactly this id.
    const uint32_t id = dev->fujifilm.open_capture_id;
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(dev->fujifilm.has_focus_area);

    mtpdevice_download_liveview(*dev);
    EXPECT_EQ(dev->camera.liveview.num_frames, 1u);
    EXPECT_EQ(buffer_num_bytes(dev->camera.liveview.image), 64u);
    // The camera keeps a frame as an object until it is deleted, so a downloaded frame must be
    // gone from it.
    EXPECT_FALSE(camera->object_info(FujifilmCamera::FIRST_FRAME));

    // A frame whose ObjectInfo cannot be read is deleted all the same, and shows nothing.
    camera->on(OP_GetObjectInfo, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return 0x2009; });
    mtpdevice_download_liveview(*dev);
    EXPECT_EQ(dev->camera.liveview.num_frames, 1u);
    EXPECT_FALSE(camera->object_info(FujifilmCamera::FIRST_FRAME + 1));
    // One deletion for the good frame and one for the frame that was refused.
    EXPECT_EQ(camera->count(OP_DeleteObject), 2);

    ASSERT_TRUE(mtpdevice_enable_liveview(*dev, false));
    EXPECT_FALSE(dev->camera.liveview.is_enabled);
    EXPECT_EQ(camera->commands().back().op_code, 0x1016);  // the user's priority back last
    EXPECT_EQ(camera_value(PROP_Priority), 1);
    int terminated = 0;
    // Compares the whole parameter list, so a termination with another id, or with extra
    // parameters, does not count. Exactly one must match.
    for (const PtpCommand& c : camera->commands())
        terminated += c.op_code == OP_TerminateOpenCapture && c.params == std::vector<uint32_t>{id};
    EXPECT_EQ(terminated, 1);
}

TEST_F(FujifilmLiveView, ZoomTakesTheBestCodeTheCameraAccepts)
{
    struct Case {
        const char* what;
        std::vector<int64_t> codes;
        std::set<uint16_t> refused;
        uint16_t zoom;
    };
    // The code number is not the ranking: among 1 to 4 code 3 wins, and when the camera refuses it
    // the next choice is 4, not 2. Code 1 is the unzoomed state that switching off returns to.
    const Case cases[] = {
        {"largest up to 6.6x", {1, 2, 3, 4}, {}, 3},
        {"else the smallest above", {1, 5, 6}, {}, 5},
        {"a refused code falls to the next best", {1, 2, 3, 4}, {3}, 4},
        {"refused above 6.6x too", {1, 5, 6}, {5}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Has to come before live view starts, so that the device finds this row's codes when it
        // reads the camera.
        camera->add_enum_property(PROP_LiveZoom, MTPDATATYPE_UINT16, c.codes, 1);
        fuji->refused_zooms = c.refused;
        start_liveview();
        // Starting live view has already opened a capture, so the restart is measured as a
        // difference from here.
        const uint32_t starts = uint32_t(camera->count(OP_InitiateOpenCapture));
        ASSERT_TRUE(mtpdevice_enable_liveview_zoom(*dev, true));
        EXPECT_EQ(camera_value(PROP_LiveZoom), c.zoom);
        EXPECT_EQ(dev->fujifilm.zoom_code, c.zoom);
        EXPECT_TRUE(dev->camera.liveview.is_zoom_enabled);
        EXPECT_EQ(uint32_t(camera->count(OP_InitiateOpenCapture)), starts + 1);  // takes effect on a restart
        // The table refuses either code 3 or code 5, so one of these two lines must be there. The
        // refusal is logged even though a later code succeeds.
        if (!c.refused.empty()) {
            EXPECT_TRUE(log.saw("Fujifilm live view zoom x6.0 (code 3): FAILED") ||
                        log.saw("Fujifilm live view zoom x8.0 (code 5): FAILED"));
        }
        ASSERT_TRUE(mtpdevice_enable_liveview_zoom(*dev, false));
        EXPECT_EQ(camera_value(PROP_LiveZoom), 1);
        EXPECT_FALSE(dev->camera.liveview.is_zoom_enabled);
    }
}

TEST_F(FujifilmLiveView, FocusAreaMovesInFocusPoints)
{
    struct Case {
        const char* what;
        int64_t points;  // FocusPoints: 2 and 4 are the dense grid
        int32_t x, y;    // sensor pixels
        const char* sent;  // null: nothing sent
    };
    // Sensor 6000 x 4000: focus points 420 px apart (210 px on the dense grid); y counts upwards.
    const Case cases[] = {
        {"clamped to 6", 1, 420 * 10, 0, "6,0,3"},
        {"dense grid clamps to 12", 2, 210 * 20, 0, "12,0,3"},
        {"dense grid, the other way", 4, -210 * 20, 0, "-12,0,3"},
        {"down two points", 1, 0, 420 * 2, "0,-2,3"},
        {"vertical limit", 1, 0, -420 * 9, "0,4,3"},
        {"under half a point", 1, 209, -209, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        camera->set_current(PROP_FocusPoints, c.points);
        start_liveview();
        camera->clear_commands();
        // A move too small to change the point is still a success; it just writes nothing.
        EXPECT_TRUE(mtpdevice_set_liveview_position(*dev, c.x, c.y));
        EXPECT_EQ(property_writes(PROP_FocusAreaCurrent), c.sent ? 1 : 0);
        if (c.sent) {
            EXPECT_STREQ(string_cstr(&camera->property(PROP_FocusAreaCurrent)->current_value.str), c.sent);
        }
    }
}

TEST_F(FujifilmLiveView, ManualFocusStepsAlongTheFocusScale)
{
    struct Case {
        const char* what;
        std::vector<int64_t> scale;  // INF, MOD, INF margin, MOD margin, DOF step, smallest step
        int64_t position;
        LiveviewFocusStep step;
        int64_t target;
    };
    // With INF at 0 and MOD at 1000, Near3 adds 225 and Far1 takes 10 off. On the reversed scale
    // near means downwards, so Near2 goes from 500 to 425. A smallest step of 40 replaces the 10,
    // giving 460. From 990, Near3 would reach 1215 but stops at MOD plus its margin, 1000 + 30.
    const Case cases[] = {
        {"Near3 moves towards MOD", {0, 1000, 0, 0, 20, 0}, 500, LIVEVIEWFOCUSSTEP_Near3, 725},
        {"Far1 towards INF", {0, 1000, 0, 0, 20, 0}, 500, LIVEVIEWFOCUSSTEP_Far1, 490},
        {"Near2 on a reversed scale", {1000, 0, 0, 0, 20, 0}, 500, LIVEVIEWFOCUSSTEP_Near2, 425},
        {"smallest step wins", {0, 1000, 0, 0, 20, 40}, 500, LIVEVIEWFOCUSSTEP_Far1, 460},
        {"clamped to the MOD margin", {0, 1000, 0, 30, 20, 0}, 990, LIVEVIEWFOCUSSTEP_Near3, 1030},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // The enumeration of this property carries the six scale parameters in a fixed order, not
        // a list of positions to choose from.
        camera->add_enum_property(PROP_FocusPos, MTPDATATYPE_INT16, c.scale, c.position);
        camera->set_current(PROP_FocusMode, 1);
        start_liveview();
        dev->camera.liveview.is_focus_supported = true;
        EXPECT_TRUE(mtpdevice_liveview_focus(*dev, c.step));
        EXPECT_EQ(camera_value(PROP_FocusPos), c.target);
    }
    // Not in MF: nothing moves.
    camera->set_current(PROP_FocusMode, 0x8001);
    // The device of the last row is reused, and its own focus move was a write to the same
    // property, so the record is cleared before counting.
    camera->clear_commands();
    EXPECT_FALSE(mtpdevice_liveview_focus(*dev, LIVEVIEWFOCUSSTEP_Near1));
    EXPECT_EQ(property_writes(PROP_FocusPos), 0);
    EXPECT_TRUE(log.saw("FX0001] Fujifilm focus move needs the camera in MF"));
}

// What the camera reports is used only when it makes sense: otherwise the hook refuses, logs, and
// sends nothing.
TEST_F(FujifilmLiveView, CameraDataThatMakesNoSenseMovesNothing)
{
    struct Case {
        const char* what;
        // Run before live view starts, so the device meets the odd descriptor from its first read
        // on. A null line means that the row checks no log text.
        std::function<void(PtpResponder&)> lie;
        std::function<bool(mtpdevice_t&)> act;
        uint16_t unwritten;
        const char* line;
    };
    // 4200 px is ten focus points, far more than the rounding threshold, so a missing write can
    // only come from the refusal.
    const auto move = [](mtpdevice_t& d) { return mtpdevice_set_liveview_position(d, 4200, 0); };
    // Focus support is switched on here so that the call gets as far as the scale and is not
    // turned away by the flag.
    const auto focus = [](mtpdevice_t& d) {
        d.camera.liveview.is_focus_supported = true;
        return mtpdevice_liveview_focus(d, LIVEVIEWFOCUSSTEP_Near1);
    };
    // Each row breaks one thing: separator and count in "12;4", the type of the focus area, the
    // sixth scale value missing, and six scale values of the wrong type.
    const Case cases[] = {
        {"focus area not three numbers", [](PtpResponder& c) { c.add_string_property(PROP_FocusAreaCurrent, {}, "12;4"); },
         move, PROP_FocusAreaCurrent, "FX0001] Fujifilm focus area not understood: \"12;4\""},
        {"focus area not a string",
         [](PtpResponder& c) { c.add_enum_property(PROP_FocusAreaCurrent, MTPDATATYPE_UINT16, {}, 7); }, move,
         PROP_FocusAreaCurrent, "FX0001] Fujifilm focus area not a string (2 bytes)"},
        {"focus scale of five values",
         [](PtpResponder& c) { c.add_enum_property(PROP_FocusPos, MTPDATATYPE_INT16, {0, 1000, 0, 0, 20}, 500); },
         focus, PROP_FocusPos, nullptr},
        {"focus scale as text", [](PtpResponder& c) { c.add_string_property(PROP_FocusPos, {"0", "1", "2", "3", "4", "5"}, "0"); },
         focus, PROP_FocusPos, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.lie(*camera);
        // The camera is put in MF, as otherwise the focus rows would be refused for the mode
        // before the scale is looked at.
        camera->set_current(PROP_FocusMode, 1);
        start_liveview();
        camera->clear_commands();
        EXPECT_FALSE(c.act(*dev));
        EXPECT_EQ(property_writes(c.unwritten), 0);
        if (c.line) {
            EXPECT_TRUE(log.saw(c.line));
        }
        EXPECT_EQ(log.count("ASSERT: "), 0);
    }
}

}  // namespace
