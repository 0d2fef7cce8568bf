// PTP code names, device property names and value texts.
#include "qx/core/context.h"
#include "qx/core/memory.h"
#include "qx/core/stringarray.h"
#include "qx/mtp/mtpnames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// Copies by stored length instead of stopping at a terminator, so comparisons in these tests are
// by content and a failure prints readable text. Where a test needs the identity of a table entry
// it compares the pointers instead.
std::string str(const string_t* s)
{
    return std::string(string_cstr(s), string_length(s));
}

// The enumerators in this list also index the seven-element count arrays below, so each value has
// to stay under 7. A new protocol needs an entry here, larger arrays and a count in each row of
// kKinds. MTPPROTOCOL_Invalid is left out and is tried only by single cases.
const MtpProtocol kProtocols[] = {MTPPROTOCOL_Standard, MTPPROTOCOL_Canon,     MTPPROTOCOL_Fujifilm,
                                  MTPPROTOCOL_Nikon,    MTPPROTOCOL_SonyAlpha, MTPPROTOCOL_SonyUMC,
                                  MTPPROTOCOL_SigmaFP};

// Each test gets its own acquire and release of the context, so the look-ups run while it is held
// and no test depends on another having set it up.
class MtpNamesTest : public ::testing::Test {
protected:
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

// Both signatures take the protocol as a plain uint8_t, so MtpProtocol values convert implicitly
// at the calls. One pointer type per question lets the five code tables share the same loops.
typedef const string_t* (*name_fn)(uint8_t, uint16_t);
typedef bool (*known_fn)(uint8_t, uint16_t);

// Ties a raw table to the two functions that search it, so a test can walk the rows directly and
// then demand that the look-up agrees with what it saw.
struct Kind {
    const char* what;
    const mtpcodename_t* rows;
    uint32_t num_rows;
    name_fn name;
    known_fn known;
    // Rows per protocol, in MtpProtocol order.
    uint32_t counts[7];
};

// The counts of a row add up to the table size asserted in the first test: for events 18 + 26 + 0
// + 5 + 4 + 1 + 0 = 54. Adding a name to a table therefore means changing both its protocol count
// here and the total there.
const Kind kKinds[] = {
    {"operation", mtp_operation_names, mtp_num_operation_names, mtpspec_operation_name, mtpspec_operation_is_known,
     {36, 95, 0, 42, 7, 6, 30}},
    {"event", mtp_event_names, mtp_num_event_names, mtpspec_event_name, mtpspec_event_is_known, {18, 26, 0, 5, 4, 1, 0}},
    {"format", mtp_format_names, mtp_num_format_names, mtpspec_format_name, mtpspec_format_is_known, {73, 5, 0, 0, 3, 3, 0}},
    {"response", mtp_response_names, mtp_num_response_names, mtpspec_response_name, mtpspec_response_is_known,
     {44, 1, 0, 19, 0, 0, 0}},
    {"property", mtp_property_names, mtp_num_property_names, mtpspec_property_name, mtpspec_property_is_known,
     {67, 121, 166, 285, 19, 47, 0}},
};

// The protocol whose block holds the row: vendor names begin with the protocol's name and '_'.
MtpProtocol row_protocol(const mtpcodename_t& row)
{
    std::string name = str(&row.name);
    for (MtpProtocol p : kProtocols) {
        // The underscore belongs to the match, so a name that merely starts with the same letters
        // is not taken for a vendor row. A name shorter than the prefix compares unequal, so no
        // length check is needed.
        std::string prefix = str(MtpProtocol_to_string(p)) + "_";
        if (p != MTPPROTOCOL_Standard && name.compare(0, prefix.size(), prefix) == 0)
            return p;
    }
    // Names without a vendor prefix land here, so a vendor row with a misspelt prefix is counted
    // as standard and shows up as two wrong counts in the table test.
    return MTPPROTOCOL_Standard;
}

// Walks the raw rows and looks each one up again. The owner comes from the row's name, the look-up
// goes by protocol and code, so a row placed under the wrong protocol or hidden by another row is
// noticed.
TEST_F(MtpNamesTest, TablesHoldEveryRowAndEachIsFoundUnderItsProtocol)
{
    EXPECT_EQ(mtp_num_operation_names, 216u);
    EXPECT_EQ(mtp_num_event_names, 54u);
    EXPECT_EQ(mtp_num_format_names, 84u);
    EXPECT_EQ(mtp_num_response_names, 64u);
    EXPECT_EQ(mtp_num_property_names, 705u);
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.what);
        uint32_t counts[7] = {};
        bool vendor_seen = false;
        for (uint32_t i = 0; i < k.num_rows; ++i) {
            const mtpcodename_t& row = k.rows[i];
            SCOPED_TRACE(str(&row.name));
            MtpProtocol p = row_protocol(row);
            // Counted before the shadowing check below, so the rows that leave the loop early
            // through continue are still part of the totals per protocol.
            ++counts[p];
            // Standard rows come first.
            vendor_seen = vendor_seen || p != MTPPROTOCOL_Standard;
            // vendor_seen latches at the first vendor row and stays set, so one standard row after
            // it is enough to fail, wherever in the table it stands.
            EXPECT_FALSE(vendor_seen && p == MTPPROTOCOL_Standard);
            const string_t* found = k.name(p, row.code);
            // A vendor row with a standard code is shadowed by the standard name (the Sony MP4 formats).
            if (p != MTPPROTOCOL_Standard && string_not_empty(k.name(MTPPROTOCOL_Standard, row.code))) {
                // Shadowing is accepted for this one format code only. A vendor row in another
                // table, or with another code, that collides with a standard one fails here
                // instead of being passed over silently.
                EXPECT_STREQ(k.what, "format");
                EXPECT_EQ(row.code, 0xB982);
                EXPECT_EQ(str(found), "MP4Container");
                continue;
            }
            // Comparing addresses also rules out duplicate codes within one protocol: the look-up
            // can return just one of two such rows, so the other would fail against its own name.
            EXPECT_EQ(found, &row.name);  // a reference into the table, not a copy
            EXPECT_TRUE(k.known(p, row.code));
            if (p == MTPPROTOCOL_Standard) {
                // Standard codes have to resolve to the same entry under each vendor protocol too,
                // which is why OpenSession is found for 0x1002 under Fujifilm although that vendor
                // has no operation rows.
                for (MtpProtocol q : kProtocols)
                    EXPECT_EQ(k.name(q, row.code), &row.name);
            }
        }
        for (MtpProtocol p : kProtocols)
            EXPECT_EQ(counts[p], k.counts[p]) << str(MtpProtocol_to_string(p));
    }
}

