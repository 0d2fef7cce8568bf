// Sony properties against the scripted Sony camera: the extended DeviceInfo merge, the all-properties
// dataset of both protocols with its filters and settable rules, walks over lying or short datasets,
// the value texts of both formatters, and the camera-property bindings built on them.
#include "support/sony_fixture.h"

#include "qx/mtp/mtpgeneric.h"

#include <string>
#include <vector>

using namespace qxtest;

namespace {

// Feeds a scripted Sony camera with property records, has the device layer read them, and compares
// the resulting table entries, texts, camera slots and commands. Properties are added before
// setup(), and bindings are refreshed only after mtpsony_read_all_properties has filled the table,
// because a refresh works from the values last read. The free helpers flatten library arrays into
// standard vectors, so that one comparison covers length, order and content. Tests with a camera
// per table row rebuild the fixture inside their loop, and whatever follows such a loop works on
// the last row's camera.
constexpr uint16_t PROP_CompressionSetting = 0x5004, PROP_WhiteBalance = 0x5005, PROP_FNumber = 0x5007,
                   PROP_ExposureProgramMode = 0x500E, PROP_StillCaptureMode = 0x5013, PROP_ImageSize = 0xD203,
                   PROP_ShutterSpeed = 0xD20D, PROP_ColourTemperature = 0xD20F, PROP_StorageMode = 0xD222,
                   PROP_PXShootStatus = 0xD239, PROP_PXPhotos = 0xD23A, PROP_FileFormat = 0xD253,
                   PROP_BatteryLevel = 0xD218;

// Elements are read through the signed 64-bit accessor whatever their stored type, so 8, 16 and
// 32-bit properties can share one expectation type. An empty value set gives an empty vector.
std::vector<int64_t> values_of(const mtppropertyinfo_t& p)
{
    std::vector<int64_t> out;
    for (uint64_t i = 0; i < mtpvalue_array_size(p.dataset.values); ++i)
        out.push_back(mtpvalue_array_s64_at(p.dataset.values, i));
    return out;
}

// The texts are copied into std::string, so the result does not depend on the slot's array, which
// a later refresh may rebuild.
std::vector<std::string> range_of(const cameraproperty_t& slot)
{
    std::vector<std::string> out;
    for (uint64_t i = 0; i < stringarray_size(slot.range); ++i)
        out.push_back(string_cstr(&stringarray_get(slot.range, i)));
    return out;
}

// A raw value stands at the same index as its text in range_of. What it encodes depends on the
// binding: an index into one property's values, or two indices packed into one number.
std::vector<int32_t> raw_of(const mtpcameraproperty_t& binding)
{
    std::vector<int32_t> out;
    for (uint64_t i = 0; i < array_size(binding.raw_values); ++i)
        out.push_back(*array_get(binding.raw_values, i));
    return out;
}

class SonyProperties : public SonyTest {
protected:
    // The lookup result is dereferenced at once, so the code must already be in the device's
    // table. The tests ensure this by adding the property to the camera before setup().
    const mtppropertyinfo_t& entry(uint16_t code) { return *mtpdevice_find_property(*dev, code); }
    // The properties written (SetDevicePropValueEx) since the commands were last cleared, in order.
    std::vector<uint32_t> written() const
    {
        std::vector<uint32_t> codes;
        // Operation 0x9205 carries the property code as its first parameter. at(0) throws on a
        // command without parameters instead of reading past the end, so a malformed write fails
        // the test.
        for (const PtpCommand& c : camera->commands())
            if (c.op_code == 0x9205)
                codes.push_back(c.params.at(0));
        return codes;
    }
    // Builds an all-properties reply with a freely chosen count: the count in little-endian order,
    // four zero bytes that complete the 8-byte header, then the given record bytes. A count of 3
    // becomes 03 00 00 00 00 00 00 00. The count is not checked against the records, which lets a
    // case announce more than it delivers.
    std::vector<uint8_t> payload_u32(uint32_t count, const std::vector<uint8_t>& rest)
    {
        std::vector<uint8_t> out{uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24), 0, 0, 0, 0};
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }
};

// --- Datasets --------------------------------------------------------------------------------------

