// The portable-device values: number conversion and log texts of every variant type, the checked
// getters, the value dump, GUID parsing, the name tables, the result check and the hung codes.
#include "../core/support/core_fixture.h"

#include "qx/cameratransport/wpdvalues.h"

#include <cmath>

using namespace qx;
using namespace qxtest;

namespace {

// Sets the type and the bytes directly, for the two byte vector types; the signed one reads 0xFF
// as -1.
wpdvariant_t bytes_of(uint16_t type, std::vector<uint8_t> bytes)
{
    wpdvariant_t v;
    v.type = type;
    v.bytes = std::move(bytes);
    return v;
}

// A variant with a type and no value, for types whose text depends on the type alone.
wpdvariant_t of_type(uint16_t type)
{
    wpdvariant_t v;
    v.type = type;
    return v;
}

// A GUID in none of the name tables, so looking it up has to give "unknown".
const wpdguid_t UNLISTED = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

}  // namespace

TEST(WpdValues, ToU32ExtendsTruncatesAndIgnoresOtherTypes)
{
    // Integers are widened by their own sign and then cut to the low 32 bits: 0x1234567890 gives
    // 0x34567890. Reals lose their fraction first, so -3.9 becomes -3, which is 0xFFFFFFFD. Text
    // is not parsed: "17" gives 0, as does a GUID.
    struct Case {
        const char* name;
        wpdvariant_t value;
        uint32_t expected;
    } cases[] = {
        {"1-byte signed is sign-extended", wpdvariant_signed(WPDVT_I1, -1), 0xFFFFFFFFu},
        {"2-byte signed is sign-extended", wpdvariant_signed(WPDVT_I2, -2), 0xFFFFFFFEu},
        {"1-byte unsigned is zero-extended", wpdvariant_unsigned(WPDVT_UI1, 200), 200},
        {"2-byte unsigned is zero-extended", wpdvariant_unsigned(WPDVT_UI2, 0xFFFF), 0xFFFF},
        {"a builder cuts to the type's width", wpdvariant_unsigned(WPDVT_UI1, 0x1FF), 0xFF},
        {"4-byte signed", wpdvariant_signed(WPDVT_I4, -1), 0xFFFFFFFFu},
        {"8-byte signed keeps its low half", wpdvariant_signed(WPDVT_I8, 0x1234567890LL), 0x34567890u},
        {"8-byte unsigned keeps its low half", wpdvariant_unsigned(WPDVT_UI8, 0xAABBCCDD11223344ULL), 0x11223344u},
        {"double truncated toward zero", wpdvariant_real(WPDVT_R8, 3.9), 3},
        {"negative double truncated toward zero", wpdvariant_real(WPDVT_R8, -3.9), 0xFFFFFFFDu},
        {"float", wpdvariant_real(WPDVT_R4, 2.5), 2},
        {"NaN", wpdvariant_real(WPDVT_R8, NAN), 0},
        {"a double beyond 64 bits saturates", wpdvariant_real(WPDVT_R8, 1e30), 0xFFFFFFFFu},
        {"boolean", wpdvariant_bool(true), 1},
        {"string", wpdvariant_string("17"), 0},
        {"GUID", wpdvariant_guid(UNLISTED), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wpd_propvariant_to_u32(c.value), c.expected);
    }
}

