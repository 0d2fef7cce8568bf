// The portable-device values: number conversion and log texts of every variant type, the checked
// getters, the value dump, GUID parsing, the name tables, the result check and the hung codes.
#include "../core/support/core_fixture.h"

#include "qx/cameratransport/wpdvalues.h"

#include <cmath>

using namespace qx;
using namespace qxtest;

namespace {

wpdvariant_t bytes_of(uint16_t type, std::vector<uint8_t> bytes)
{
    wpdvariant_t v;
    v.type = type;
    v.bytes = std::move(bytes);
    return v;
}

wpdvariant_t of_type(uint16_t type)
{
    wpdvariant_t v;
    v.type = type;
    return v;
}

const wpdguid_t UNLISTED = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

}  // namespace

TEST(WpdValues, ToU32ExtendsTruncatesAndIgnoresOtherTypes)
{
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
    wpdvariant_t hundred = bytes_of(WPDVT_VectorUI1, std::vector<uint8_t>(100, 7));
    std::string first32;
    for (int i = 0; i < 32; ++i)
        first32 += "7, ";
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
    EXPECT_EQ(wpd_propvariant_format(of_type(WPDVT_Object)).substr(0, 2), "0x");
}

TEST(WpdValues, GettersCheckPresenceAndType)
{
    const wpdkey_t key = WPD_PROPERTY_MTP_EXT_RESPONSE_CODE;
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
        wpdvalues_set_string(values, WPD_OBJECT_ID, "o1");
        if (c.present)
            wpdvalues_set(values, key, c.value);
        uint32_t out = 0;
        EXPECT_EQ(wpdvalues_get_u32(values, key, out), c.expected);
        if (c.expected == WPDRESULT_OK)
            EXPECT_EQ(out, 0x2001u);
    }
    wpdvalues_t values;
    wpdvalues_set_u32(values, key, 1);
    wpdvalues_set_u32(values, key, 2);
    EXPECT_EQ(values.items.size(), 1u) << "setting a key again replaces its value";
}

TEST(WpdValues, DumpListsKeysAndParameterCollections)
{
    wpdvariant_t params;
    params.type = WPDVT_Object;
    params.items = {wpdvariant_unsigned(WPDVT_UI4, 1), wpdvariant_unsigned(WPDVT_UI4, 0xC201)};
    wpdvalues_t values;
    wpdvalues_set(values, WPD_PROPERTY_MTP_EXT_EVENT_PARAMS, params);
    wpdvalues_set_string(values, WPD_OBJECT_ID, "o1A2B");
    wpdvalues_set(values, wpdkey_t{UNLISTED, 9}, wpdvariant_bool(true));
    std::string out = "attrs:";
    wpd_values_dump(values, out, 2);
    EXPECT_EQ(out, "attrs:\n  PROPERTY_MTP_EXT_EVENT_PARAMS: \n    1\n    49665\n  OBJECT_ID: o1A2B\n  unknown: true");
}

TEST(WpdValues, GuidsParseAndNameFromTheTables)
{
    wpdguid_t g{};
    EXPECT_TRUE(wpdguid_parse("{613ca327-ab93-4900-b4fa-895bb5874b79}", g));
    EXPECT_TRUE(g == WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE);
    EXPECT_TRUE(wpdguid_parse("613CA327-AB93-4900-B4FA-895BB5874B79", g));
    for (const char* bad : {"", "{613ca327-ab93-4900-b4fa-895bb5874b7}", "{613ca327-ab93-4900-b4fa-895bb5874b7x}",
                            "{613ca327+ab93-4900-b4fa-895bb5874b79}", "{613ca327-ab93-4900-b4fa-895bb5874b79"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(wpdguid_parse(bad, g));
    }
    EXPECT_STREQ(wpd_guid_name(wpdguid_t{}), "CATEGORY_NULL");
    EXPECT_STREQ(wpd_guid_name(wpd_vendor_event_guid(0xC204)), "EVENT_SONYUMC_CAPTURE_COMPLETE");
    EXPECT_STREQ(wpd_guid_name(wpd_vendor_event_guid(0xC205)), "unknown");
    EXPECT_STREQ(wpd_key_name(WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN),
                 "PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN");
    EXPECT_STREQ(wpd_key_name(WPD_PROPERTY_MTP_EXT_EVENT_PARAMS), "PROPERTY_MTP_EXT_EVENT_PARAMS")
        << "the same property id in another set is another key";
    EXPECT_STREQ(wpd_key_name(wpdkey_t{UNLISTED, 2}), "unknown");
}

class WpdResultTest : public LogContextTest {};

TEST_F(WpdResultTest, CheckLogsFailuresAndHungCodesAreKnown)
{
    EXPECT_FALSE(com_check(0, "step"));
    EXPECT_EQ(log.count("step"), 0);
    EXPECT_TRUE(com_check(WPDRESULT_NotFound, "failed to get PTP num bytes read (read loop)"));
    EXPECT_TRUE(log.saw("failed to get PTP num bytes read (read loop): 8ef00001 - value not found"));
    EXPECT_TRUE(com_check(1, "odd success code"));
    for (uint32_t code : {0x802A0002u, 0x802A0006u, 2u, 31u, 121u, 1117u, 1167u, 1460u})
        EXPECT_TRUE(wpd_has_hung(int32_t(code))) << std::hex << code;
    for (uint32_t code : {0u, 1u, 0x802A0001u, 0x80070002u, 0x8EF00001u})
        EXPECT_FALSE(wpd_has_hung(int32_t(code))) << std::hex << code;
}