TEST_F(SonyProperties, RecordsFollowTheRulesOfTheProtocolVersion)
{
    struct Expect {
        uint16_t code;
        std::vector<int64_t> values;
        // Compared exactly: 1 means settable and 0 read only.
        uint8_t getset;
    };
    struct Case {
        uint16_t version;
        std::vector<Expect> expect;
    };
    // The camera offers this as the first FNumber list, and neither version may keep it: 300 takes
    // the second list, 200 the current value alone.
    const std::vector<int64_t> twelve{280, 320, 350, 400, 450, 500, 560, 630, 710, 800, 900, 1000};
    // Both rows run against the same five properties, so a difference between their expectations
    // comes from the protocol version and nothing else.
    const Case cases[] = {
        {300,
         {
             {PROP_StillCaptureMode, {1, 2, 0x8003}, 1},  // 0x12345 is no drive mode
             {PROP_FNumber, {400, 560}, 0},               // second list replaces the first; enabled 2: read only
             {PROP_ExposureProgramMode, {0x10002, 0x20003}, 0},  // always read only at 300
             {PROP_WhiteBalance, {2, 4, 0x8012}, 0},             // current appended; not enabled
         }},
        {200,
         {
             {PROP_StillCaptureMode, {1, 2, 0x8003}, 1},
             {PROP_FNumber, {400}, 1},  // stepped by command: the current value alone, settable anyway
             {PROP_ExposureProgramMode, {0x20003}, 1},  // enabled and an enumeration: the current one alone
             {PROP_WhiteBalance, {2, 4, 0x8012}, 1},
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // The framework calls SetUp and TearDown once per test, but each row needs a fresh device
        // and camera. Tearing down first releases what the previous row, or the framework's own
        // SetUp, has built.
        TearDown();
        SetUp();
        SonyCamera& s = make_camera(c.version);
        s.add_property(PROP_StillCaptureMode, MTPDATATYPE_UINT32, {1, 2, 0x8003, 0x12345}, 1);
        // The trailing 2 here, and the trailing false and 0 of WhiteBalance below, lead to a
        // read-only record at 300. At 200 the same records come out settable.
        s.add_property(PROP_FNumber, MTPDATATYPE_UINT16, twelve, 400, true, 2);
        s.set_second_enum(PROP_FNumber, {400, 560});
        s.add_property(PROP_ExposureProgramMode, MTPDATATYPE_UINT32, {0x10002, 0x20003}, 0x20003, true, 1);
        s.add_property(PROP_WhiteBalance, MTPDATATYPE_UINT16, {2, 4}, 0x8012, false, 0);
        s.add_range_property(PROP_ColourTemperature, MTPDATATYPE_UINT16, 2500, 9900, 100, 5500);
        ASSERT_TRUE(setup());
        // The expectations hold for one version only, so a set-up that settled on another version
        // should show here and not as a puzzling value mismatch.
        EXPECT_EQ(dev->sony.protocol_version, c.version);
        mtpsony_read_all_properties(*dev);
        for (const Expect& e : c.expect) {
            SCOPED_TRACE(e.code);
            EXPECT_TRUE(entry(e.code).is_valid);
            EXPECT_EQ(values_of(entry(e.code)), e.values);
            EXPECT_EQ(entry(e.code).getset, e.getset);
        }
        // The range expands to (9900 - 2500) / 100 + 1 = 75 values, both ends included. The size
        // is asserted and not just expected, because front() and back() on an empty vector are
        // undefined.
        const std::vector<int64_t> temperatures = values_of(entry(PROP_ColourTemperature));
        ASSERT_EQ(temperatures.size(), 75u);
        EXPECT_EQ(temperatures.front(), 2500);
        EXPECT_EQ(temperatures.back(), 9900);
        // Reading also logs each value through the text formatter, hence "5500K" and not the bare
        // number.
        EXPECT_TRUE(log.saw("SN42] PTP property value: SonyAlpha_ColourTemperature - 5500K"));
    }
}

TEST_F(SonyProperties, OnlyTheUmcMergeKeepsARepeatedCode)
{
    make_camera();
    ASSERT_TRUE(setup());
    // 0x9201 was in the standard DeviceInfo and again in the extended one.
    const auto listed = [this](uint16_t code) {
        int n = 0;
        // Each match adds 1, since the comparison converts to an int. A count is needed because a
        // plain membership test could not tell one entry from two. The list is read anew on each
        // call, so the same lambda serves before and after a merge.
        for (uint64_t i = 0; i < array_size(dev->deviceinfo.supported_operations); ++i)
            n += *array_get(dev->deviceinfo.supported_operations, i) == code;
        return n;
    };
    // The Alpha merge inside setup() has dropped the repeat. This count of 1 is the baseline for
    // the UMC merge below.
    EXPECT_EQ(listed(0x9201), 1);
    EXPECT_EQ(listed(0x9209), 1);

    camera->on(0x96FD, [](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        EXPECT_EQ(cmd.params, std::vector<uint32_t>{200});
        // The reply is a 16-bit version, then two lists, each with a 32-bit count ahead of its
        // 16-bit codes. The first list mixes kinds, and the merge sorts them by code: 0x9201 joins
        // the operations and 0xC204 the events. The second list brings the property 0xD6B0.
        mtpbuffer_write_u16(*out, 200);
        mtpbuffer_write_u32(*out, 3);
        for (uint16_t code : {0x9201, 0xC204, 0x2001})  // 0x2001 is of no class: dropped
            mtpbuffer_write_u16(*out, code);
        mtpbuffer_write_u32(*out, 1);
        mtpbuffer_write_u16(*out, 0xD6B0);
        return MTPRESPONSE_OK;
    });
    ASSERT_TRUE(mtpumc_read_ext_device_info(*dev));
    // The merge adds to the DeviceInfo that is already there, without looking for an existing
    // entry: 1 + 1 = 2.
    EXPECT_EQ(listed(0x9201), 2);
    EXPECT_TRUE(mtpdeviceinfo_has_event(dev->deviceinfo, 0xC204));
    EXPECT_TRUE(mtpdeviceinfo_has_property(dev->deviceinfo, 0xD6B0));
    EXPECT_TRUE(log.saw("unmapped UMC code: 2001"));

    // A list cut short merges nothing.
    camera->on(0x96FD, [](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        mtpbuffer_write_u16(*out, 200);
        // This first list is complete in itself. What is missing is the count of the second list,
        // so the merge must parse both before it touches the DeviceInfo; otherwise 0x9999 would
        // already have been added when the failure showed.
        mtpbuffer_write_u32(*out, 1);
        mtpbuffer_write_u16(*out, 0x9999);
        return MTPRESPONSE_OK;
    });
    EXPECT_FALSE(mtpumc_read_ext_device_info(*dev));
    EXPECT_EQ(listed(0x9999), 0);
}

TEST_F(SonyProperties, WalksEndWhereTheBytesEnd)
{
    SonyCamera& s = make_camera();
    s.add_property(PROP_StillCaptureMode, MTPDATATYPE_UINT32, {1, 2}, 1);
    // BatteryLevel is the probe for the whole walk: each case is judged by whether this record
    // became valid.
    s.add_property(PROP_BatteryLevel, MTPDATATYPE_UINT8, {}, 80);
    ASSERT_TRUE(setup());
    const std::vector<uint8_t> good = s.properties_dataset();
    // Drops the 8-byte header, so that every case can put its own count in front of otherwise
    // genuine records.
    const std::vector<uint8_t> records(good.begin() + 8, good.end());
    // A record for a code the table does not hold (0xD2FF), stepped over so the next one applies.
    const std::vector<uint8_t> stranger{0xFF, 0xD2, 0x02, 0x00, 0x01, 0x01, 0x07, 0x09, 0x00};
    // No length field says where a record ends. Even for an unknown code the walk has to use the
    // record's type to find its size, here 9 bytes with one-byte default and current values, or
    // the next record would be read from the wrong position.
    std::vector<uint8_t> with_stranger = stranger;
    with_stranger.insert(with_stranger.end(), records.begin(), records.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool applied;
    };
    // The count of 3 is correct: the stranger and two real records. "record cut short" announces 2
    // but sends only 9 bytes of records, and "header cut short" sends 2 of the 8 header bytes.
    const Case cases[] = {
        {"huge count, no records", payload_u32(0xFFFFFFFF, {}), false},
        {"huge count, then the records", payload_u32(0xFFFFFFFF, records), true},
        {"unknown code first", payload_u32(3, with_stranger), true},
        {"record cut short", payload_u32(2, std::vector<uint8_t>(records.begin(), records.begin() + 9)), false},
        {"header cut short", {0xFF, 0xFF}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the mark left by an earlier read. Without this, a rejected payload would look
        // applied after a good one.
        for (auto& e : dev->properties)
            e.second->is_valid = 0;
        s.values_payload = c.payload;
        mtpsony_read_all_properties(*dev);
        EXPECT_EQ(entry(PROP_BatteryLevel).is_valid != 0, c.applied);
        // The reset above clears is_valid alone and leaves current_value as it was, so the value
        // tells something only when a record was applied.
        if (c.applied) {
            EXPECT_EQ(mtpvalue_as_s32(entry(PROP_BatteryLevel).current_value), 80);
        }
    }

    // The UMC walk: a u64 count of 2^64-1 over nothing but one record.
    camera->on(0x96F6, [&](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        mtpbuffer_write_u64(*out, UINT64_MAX);
        mtpbuffer_write_u16(*out, PROP_BatteryLevel);
        const std::vector<uint8_t> body{0x02, 0x00, 0x01, 0x01, 0x10, 0x37, 0x00};  // u8: default 16, current 55
        mtpbuffer_write_bytes(*out, body.data(), body.size());
        return MTPRESPONSE_OK;
    });
    // Running out of bytes before the count is reached still counts as success. The 55 differs
    // from the 80 of the Alpha rows, so it must come from this one record.
    EXPECT_TRUE(mtpumc_read_all_properties(*dev));
    EXPECT_EQ(mtpvalue_as_s32(entry(PROP_BatteryLevel).current_value), 55);
}

// --- Value texts -----------------------------------------------------------------------------------

TEST_F(SonyProperties, ValueTexts)
{
    make_camera();
    ASSERT_TRUE(setup());
    using Format = void (*)(mtpdevice_t&, string_t&, const mtpvalue_t&, uint16_t);
    struct Case {
        Format format;
        uint16_t code;
        int64_t value;
        const char* text;
        // The type the value is stored as before formatting. 0xFC18 goes in as an unsigned 16-bit
        // value and must come out as "-1.0", so the formatter itself has to take it as signed:
        // -1000 thousandths.
        uint16_t type;
    };
    const Format alpha = mtpsony_compute_str, umc = mtpumc_compute_str;
    // Shutter speeds hold two 16-bit halves. With 1 in the upper half the text is "1/" and the
    // lower half: 0x000100FA gives 1/250. In the other Alpha rows the upper half counts tenths and
    // the lower half has no effect: 0x0014 is 20, so "2", despite the 7 below it, and 0x0019 is
    // 25, so "2.5".
    const Case cases[] = {
        {alpha, PROP_CompressionSetting, 19, "RAW + JPEG Normal", MTPDATATYPE_UINT8},
        {alpha, 0x500A, 0x8006, "AF DMF", MTPDATATYPE_UINT16},
        {alpha, 0x500B, 0x8005, "Spot Large", MTPDATATYPE_UINT16},
        {alpha, PROP_ExposureProgramMode, 0x78501, "Aperture Priority", MTPDATATYPE_UINT32},
        {alpha, PROP_ExposureProgramMode, 0x9805C, "Manual", MTPDATATYPE_UINT32},
        {alpha, PROP_StillCaptureMode, 0x78019, "DRO Bracket Low Speed", MTPDATATYPE_UINT32},
        {alpha, PROP_StillCaptureMode, 0x18010, "Continuous High Speed +", MTPDATATYPE_UINT32},
        {alpha, PROP_StillCaptureMode, 0x8002, "32770", MTPDATATYPE_UINT32},  // no row: generic
        {alpha, PROP_ImageSize, 2, "Medium", MTPDATATYPE_UINT8},
        {alpha, PROP_ShutterSpeed, 0x000100FA, "1/250", MTPDATATYPE_UINT32},
        {alpha, PROP_ShutterSpeed, 0x00140007, "2", MTPDATATYPE_UINT32},
        {alpha, PROP_ShutterSpeed, 0x00190001, "2.5", MTPDATATYPE_UINT32},
        {alpha, PROP_ShutterSpeed, 0x0004000A, "0.4", MTPDATATYPE_UINT32},
        {alpha, PROP_ColourTemperature, 5600, "5600K", MTPDATATYPE_UINT16},
        {alpha, 0xD21E, 0x01FFFFFF, "AUTO", MTPDATATYPE_UINT32},
        {alpha, 0xD21E, 800, "800", MTPDATATYPE_UINT32},
        {alpha, PROP_StorageMode, 17, "Both", MTPDATATYPE_UINT16},
        {alpha, PROP_PXShootStatus, 1, "On", MTPDATATYPE_UINT8},
        {alpha, PROP_PXPhotos, 16, "16 photos", MTPDATATYPE_UINT8},
        {alpha, 0xD23B, 0, "0.5s", MTPDATATYPE_UINT16},
        {alpha, 0xD23B, 5, "5s", MTPDATATYPE_UINT16},
        {alpha, 0xD23B, 0xFFFF, "Shortest", MTPDATATYPE_UINT16},
        {alpha, 0xD252, 1, "Extra Fine", MTPDATATYPE_UINT8},
        {alpha, PROP_FileFormat, 2, "RAW + JPEG", MTPDATATYPE_UINT8},
        {alpha, 0xD25C, 2500, "2.5", MTPDATATYPE_UINT32},
        {alpha, 0xD25D, 0x1234AB, "001234AB", MTPDATATYPE_UINT32},
        {umc, 0xD6B0, 0x8014, "Speed Priority Continuous", MTPDATATYPE_UINT16},
        {umc, 0xD6B3, 2, "16:9", MTPDATATYPE_UINT8},
        {umc, 0xD6B8, 0x8003, "Fluorsecent Day White", MTPDATATYPE_UINT16},
        {umc, 0xD6B8, 0x8004, "Fluorsecent Daylight", MTPDATATYPE_UINT16},
        {umc, 0xD6B9, 19, "RAW + JPEG Normal", MTPDATATYPE_UINT8},
        {umc, 0xD6C3, 0xFC18, "-1.0", MTPDATATYPE_UINT16},
        {umc, 0xD6C3, 500, "500", MTPDATATYPE_UINT16},  // no row: generic
        {umc, 0xD6C5, 350, "3.5", MTPDATATYPE_UINT16},
        {umc, 0xD6C5, 1100, "11", MTPDATATYPE_UINT16},
        {umc, 0xD6CC, 0x8054, "Movie Intelligent AUTO", MTPDATATYPE_UINT16},
        {umc, 0xD6CF, 2, "Card", MTPDATATYPE_UINT16},
        {umc, 0xD6EA, 0xFFFFFFFE, "Bulb", MTPDATATYPE_UINT32},
        {umc, 0xD6EA, 0x000100FA, "1/250", MTPDATATYPE_UINT32},
        {umc, 0xD6F0, 3200, "3200K", MTPDATATYPE_UINT16},
        {umc, 0xD6F1, 14, "Battery & USB", MTPDATATYPE_UINT8},
        {umc, 0xD6F2, 0xFFFFFF, "AUTO", MTPDATATYPE_UINT32},
        {umc, 0xD6F2, 6400, "6400", MTPDATATYPE_UINT32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text(c.format, c.code, c.value, c.type), c.text);
    }

    // Alpha's 0xD2xx texts belong to the Alpha protocol only.
    dev->protocol = MTPPROTOCOL_SonyUMC;
    // The function called is still the Alpha one and the value is the 16 that gave "16 photos"
    // above. The device's protocol alone makes it fall back to the plain number.
    EXPECT_EQ(text(alpha, PROP_PXPhotos, 16, MTPDATATYPE_UINT8), "16");
    dev->protocol = MTPPROTOCOL_SonyAlpha;

    // UMC zoom: a byte array with one element at least, else the generic text.
    qx::MtpValue zoom(MTPDATATYPE_AUINT8);
    // One string takes both results, and the second must replace the first: "42 %" and not "[]42
    // %". The checks are EXPECT and not ASSERT, so a mismatch still reaches string_free below.
    string_t out;
    string_init(&out);
    mtpumc_compute_str(*dev, out, zoom, 0xD6BF);
    EXPECT_STREQ(string_cstr(&out), "[]");
    mtpvalue_array_push_u64(zoom, 42);
    mtpumc_compute_str(*dev, out, zoom, 0xD6BF);
    EXPECT_STREQ(string_cstr(&out), "42 %");
    string_free(&out);
}

// --- Bindings --------------------------------------------------------------------------------------

TEST_F(SonyProperties, QualityCombinesSizeAndCompression)
{
    struct Case {
        const char* name;
        std::vector<int64_t> sizes;  // ImageSize values (1 Large, 2 Medium, 3 Small)
        int64_t size, compression;   // the camera's current values
        const char* value;
        int32_t photos;
    };
    // Compression is the outer loop and size the inner one. RAW has no size of its own and appears
    // once, which gives 3 + 1 + 3 = 7 entries for three compressions and three sizes.
    const std::vector<std::string> seven{"JPEG Fine Large", "JPEG Fine Medium", "JPEG Fine Small", "RAW",
                                         "RAW + JPEG Fine Large", "RAW + JPEG Fine Medium",
                                         "RAW + JPEG Fine Small"};
    // The order of the rows matters: the write after the loop runs on the last row's camera, with
    // sizes {2, 3}, current size 3 and compression 16.
    const Case cases[] = {
        {"RAW + JPEG", {1, 2, 3}, 1, 20, "RAW + JPEG Fine Large", 2},
        {"JPEG", {1, 2, 3}, 1, 4, "JPEG Fine Large", 1},
        {"RAW at Small", {1, 2, 3}, 3, 16, "RAW", 1},
        {"no Large size", {2, 3}, 3, 16, "RAW", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        SonyCamera& s = make_camera();
        s.add_property(PROP_ImageSize, MTPDATATYPE_UINT8, c.sizes, c.size);
        s.add_property(PROP_CompressionSetting, MTPDATATYPE_UINT8, {4, 16, 20}, c.compression);
        ASSERT_TRUE(setup());
        mtpsony_read_all_properties(*dev);
        mtpcameraproperty_t& quality = binding(CAMERAPROPERTYTYPE_Quality);
        // The set-up picks the refresh function by the properties the camera has. This camera has
        // no FileFormat; with one, the next test expects a different function.
        ASSERT_EQ(quality.refresh, mtpsony_refresh_quality);
        ASSERT_TRUE(quality.refresh(*dev, quality));
        // In the rows with size 3 and RAW, the current size does not match the size index stored
        // for the RAW entry. The refresh therefore has to recognise RAW by its compression,
        // whatever the size.
        EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Quality).value), c.value);
        // The refresh also sets how many files one capture yields: 2 for RAW + JPEG, 1 for either
        // alone.
        EXPECT_EQ(dev->camera.photos_per_capture, uint32_t(c.photos));
        if (c.sizes.size() == 3) {
            EXPECT_EQ(range_of(slot(CAMERAPROPERTYTYPE_Quality)), seven);
            // A raw value packs the size index into the upper 16 bits and the compression index
            // into the lower 16. Index 1 in {4, 16, 20} is 16, which is RAW.
            EXPECT_EQ(raw_of(quality)[3], 0 << 16 | 1);  // RAW through the Large index
        } else {
            // With two sizes only two JPEG entries come before RAW, so it moves from index 3 to
            // index 2.
            EXPECT_EQ(raw_of(quality)[2], 0 << 16 | 1);  // RAW through the first size
        }
    }

    // Applying "JPEG Fine Small" from "RAW" (held at the first size) writes the size, then, a moment
    // later, the compression.
    camera->clear_commands();
    ASSERT_TRUE(mtpcameraproperty_set_value(binding(CAMERAPROPERTYTYPE_Quality), *dev, T("JPEG Fine Small")));
    // The size is written although the camera already stands at 3. Comparing the whole vector also
    // fixes the order and rules out further property writes.
    EXPECT_EQ(written(), (std::vector<uint32_t>{PROP_ImageSize, PROP_CompressionSetting}));
    // Exactly one wait is recorded, the pause between the two writes.
    EXPECT_EQ(s_sleeps, std::vector<int64_t>{5});
    EXPECT_EQ(camera->property(PROP_ImageSize)->current_value.u8, 3);
    EXPECT_EQ(camera->property(PROP_CompressionSetting)->current_value.u8, 4);
}

TEST_F(SonyProperties, QualityFromFileFormatWritesBothProperties)
{
    SonyCamera& s = make_camera();
    s.add_property(PROP_ImageSize, MTPDATATYPE_UINT8, {1, 2}, 1);
    s.add_property(PROP_FileFormat, MTPDATATYPE_UINT8, {1, 2, 3}, 3);
    // Compression is present but must play no part once FileFormat exists: the text below is "JPEG
    // Large" without "Fine", and applying a value does not write this property.
    s.add_property(PROP_CompressionSetting, MTPDATATYPE_UINT8, {4}, 4);
    ASSERT_TRUE(setup());
    mtpsony_read_all_properties(*dev);
    mtpcameraproperty_t& quality = binding(CAMERAPROPERTYTYPE_Quality);
    ASSERT_EQ(quality.refresh, mtpsony_refresh_quality_fileformat);
    ASSERT_TRUE(quality.refresh(*dev, quality));
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Quality).value), "JPEG Large");
    camera->clear_commands();
    ASSERT_TRUE(mtpcameraproperty_set_value(quality, *dev, T("RAW + JPEG Medium")));
    // The format goes first and the size second, the reverse of the order used with
    // CompressionSetting, where the size leads.
    EXPECT_EQ(written(), (std::vector<uint32_t>{PROP_FileFormat, PROP_ImageSize}));
    EXPECT_EQ(camera->property(PROP_FileFormat)->current_value.u8, 2);
    EXPECT_EQ(camera->property(PROP_ImageSize)->current_value.u8, 2);
}