struct NameCase {
    name_fn name;
    MtpProtocol protocol;
    uint16_t code;
    const char* expected;  // "" for no name
};

// The same code can mean different things per vendor: 0x9201 is Nikon_StartLiveView under Nikon,
// SonyAlpha_SetPCMode under SonyAlpha and nothing under Fujifilm. A look-up may fall back to the
// standard names but must not borrow from another vendor.
TEST_F(MtpNamesTest, CodesAreNamedForTheirProtocol)
{
    const NameCase cases[] = {
        {mtpspec_operation_name, MTPPROTOCOL_Canon, 0x9101, "Canon_GetStorageIDs"},
        {mtpspec_operation_name, MTPPROTOCOL_Standard, 0x9101, ""},
        {mtpspec_operation_name, MTPPROTOCOL_Nikon, 0x9101, ""},
        {mtpspec_operation_name, MTPPROTOCOL_Nikon, 0x9201, "Nikon_StartLiveView"},
        {mtpspec_operation_name, MTPPROTOCOL_SonyAlpha, 0x9201, "SonyAlpha_SetPCMode"},
        {mtpspec_operation_name, MTPPROTOCOL_Fujifilm, 0x9201, ""},
        {mtpspec_operation_name, MTPPROTOCOL_Fujifilm, 0x1002, "OpenSession"},
        {mtpspec_operation_name, MTPPROTOCOL_SonyUMC, 0x96FE, "SonyUMC_SDIO_Connect"},
        {mtpspec_operation_name, MTPPROTOCOL_SigmaFP, 0x9033, "SigmaFP_GetCamDataGroupMovie"},
        {mtpspec_operation_name, MTPPROTOCOL_Canon, 0x9033, "Canon_GetMACAddress"},
        {mtpspec_operation_name, MTPPROTOCOL_Canon, 0x1000, ""},
        {mtpspec_event_name, MTPPROTOCOL_Canon, 0x4000, "Undefined"},
        {mtpspec_event_name, MTPPROTOCOL_Canon, 0xC101, "Canon_RequestGetEvent"},
        {mtpspec_event_name, MTPPROTOCOL_Nikon, 0xC101, "Nikon_ObjectAddedInSdram"},
        {mtpspec_event_name, MTPPROTOCOL_Fujifilm, 0xC101, ""},
        {mtpspec_event_name, MTPPROTOCOL_Nikon, 0x400F, ""},
        {mtpspec_format_name, MTPPROTOCOL_SonyAlpha, 0xB982, "MP4Container"},
        {mtpspec_format_name, MTPPROTOCOL_SonyUMC, 0xB982, "MP4Container"},
        {mtpspec_format_name, MTPPROTOCOL_SonyUMC, 0xB101, "SonyUMC_ARW"},
        {mtpspec_format_name, MTPPROTOCOL_Canon, 0xB101, "Canon_CRW"},
        {mtpspec_format_name, MTPPROTOCOL_Nikon, 0xB101, ""},
        {mtpspec_format_name, MTPPROTOCOL_Standard, 0x3809, "CD"},
        {mtpspec_response_name, MTPPROTOCOL_SigmaFP, 0x0001, "TriggerLatchCancelled"},
        {mtpspec_response_name, MTPPROTOCOL_Canon, 0xA102, "Canon_ObjectNotReady"},
        {mtpspec_response_name, MTPPROTOCOL_Nikon, 0xA102, ""},
        {mtpspec_response_name, MTPPROTOCOL_Standard, 0x2019, "Device_Busy"},
        {mtpspec_property_name, MTPPROTOCOL_Canon, 0xD101, "Canon_Aperture"},
        {mtpspec_property_name, MTPPROTOCOL_Nikon, 0xD101, "Nikon_ExternalDCIN"},
        {mtpspec_property_name, MTPPROTOCOL_Standard, 0xD101, ""},
        {mtpspec_property_name, MTPPROTOCOL_Fujifilm, 0xD101, ""},
        {mtpspec_property_name, MTPPROTOCOL_SonyAlpha, 0xD101, ""},
        {mtpspec_property_name, MTPPROTOCOL_SonyUMC, 0xD101, ""},
        {mtpspec_property_name, MTPPROTOCOL_SigmaFP, 0xD101, ""},
        {mtpspec_property_name, MTPPROTOCOL_SigmaFP, 0xDC41, "PersistentUniqueObjectIdentifier"},
        {mtpspec_property_name, MTPPROTOCOL_Fujifilm, 0xD16D, "Fujifilm_ShutterCountEx"},
        {mtpspec_property_name, MTPPROTOCOL_Invalid, 0x5005, "WhiteBalance"},
        {mtpspec_property_name, MTPPROTOCOL_Invalid, 0xD101, ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " under " << int(c.protocol));
        const string_t* name = c.name(c.protocol, c.code);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(str(name), c.expected);
        if (!*c.expected) {
            // Having no characters is not enough: an unknown code has to return the shared empty
            // string itself, so callers get a pointer that needs no null check and no release.
            EXPECT_EQ(name, string_empty());
        }
    }
    // Every code of every table under every protocol: a name or the shared empty string, never null.
    for (const Kind& k : kKinds) {
        for (MtpProtocol p : kProtocols) {
            // The counter is wider than the code on purpose. A uint16_t would wrap from 0xFFFF to
            // 0 and the loop would never end.
            for (uint32_t code = 0; code <= 0xFFFF; ++code) {
                const string_t* name = k.name(p, uint16_t(code));
                // ASSERT stops at the first bad code. The three loops make 5 * 7 * 65536 = 2293760
                // look-ups, and one broken function would otherwise flood the log.
                ASSERT_NE(name, nullptr);
                ASSERT_EQ(k.known(p, uint16_t(code)), string_not_empty(name));
            }
        }
    }
}