TEST(WpdValues, FormatGivesEachTypesText)
{
    // Longer than the formatter's limit, so that a large block of bytes does not flood the log.
    wpdvariant_t hundred = bytes_of(WPDVT_VectorUI1, std::vector<uint8_t>(100, 7));
    // The expected text keeps the ", " after the last element, as the shorter vectors do. The
    // string must outlive the table below, which holds a pointer into it.
    std::string first32;
    for (int i = 0; i < 32; ++i)
        first32 += "7, ";
    // Dates count days from 30 December 1899, with the time as the fraction: 45000.25 is 15 March
    // 2023 at 06:00. Before that day the fraction still counts forward, so -1.5 is 29 December at
    // 12:00. A date no calendar holds falls back to the text for unhandled types, with its type
    // number 7.
    struct Case {
        const char* name;
        wpdvariant_t value;
        const char* expected;
    } cases[] = {
        {"empty", of_type(WPDVT_Empty), "<empty>"},
        {"null", of_type(WPDVT_Null), "<null>"},
        {"2-byte signed", wpdvariant_signed(WPDVT_I2, -5), "-5"},
        {"int", wpdvariant_signed(WPDVT_Int, 123456), "123456"},
        {"double", wpdvariant_real(WPDVT_R8, 1.5), "1.500000"},
        {"date", wpdvariant_real(WPDVT_Date, 45000.25), "20230315 06:00:00.000"},
        {"date before the epoch day", wpdvariant_real(WPDVT_Date, -1.5), "18991229 12:00:00.000"},
        {"date out of every calendar", wpdvariant_real(WPDVT_Date, 1e12), "<7 not handled>"},
        {"wide string", wpdvariant_string("Z 6"), "Z 6"},
        {"error with its text", wpdvariant_error(0x1F, "device gone"), "device gone"},
        {"error without a text", wpdvariant_error(WPDRESULT_NotFound, ""), "value not found"},
        {"boolean", wpdvariant_bool(false), "false"},
        {"1-byte signed", wpdvariant_signed(WPDVT_I1, -1), "-1"},
        {"1-byte unsigned", wpdvariant_unsigned(WPDVT_UI1, 255), "255"},
        {"4-byte unsigned", wpdvariant_unsigned(WPDVT_UI4, 4000000000u), "4000000000"},
        {"8-byte signed", wpdvariant_signed(WPDVT_I8, -1), "-1"},
        {"8-byte unsigned", wpdvariant_unsigned(WPDVT_UI8, UINT64_MAX), "18446744073709551615"},
        {"listed GUID", wpdvariant_guid(WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE),
         "FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE"},
        {"unlisted GUID", wpdvariant_guid(UNLISTED), "unknown"},
        {"signed byte vector", bytes_of(WPDVT_VectorI1, {0xFF, 1}), "-1, 1, "},
        {"unsigned byte vector", bytes_of(WPDVT_VectorUI1, {1, 2, 3}), "1, 2, 3, "},
        {"a 100-byte vector shows its first 32", hundred, first32.c_str()},
        {"a type without a text", of_type(14), "<14 not handled>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wpd_propvariant_format(c.value), c.expected);
    }
    // An object's text goes on with a value that differs from run to run, so only its start is
    // compared.
    EXPECT_EQ(wpd_propvariant_format(of_type(WPDVT_Object)).substr(0, 2), "0x");
}

TEST(WpdValues, GettersCheckPresenceAndType)
{
    // The getter is strict where wpd_propvariant_to_u32() converts: even a 2-byte unsigned value
    // is a type mismatch.
    const wpdkey_t key = WPD_PROPERTY_MTP_EXT_RESPONSE_CODE;
    // An error stored as the value becomes the getter's result. A caller that checks the result
    // therefore sees the device's own code, such as 0x802A0006, and not just a wrong type.
    struct Case {
        const char* name;
        bool present;
        wpdvariant_t value;
        int32_t expected;
    } cases[] = {
        {"missing", false, {}, WPDRESULT_NotFound},
        {"4-byte unsigned", true, wpdvariant_unsigned(WPDVT_UI4, 0x2001), WPDRESULT_OK},
        {"an error value gives its code", true, wpdvariant_error(int32_t(0x802A0006), ""), int32_t(0x802A0006)},
        {"another type", true, wpdvariant_string("0x2001"), WPDRESULT_TypeMismatch},
        {"a narrower type", true, wpdvariant_unsigned(WPDVT_UI2, 1), WPDRESULT_TypeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wpdvalues_t values;
        // Another key is present in every row, so "missing" means that this key is absent and not
        // that the collection is empty.
        wpdvalues_set_string(values, WPD_OBJECT_ID, "o1");
        if (c.present)
            wpdvalues_set(values, key, c.value);
        uint32_t out = 0;
        EXPECT_EQ(wpdvalues_get_u32(values, key, out), c.expected);
        // The output is compared only after success; the test expects nothing of it when the
        // getter fails.
        if (c.expected == WPDRESULT_OK) {
            EXPECT_EQ(out, 0x2001u);
        }
    }
    // Without replacement a second set would leave two entries for one key, and a lookup could
    // return the old one.
    wpdvalues_t values;
    wpdvalues_set_u32(values, key, 1);
    wpdvalues_set_u32(values, key, 2);
    EXPECT_EQ(values.items.size(), 1u) << "setting a key again replaces its value";
}

TEST(WpdValues, DumpListsKeysAndParameterCollections)
{
    // A parameter collection is an object variant whose values are in items; the dump prints them
    // one to a line.
    wpdvariant_t params;
    params.type = WPDVT_Object;
    params.items = {wpdvariant_unsigned(WPDVT_UI4, 1), wpdvariant_unsigned(WPDVT_UI4, 0xC201)};
    wpdvalues_t values;
    wpdvalues_set(values, WPD_PROPERTY_MTP_EXT_EVENT_PARAMS, params);
    wpdvalues_set_string(values, WPD_OBJECT_ID, "o1A2B");
    wpdvalues_set(values, wpdkey_t{UNLISTED, 9}, wpdvariant_bool(true));
    // Text already in the string shows that the dump appends to it and does not overwrite it.
    std::string out = "attrs:";
    wpd_values_dump(values, out, 2);
    // Entries come in the order they were set. Each starts with a line break and the given indent
    // of 2, and nested items are indented by 2 more. Numbers are decimal, so 0xC201 reads 49665. A
    // key outside the tables is still listed, as "unknown".
    EXPECT_EQ(out, "attrs:\n  PROPERTY_MTP_EXT_EVENT_PARAMS: \n    1\n    49665\n  OBJECT_ID: o1A2B\n  unknown: true");
}

TEST(WpdValues, GuidsParseAndNameFromTheTables)
{
    wpdguid_t g{};
    // Braces are optional and case is ignored, as the next call shows.
    EXPECT_TRUE(wpdguid_parse("{613ca327-ab93-4900-b4fa-895bb5874b79}", g));
    EXPECT_TRUE(g == WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE);
    EXPECT_TRUE(wpdguid_parse("613CA327-AB93-4900-B4FA-895BB5874B79", g));
    // In turn: no text, a digit too few, a character that is no hex digit, a wrong separator, and
    // an opening brace without its closing one.
    for (const char* bad : {"", "{613ca327-ab93-4900-b4fa-895bb5874b7}", "{613ca327-ab93-4900-b4fa-895bb5874b7x}",
                            "{613ca327+ab93-4900-b4fa-895bb5874b79}", "{613ca327-ab93-4900-b4fa-895bb5874b79"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(wpdguid_parse(bad, g));
    }
    EXPECT_STREQ(wpd_guid_name(wpdguid_t{}), "CATEGORY_NULL");
    // The event code forms the first four hex digits of the GUID, so 0xC204 becomes
    // {C2040000-...}. 0xC205 has no name, and wpd_event_to_mtp() ignores it too.
    EXPECT_STREQ(wpd_guid_name(wpd_vendor_event_guid(0xC204)), "EVENT_SONYUMC_CAPTURE_COMPLETE");
    EXPECT_STREQ(wpd_guid_name(wpd_vendor_event_guid(0xC205)), "unknown");
    EXPECT_STREQ(wpd_key_name(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN),
                 "PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN");
    EXPECT_STREQ(wpd_key_name(WPD_PROPERTY_MTP_EXT_EVENT_PARAMS), "PROPERTY_MTP_EXT_EVENT_PARAMS")
        << "the same property id in another set is another key";
    EXPECT_STREQ(wpd_key_name(wpdkey_t{UNLISTED, 2}), "unknown");
}

TEST(WpdValues, NameTablesNameWhatTheLogReports)
{
    // Every row of the generated tables is there (the Windows 7 SDK's constants plus six vendor events),
    // and rows the log meets read as their names.
    EXPECT_EQ(wpd_num_guid_names(), 175u);
    EXPECT_EQ(wpd_num_key_names(), 556u);
    // The GUIDs are given as text and parsed, so a row also checks that the table's binary fields
    // are in the right order. The codes can be read off some of them: {38010000-...} is format
    // 0x3801 and {400D0000-...} is event 0x400D.
    struct GuidCase {
        const char* guid;
        const char* name;
    };
    const GuidCase guids[] = {
        {"{EF2107D5-A52A-4243-A26B-62D4176D7603}", "CONTENT_TYPE_IMAGE"},
        {"{27E2E392-A111-48E0-AB0C-E17705A05F85}", "CONTENT_TYPE_FOLDER"},
        {"{23F05BBC-15DE-4C2A-A55B-A9AF5CE412EF}", "FUNCTIONAL_CATEGORY_STORAGE"},
        {"{A726DA95-E207-4B02-8D44-BEF2E86CBFFC}", "EVENT_OBJECT_ADDED"},
        {"{E4CBCA1B-6918-48B9-85EE-02BE7C850AF9}", "EVENT_DEVICE_REMOVED"},
        {"{C1F62EB2-4BB3-479C-9CFA-05B5F3A57B22}", "OBJECT_FORMAT_ALL"},
        {"{38010000-AE6C-4804-98BA-C57B46965FE7}", "OBJECT_FORMAT_EXIF"},
        {"{30010000-AE6C-4804-98BA-C57B46965FE7}", "OBJECT_FORMAT_PROPERTIES_ONLY"},
        {"{EF6B490D-5CD8-437A-AFFC-DA8B60EE4A3C}", "OBJECT_PROPERTIES_V1"},
        {"{4D545058-8900-40B3-8F1D-DC246E1E8370}", "PROPERTIES_MTP_VENDOR_EXTENDED_DEVICE_PROPS"},
        {"{00000000-5738-4FF2-8445-BE3126691059}", "EVENT_MTP_VENDOR_EXTENDED_EVENTS"},
        {"{400D0000-5738-4FF2-8445-BE3126691059}", "EVENT_CAPTURE_COMPLETE"},
        {"{4D545058-1A2E-4106-A357-771E0819FC56}", "CATEGORY_MTP_EXT_VENDOR_OPERATIONS"},
        {"{4D545058-4FCE-4578-95C8-8698A9BC0F49}", "PROPERTIES_MTP_VENDOR_EXTENDED_OBJECT_PROPS"},
        {"{15AB1953-F817-4FEF-A921-5676E838F6E0}", "EVENT_PROPERTIES_V1"},
        {"{463DD662-7FC4-4291-911C-7F4C9CCA9799}", "DEVICE_PROPERTIES_V2"},
        {"{C2010000-5738-4FF2-8445-BE3126691059}", "EVENT_SONY_OBJECT_ADDED"},
        {"{C2060000-5738-4FF2-8445-BE3126691059}", "EVENT_SONY_REQUEST_OBJECT_TRANSFER"},
        {"{2D521CA8-C1B0-4268-A342-CF19321569BC}", "CATEGORY_SERVICE_METHODS"},
        {"{3E3595DA-4D71-49FE-A0B4-D4406C3AE93F}", "CLASS_EXTENSION_OPTIONS_V2"},
        // Later SDKs' object formats and property sets are outside the tables.
        {"{B9900000-AE6C-4804-98BA-C57B46965FE7}", "unknown"},
        {"{0373CD3D-4A46-40D7-B4D8-73E8DA74E775}", "unknown"},
    };
    for (const GuidCase& c : guids) {
        SCOPED_TRACE(c.guid);
        wpdguid_t g{};
        // Stops the test on a mistyped GUID; otherwise a lookup with a half-filled value would
        // report a misleading name.
        ASSERT_TRUE(wpdguid_parse(c.guid, g));
        EXPECT_STREQ(wpd_guid_name(g), c.name);
    }
    // A key is the pair of set and number, and neither part is enough alone: number 2 names an
    // object id in one set and a storage command in another.
    struct KeyCase {
        const char* set;
        uint32_t pid;
        const char* name;
    };
    // One set can hold both commands and properties, such as 18 and 1014 in the set that starts
    // with 4D545058-1A2E. Numbers 99, 13 and 1011 fall outside the rows of sets that are otherwise
    // known, and so give "unknown".
    const KeyCase keys[] = {
        {"{EF6B490D-5CD8-437A-AFFC-DA8B60EE4A3C}", 2, "OBJECT_ID"},
        {"{EF6B490D-5CD8-437A-AFFC-DA8B60EE4A3C}", 12, "OBJECT_ORIGINAL_FILE_NAME"},
        {"{63D64908-9FA1-479F-85BA-9952216447DB}", 6, "IMAGE_FNUMBER"},
        {"{FBD4FDAB-987D-4777-B3F9-726185A9312B}", 63, "CONTACT_RINGTONE"},
        {"{346F2163-F998-4146-8B01-D19B4C00DE9A}", 15, "VIDEO_FRAMERATE"},
        {"{01A3057A-74D6-4E80-BEA7-DC4C212CE50A}", 4, "STORAGE_CAPACITY"},
        {"{58C571EC-1BCB-42A7-8AC5-BB291573A260}", 13, "STILL_IMAGE_EXPOSURE_TIME"},
        {"{26D4979A-E643-4626-9E2B-736DC0C92FDC}", 7, "DEVICE_MANUFACTURER"},
        {"{26D4979A-E643-4626-9E2B-736DC0C92FDC}", 15, "DEVICE_TYPE"},
        {"{F0422A9C-5DC8-4440-B5BD-5DF28835658A}", 1003, "PROPERTY_COMMON_HRESULT"},
        {"{B3A2B22D-A595-4108-BE0A-FC3C965F3D4A}", 5, "COMMAND_OBJECT_RESOURCES_READ"},
        {"{D8F907A6-34CC-45FA-97FB-D007FA47EC94}", 2, "COMMAND_STORAGE_FORMAT"},
        {"{4FCD6982-22A2-4B05-A48B-62D38BF27B32}", 2, "COMMAND_STILL_IMAGE_CAPTURE_INITIATE"},
        {"{4D545058-1A2E-4106-A357-771E0819FC56}", 18, "COMMAND_MTP_EXT_GET_VENDOR_EXTENSION_DESCRIPTION"},
        {"{204D9F0C-2292-4080-9F42-40664E70F859}", 8, "CLIENT_SECURITY_QUALITY_OF_SERVICE"},
        {"{204D9F0C-2292-4080-9F42-40664E70F859}", 99, "unknown"},
        {"{C7C407BA-98FA-46B5-9960-23FEC124CFDE}", 0, "RESOURCE_THUMBNAIL"},
        {"{E81E79BE-34F0-41BF-B53F-F1A06AE87842}", 0, "RESOURCE_DEFAULT"},
        {"{24457E74-2E9F-44F9-8C57-1D1BCB170B89}", 1019, "PROPERTY_SERVICE_CAPABILITIES_COMMAND_OPTIONS"},
        {"{2D521CA8-C1B0-4268-A342-CF19321569BC}", 2, "COMMAND_SERVICE_METHODS_START_INVOKE"},
        {"{4D545058-1A2E-4106-A357-771E0819FC56}", 1014, "PROPERTY_MTP_EXT_VENDOR_EXTENSION_DESCRIPTION"},
        {"{00000000-0000-0000-0000-000000000000}", 0, "PROPERTY_NULL"},
        {"{B3A2B22D-A595-4108-BE0A-FC3C965F3D4A}", 13, "unknown"},
        {"{F0422A9C-5DC8-4440-B5BD-5DF28835658A}", 1011, "unknown"},
    };
    for (const KeyCase& c : keys) {
        SCOPED_TRACE(c.name);
        wpdkey_t k{};
        ASSERT_TRUE(wpdguid_parse(c.set, k.fmtid));
        // Only the set is parsed from text; the number is filled in separately before the lookup.
        k.pid = c.pid;
        EXPECT_STREQ(wpd_key_name(k), c.name);
    }
}

// The base class supplies the log capture that the check below reads its lines from.
class WpdResultTest : public LogContextTest {};

TEST_F(WpdResultTest, CheckLogsFailuresAndHungCodesAreKnown)
{
    // The check returns true for a failure, so callers write "if (com_check(...)) give up". Zero
    // is the success case and logs nothing.
    EXPECT_FALSE(com_check(0, "step"));
    EXPECT_EQ(log.count("step"), 0);
    EXPECT_TRUE(com_check(WPDRESULT_NotFound, "failed to get PTP num bytes read (read loop)"));
    EXPECT_TRUE(log.saw("failed to get PTP num bytes read (read loop): 8ef00001 - value not found"));
    // Anything but zero counts as a failure here, even a positive code, which COM itself treats as
    // success.
    EXPECT_TRUE(com_check(1, "odd success code"));
    // The list mixes full result codes with small plain system error numbers, and both forms have
    // to be recognised.
    for (uint32_t code : {0x802A0002u, 0x802A0006u, 2u, 31u, 121u, 1117u, 1167u, 1460u})
        EXPECT_TRUE(wpd_has_hung(int32_t(code))) << std::hex << code;
    // Codes are compared as a whole: 0x80070002 is not a hung code although its low half is 2,
    // which is one.
    for (uint32_t code : {0u, 1u, 0x802A0001u, 0x80070002u, 0x8EF00001u})
        EXPECT_FALSE(wpd_has_hung(int32_t(code))) << std::hex << code;
}