TEST_F(SonyProperties, ColourTemperatureOnlyUnderItsWhiteBalance)
{
    SonyCamera& s = make_camera();
    s.add_property(PROP_WhiteBalance, MTPDATATYPE_UINT16, {4, 0x8012}, 4);
    s.add_property(PROP_ColourTemperature, MTPDATATYPE_UINT16, {5000, 5500, 6000}, 5500);
    ASSERT_TRUE(setup());
    mtpcameraproperty_t& temperature = binding(CAMERAPROPERTYTYPE_ColourTemperature);
    // A reference to the live slot, so each refresh in the loop shows through it without another
    // lookup.
    const cameraproperty_t& shown = slot(CAMERAPROPERTYTYPE_ColourTemperature);
    struct Step {
        int64_t white_balance;
        const char* value;
        bool writeable;
    };
    for (const Step step : {Step{4, "", false}, Step{0x8012, "5500K", true}}) {
        SCOPED_TRACE(step.white_balance);
        // This changes the camera only. The device learns of it through the read that follows, and
        // the slot only through the refresh after that, so the three calls must stay in this
        // order.
        camera->set_current(PROP_WhiteBalance, step.white_balance);
        mtpsony_read_all_properties(*dev);
        ASSERT_TRUE(temperature.refresh(*dev, temperature));
        // The list of temperatures stays the same in both steps. Only the shown value and the
        // writeable flag depend on the white balance.
        EXPECT_EQ(range_of(shown), (std::vector<std::string>{"5000K", "5500K", "6000K"}));
        EXPECT_STREQ(string_cstr(&shown.value), step.value);
        EXPECT_EQ(shown.is_writeable, step.writeable);
    }
}