// The reverse look-up takes no protocol, so a vendor name needs its prefix: canon_getevent gives
// 0x9116 while GetEvent gives 0. The whole name has to match, and 0 stands for not found.
// SonyAlpha_MP4 still gives 0xB982, although the forward look-up answers that code with
// MP4Container.
TEST_F(MtpNamesTest, NamesGiveBackTheFirstCodeIgnoringCase)
{
    struct Case {
        uint16_t (*from_name)(const string_t*);
        const char* text;
        uint16_t expected;
    };
    const Case cases[] = {
        {mtpspec_event_from_name, "ObjectAdded", 0x4002},
        {mtpspec_event_from_name, "oBJECTaDDED", 0x4002},
        {mtpspec_event_from_name, "Canon_ObjectRemoved", 0xC182},
        {mtpspec_event_from_name, "ObjectAdde", 0},
        {mtpspec_event_from_name, "", 0},
        {mtpspec_operation_from_name, "canon_getevent", 0x9116},
        {mtpspec_operation_from_name, "GetEvent", 0},
        {mtpspec_format_from_name, "SonyAlpha_MP4", 0xB982},
        {mtpspec_response_from_name, "device_busy", 0x2019},
        {mtpspec_property_from_name, "Nikon_ExternalDCIN", 0xD101},
        {mtpspec_property_from_name, "whitebalance", 0x5005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        string_t text = string_make(c.text);
        EXPECT_EQ(c.from_name(&text), c.expected);
    }
    // A null name is answered like an unknown one, with 0, so it must not be dereferenced.
    EXPECT_EQ(mtpspec_event_from_name(nullptr), 0);
}

// Standard is the answer both for a standard code such as 0x5007 and for a code nobody owns, such
// as 0x9999 under Canon. The result therefore does not tell whether the code is known.
TEST_F(MtpNamesTest, PropertyProtocolIsTheOwnerOfTheCode)
{
    struct Case {
        MtpProtocol protocol;
        uint16_t code;
        MtpProtocol expected;
    };
    const Case cases[] = {
        {MTPPROTOCOL_Canon, 0xD101, MTPPROTOCOL_Canon},         {MTPPROTOCOL_Nikon, 0xD101, MTPPROTOCOL_Nikon},
        {MTPPROTOCOL_Standard, 0xD101, MTPPROTOCOL_Standard},   {MTPPROTOCOL_Canon, 0x5007, MTPPROTOCOL_Standard},
        {MTPPROTOCOL_Fujifilm, 0xD101, MTPPROTOCOL_Standard},   {MTPPROTOCOL_Fujifilm, 0xD001, MTPPROTOCOL_Fujifilm},
        {MTPPROTOCOL_SigmaFP, 0xD101, MTPPROTOCOL_Standard},    {MTPPROTOCOL_SonyUMC, 0xD6B3, MTPPROTOCOL_SonyUMC},
        {MTPPROTOCOL_SonyAlpha, 0xD6B3, MTPPROTOCOL_Standard},  {MTPPROTOCOL_Canon, 0x9999, MTPPROTOCOL_Standard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " under " << int(c.protocol));
        EXPECT_EQ(mtpspec_property_protocol(c.protocol, c.code), c.expected);
    }
}

TEST_F(MtpNamesTest, UnknownCodePrintsAsHexNeverEmpty)
{
    // One scratch serves all the calls because each text is compared before the next call can
    // overwrite it. A caller that keeps two texts at once needs two of them.
    mtpcodetext_t scratch;
    EXPECT_STREQ(mtpspec_code_text(mtpspec_property_name(MTPPROTOCOL_Standard, 0xD101), 0xD101, &scratch), "d101");
    EXPECT_STREQ(mtpspec_code_text(mtpspec_operation_name(MTPPROTOCOL_Nikon, 0x1000), 0x1000, &scratch), "1000");
    // The fallback is padded to four lower-case digits, so code 1 reads 0001 and not 1.
    EXPECT_STREQ(mtpspec_code_text(mtpspec_event_name(MTPPROTOCOL_Nikon, 0x0001), 0x0001, &scratch), "0001");
    // A null name takes the same path as the empty string and ends in the hex text.
    EXPECT_STREQ(mtpspec_code_text(nullptr, 0xFFFF, &scratch), "ffff");
    EXPECT_STREQ(mtpspec_code_text(mtpspec_property_name(MTPPROTOCOL_Canon, 0xD101), 0xD101, &scratch),
                 "Canon_Aperture");
}

// Names are looked up for every logged command, event and property on the camera and transport
// threads: the look-ups must not touch the allocator.
TEST_F(MtpNamesTest, LookupsAllocateNothing)
{
    qx::String text;
    mtpcodetext_t scratch;
    uint64_t total = 0;
    // The baseline is read after text and scratch exist, so whatever their construction costs is
    // not charged to the look-ups.
    uint32_t allocs = memory_usage().allocs;
    // Steps of 7 give 9363 codes, from 0 to 0xFFFE. That samples known and unknown codes of all
    // tables without repeating the full sweep of the naming test.
    for (uint32_t code = 0x0000; code <= 0xFFFF; code += 7) {
        for (MtpProtocol p : kProtocols) {
            for (const Kind& k : kKinds)
                total += string_length(k.name(p, uint16_t(code)));
            total += mtpspec_property_protocol(p, uint16_t(code));
            total += strlen(mtpspec_code_text(mtpspec_event_name(p, uint16_t(code)), uint16_t(code), &scratch));
        }
    }
    for (const mtpvaluetext_t& row : mtp_value_texts) {
        // The same text object receives each result, so this covers writing the value text into
        // the caller's string as well as finding it.
        mtpspec_value_name_s32(row.protocol, row.code, row.value, &text);
        total += string_length(&text);
    }
    // The allocation counter is compared, not the bytes in use, so a buffer that is allocated and
    // freed again within one look-up is also caught.
    EXPECT_EQ(memory_usage().allocs, allocs);
    EXPECT_GT(total, 0u);
}

struct ValueCase {
    MtpProtocol protocol;
    uint16_t code;
    int32_t value;
    const char* expected;
};

// A value without a text is printed as a signed decimal. Lookup goes by protocol, property and
// value together: 4 for 0xD109 is Fluorescent under Canon but stays 4 under Nikon, while the
// standard texts of 0x5005 also serve the vendors.
TEST_F(MtpNamesTest, ValueTexts)
{
    const ValueCase cases[] = {
        {MTPPROTOCOL_Standard, 0x5005, 0x8010, "Cloudy"},
        {MTPPROTOCOL_Canon, 0x5005, 0x8010, "Cloudy"},
        {MTPPROTOCOL_Nikon, 0x5005, 0x8010, "Cloudy"},
        {MTPPROTOCOL_SigmaFP, 0x5005, 0x8010, "Cloudy"},
        {MTPPROTOCOL_Standard, 0x5005, 5, "Florescent"},
        {MTPPROTOCOL_Canon, 0xD109, 4, "Fluorescent"},
        {MTPPROTOCOL_Nikon, 0xD109, 4, "4"},
        {MTPPROTOCOL_Standard, 0xD109, 4, "4"},
        {MTPPROTOCOL_Canon, 0xD103, 0, "AUTO"},
        {MTPPROTOCOL_Canon, 0xD103, 41, "41"},
        {MTPPROTOCOL_Canon, 0xD104, 253, "-0.3"},
        {MTPPROTOCOL_Canon, 0xD104, 216, "-5.0"},
        {MTPPROTOCOL_Canon, 0xD102, 12, "Bulb"},
        {MTPPROTOCOL_Canon, 0xD102, 160, "1/8000"},
        {MTPPROTOCOL_Canon, 0xD101, 45, "5.0"},
        {MTPPROTOCOL_Canon, 0xD106, 18, "Continuous High Speed +"},
        {MTPPROTOCOL_Canon, 0xD1BF, 2, "On + UP"},
        {MTPPROTOCOL_Canon, 0xD11C, 6, "Disk + SDCard"},
        {MTPPROTOCOL_Canon, 0xD10B, 1, "1"},
        {MTPPROTOCOL_Nikon, 0xD10B, 1, "Disk"},
        {MTPPROTOCOL_Standard, 0x500E, 7, "Portrait"},
        {MTPPROTOCOL_Standard, 0x500E, 0x8011, "Portrait"},
        {MTPPROTOCOL_Standard, 0x500E, 0x8051, "USER 2"},
        {MTPPROTOCOL_Standard, 0x5013, 0x8019, "Continuous High Speed Extended"},
        {MTPPROTOCOL_Standard, 0x500A, 0x8013, "AF Constant"},
        {MTPPROTOCOL_Standard, 0x500B, 0x8010, "Highlight Weighted"},
        {MTPPROTOCOL_Standard, 0x5007, 280, "280"},
        {MTPPROTOCOL_Standard, 0x5005, -1, "-1"},
        {MTPPROTOCOL_Standard, 0x5005, INT32_MIN, "-2147483648"},
    };
    // Shared by all cases, so each call has to replace the former text completely; appending or
    // leaving it untouched would fail the next comparison.
    qx::String out;
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " = " << std::dec << c.value << " under "
                                        << int(c.protocol));
        mtpspec_value_name_s32(c.protocol, c.code, c.value, &out);
        EXPECT_EQ(str(&out), c.expected);
    }
}

// The data type decides how the stored value reaches the table. UINT8 253 matches the Canon row
// for -0.3, whereas INT8 -3 is looked up as -3, has no row and prints as the number. UINT32
// 0xFFFFFFFF comes out as -1 because the look-up works on int32_t.
TEST_F(MtpNamesTest, ValueNameByDataType)
{
    struct Case {
        uint8_t protocol;
        uint16_t code;
        uint16_t type;
        int64_t number;    // number types
        const char* text;  // STR; arrays get one element of each
        const char* expected;
    };
    const Case cases[] = {
        {MTPPROTOCOL_Canon, 0xD109, MTPDATATYPE_STR, 0, "4", "4"},
        {MTPPROTOCOL_Canon, 0xD109, MTPDATATYPE_STR, 0, "", ""},
        {MTPPROTOCOL_Canon, 0xD104, MTPDATATYPE_UINT8, 253, nullptr, "-0.3"},
        {MTPPROTOCOL_Canon, 0xD104, MTPDATATYPE_INT8, -3, nullptr, "-3"},
        {MTPPROTOCOL_Canon, 0xD109, MTPDATATYPE_UINT32, 4, nullptr, "Fluorescent"},
        {MTPPROTOCOL_Nikon, 0x5005, MTPDATATYPE_UINT16, 0x8010, nullptr, "Cloudy"},
        {MTPPROTOCOL_Standard, 0x5005, MTPDATATYPE_UINT32, 0xFFFFFFFF, nullptr, "-1"},
        {MTPPROTOCOL_Standard, 0x5005, MTPDATATYPE_AUINT16, 0x8010, nullptr, "[]"},
        {MTPPROTOCOL_Canon, 0xD101, MTPDATATYPE_AINT64, 12, nullptr, "[]"},
        {MTPPROTOCOL_Canon, 0xD101, MTPDATATYPE_ASTR, 0, "1.2", "[]"},
    };
    qx::String text;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " as " << c.type);
        qx::MtpValue value(c.type);
        if (c.type == MTPDATATYPE_STR) {
            // Strings pass through as they are: the text 4 for Canon's 0xD109 is not turned into
            // Fluorescent, as the number 4 would be.
            string_set_cstr(&value.str, c.text);
        } else if (c.type == MTPDATATYPE_ASTR) {
            string_t element = string_make(c.text);
            ASSERT_TRUE(mtpvalue_array_push_string(value, element));
        } else if (MtpDataType_is_array(c.type)) {
            // Arrays get one element so that the expected [] cannot be explained by an empty
            // array. No element is printed, even when its value has a text, as 0x8010 does for
            // 0x5005.
            ASSERT_TRUE(mtpvalue_array_push_u64(value, uint64_t(c.number)));
        } else {
            mtpvalue_set_s64(value, c.number);
        }
        // Leaves old content in the output, without which the case of an empty STR would pass even
        // if the call wrote nothing.
        string_set_cstr(&text, "previous");
        mtpspec_value_name(c.protocol, c.code, value, text);
        EXPECT_EQ(str(&text), c.expected);
    }
}