TEST_F(SonyProperties, PixelShiftStorageAndStepping)
{
    SonyCamera& s = make_camera();
    s.add_property(PROP_PXPhotos, MTPDATATYPE_UINT8, {1, 4, 16}, 4);
    s.add_property(PROP_PXShootStatus, MTPDATATYPE_UINT8, {0, 1}, 0);
    s.add_property(PROP_ShutterSpeed, MTPDATATYPE_UINT32, {0x000100FA}, 0x000100FA);
    ASSERT_TRUE(setup());
    mtpsony_read_all_properties(*dev);

    mtpcameraproperty_t& shift = binding(CAMERAPROPERTYTYPE_PixelShiftMode);
    ASSERT_TRUE(shift.refresh(*dev, shift));
    EXPECT_EQ(range_of(slot(CAMERAPROPERTYTYPE_PixelShiftMode)),
              (std::vector<std::string>{"Off", "4 photos", "16 photos"}));
    // -1 marks "Off"; the others are indices into the PXPhotos values {1, 4, 16}. Index 0, a
    // single photo, is left out because "Off" takes its place.
    EXPECT_EQ(raw_of(shift), (std::vector<int32_t>{-1, 1, 2}));
    // PXPhotos currently says 4, but PXShootStatus is 0, and that decides.
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_PixelShiftMode).value), "Off");
    // The argument is a position in the range: 2 is "16 photos" and 0 is "Off". Turning it on
    // writes the photo count and sends control 0xD2D4 with 2; turning it off sends only the
    // control with 1, so the count stays at 16.
    ASSERT_TRUE(shift.apply_index(*dev, shift, 2));
    ASSERT_TRUE(shift.apply_index(*dev, shift, 0));
    EXPECT_EQ(presses(), (std::vector<std::pair<uint16_t, uint16_t>>{{0xD2D4, 2}, {0xD2D4, 1}}));
    EXPECT_EQ(camera->property(PROP_PXPhotos)->current_value.u8, 16);

    // Without StorageMode: "Disk", fixed.
    mtpcameraproperty_t& storage = binding(CAMERAPROPERTYTYPE_Storage);
    ASSERT_TRUE(storage.refresh(*dev, storage));
    EXPECT_EQ(range_of(slot(CAMERAPROPERTYTYPE_Storage)), std::vector<std::string>{"Disk"});
    EXPECT_FALSE(slot(CAMERAPROPERTYTYPE_Storage).is_writeable);
    // The refresh sets the device's storage target too, even when the camera has no property for
    // it.
    EXPECT_EQ(dev->storage_target, STORAGETARGET_Disk);

    // Below version 300 exposure steps by the camera's dial: -2 is the data word 0xFFFE.
    sony->device_commands.clear();
    mtpcameraproperty_t& shutter = binding(CAMERAPROPERTYTYPE_ShutterSpeed);
    ASSERT_EQ(shutter.increment, mtpsony_increment_by_command);
    EXPECT_TRUE(shutter.increment(*dev, shutter, 0));
    EXPECT_TRUE(shutter.increment(*dev, shutter, -2));
    // Zero steps succeed without sending anything, and -2 travels as one command and not two: as a
    // 16-bit two's complement, 0x10000 - 2 = 0xFFFE.
    EXPECT_EQ(presses(), (std::vector<std::pair<uint16_t, uint16_t>>{{PROP_ShutterSpeed, 0xFFFE}}));
}

TEST_F(SonyProperties, StorageModeSetsTheStorageTargetAndVersion300StepsByList)
{
    SonyCamera& s = make_camera(300);
    s.add_property(PROP_StorageMode, MTPDATATYPE_UINT16, {1, 16, 17}, 16);
    // Two speeds, 1/250 and 1/200, give a list that can be stepped through. At 300 the generic
    // list stepping is bound in place of the dial command.
    s.add_property(PROP_ShutterSpeed, MTPDATATYPE_UINT32, {0x000100FA, 0x000100C8}, 0x000100FA);
    ASSERT_TRUE(setup());
    mtpsony_read_all_properties(*dev);
    mtpcameraproperty_t& storage = binding(CAMERAPROPERTYTYPE_Storage);
    ASSERT_TRUE(storage.refresh(*dev, storage));
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Storage).value), "Card");
    EXPECT_EQ(dev->storage_target, STORAGETARGET_Card);
    EXPECT_EQ(binding(CAMERAPROPERTYTYPE_ShutterSpeed).increment, mtpgeneric_increment_property);
}

}  // namespace