TEST_F(MtpNamesTest, ValueTextTableIsComplete)
{
    // Row counts per property block, and every listed text is reachable under its own protocol.
    const std::map<std::pair<int, uint16_t>, uint32_t> expected = {
        {{MTPPROTOCOL_Standard, 0x5005}, 21}, {{MTPPROTOCOL_Standard, 0x500A}, 7},
        {{MTPPROTOCOL_Standard, 0x500B}, 5},  {{MTPPROTOCOL_Standard, 0x500E}, 19},
        {{MTPPROTOCOL_Standard, 0x5013}, 10}, {{MTPPROTOCOL_Canon, 0xD101}, 53},
        {{MTPPROTOCOL_Canon, 0xD102}, 74},    {{MTPPROTOCOL_Canon, 0xD103}, 34},
        {{MTPPROTOCOL_Canon, 0xD104}, 41},    {{MTPPROTOCOL_Canon, 0xD105}, 52},
        {{MTPPROTOCOL_Canon, 0xD106}, 12},    {{MTPPROTOCOL_Canon, 0xD107}, 4},
        {{MTPPROTOCOL_Canon, 0xD108}, 4},     {{MTPPROTOCOL_Canon, 0xD109}, 19},
        {{MTPPROTOCOL_Canon, 0xD11C}, 6},     {{MTPPROTOCOL_Canon, 0xD13A}, 2},
        {{MTPPROTOCOL_Canon, 0xD1B1}, 2},     {{MTPPROTOCOL_Canon, 0xD1B8}, 3},
        {{MTPPROTOCOL_Canon, 0xD1BF}, 3},     {{MTPPROTOCOL_Nikon, 0xD10B}, 3},
    };
    std::map<std::pair<int, uint16_t>, uint32_t> counted;
    for (const mtpvaluetext_t& row : mtp_value_texts) {
        ++counted[{row.protocol, row.code}];
        // Comparing addresses means two rows with the same protocol, code and value cannot both
        // pass. Rows with equal texts but different values are allowed, and each has to be reached
        // by its own value.
        EXPECT_EQ(mtpspec_value_text(MtpProtocol(row.protocol), row.code, row.value), &row.text);
    }
    // Whole maps are compared, so a property block missing from either side fails as well as a
    // wrong count. A new block of texts needs an entry in expected.
    EXPECT_EQ(counted, expected);
}

// Text to value is stricter than code names: case and spelling have to match exactly. Several
// values may share a text, and then the earlier row wins, so 1.2 for Canon's 0xD101 gives 12 and
// reading 13 and writing its text back changes the number.
TEST_F(MtpNamesTest, DuplicateTextResolvesToTheFirstEntry)
{
    struct Case {
        MtpProtocol protocol;
        uint16_t code;
        const char* text;
        bool found;
        int32_t value;
    };
    const Case cases[] = {
        {MTPPROTOCOL_Canon, 0xD101, "1.2", true, 12},       // 12 and 13
        {MTPPROTOCOL_Canon, 0xD102, "20", true, 20},        // 20 and 21
        {MTPPROTOCOL_Nikon, 0x500E, "Portrait", true, 7},   // 7 and 0x8011
        {MTPPROTOCOL_Standard, 0x5005, "Daylight", true, 4},  // 4 and 0x8004
        {MTPPROTOCOL_Canon, 0xD109, "Fluorescent", true, 4},
        {MTPPROTOCOL_Canon, 0xD109, "Florescent", false, 0},  // the standard spelling is not Canon's
        {MTPPROTOCOL_Standard, 0x5005, "Fluorescent", false, 0},
        {MTPPROTOCOL_Nikon, 0xD101, "1.2", false, 0},       // Canon's block only under Canon
        {MTPPROTOCOL_Canon, 0xD101, "1.20", false, 0},      // exact text only
        {MTPPROTOCOL_Standard, 0x5005, "cloudy", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        string_t text = string_make(c.text);
        // No case expects -99, so a call that returns true without storing a value is caught.
        int32_t value = -99;
        EXPECT_EQ(mtpspec_value_from_name(c.protocol, c.code, &text, &value), c.found);
        // On failure only the return value is checked; what the output holds then is left open.
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }
}

} // namespace
