// PTP values and forms: range expansion, text form, conversions, comparison and the readers of
// values and forms.
#include "support/mtp_fixture.h"

#include "qx/mtp/mtp_value.h"

#include <string>

using namespace qxtest;

namespace {

// Checks how PTP values and forms behave in memory and on the wire. The tests build values with
// small typed helpers, pass them to the value functions and compare printed text, numbers or bytes
// with expected results. Range expansion, conversions and comparison work on values alone, while
// the last two tests go through a buffer whose read position is shared by consecutive reads.
// Table-driven cases name themselves through a trace, so a failure shows which row broke.
class MtpValueTest : public MtpTest {};

std::string print(const mtpvalue_t& v)
{
    qx::String s;
    mtpvalue_print(v, s);
    return str(s);
}

// A number value of the type.
struct Number : qx::MtpValue {
    // The number is stored at the width of the type, so callers may pass -1 for the UINT64 maximum
    // or 255 for an INT8 -1.
    Number(uint16_t type, int64_t n) : qx::MtpValue(type) { mtpvalue_set_s64(*this, n); }
};

// A STR value.
struct Text : qx::MtpValue {
    explicit Text(const char* s) : qx::MtpValue(MTPDATATYPE_STR) { string_set_cstr(&str, s); }
};

TEST_F(MtpValueTest, RangeExpansion)
{
    struct Case {
        const char* name;
        uint16_t type;
        // Signed 64-bit fields serve all the types; the UINT64 row passes -1 as its maximum, which
        // is stored as 18446744073709551615.
        int64_t min, max, step;
        uint64_t count;
        std::string first;  // the start of the printed list
    };
    // The minimum is listed even when it exceeds the maximum, and a sum that does not move upward
    // ends the list. For UINT8, 250 + 10 wraps to 4, so 250 stands alone. For UINT64, 1 + 2^63
    // gives 9223372036854775809, and the next sum wraps back to 1 and stops.
    const Case cases[] = {
        {"UINT16 0..10 by 5", MTPDATATYPE_UINT16, 0, 10, 5, 3, "0, 5, 10, "},
        {"step 0 gives the minimum alone", MTPDATATYPE_UINT16, 7, 10, 0, 1, "7, "},
        {"at most 1001 entries", MTPDATATYPE_UINT16, 0, 2000, 1, 1001, "0, 1, 2, "},
        {"UINT8 wraps past its limit", MTPDATATYPE_UINT8, 250, 255, 10, 1, "250, "},
        {"INT8 signed steps", MTPDATATYPE_INT8, -3, 3, 2, 4, "-3, -1, 1, 3, "},
        {"INT8 negative step", MTPDATATYPE_INT8, 3, 10, -1, 1, "3, "},
        {"INT32 reaches the maximum", MTPDATATYPE_INT32, -10, 10, 10, 3, "-10, 0, 10, "},
        {"UINT64 huge step", MTPDATATYPE_UINT64, 1, -1, int64_t(1ull << 63), 2, "1, 9223372036854775809, "},
        {"minimum above the maximum", MTPDATATYPE_UINT32, 9, 1, 1, 1, "9, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mtpform_t f;
        mtpform_init(f, MTPPROPERTYFORM_Range, c.type);
        mtpvalue_set_s64(f.min_value, c.min);
        mtpvalue_set_s64(f.max_value, c.max);
        mtpvalue_set_s64(f.step, c.step);
        mtpform_expand_range(f);
        EXPECT_EQ(mtpvalue_array_size(f.values), c.count);
        EXPECT_EQ(print(f.values).substr(0, c.first.size()), c.first);
        if (c.count == 1001) {
            // Index 1000 is the last of the 1001 entries, so the cap drops the tail of 0..2000 and
            // keeps the steps intact.
            EXPECT_EQ(mtpvalue_array_s64_at(f.values, 1000), 1000);
        }
        // Expansion fills the value list but leaves the form a range.
        EXPECT_EQ(f.form_flag, MTPPROPERTYFORM_Range);
        mtpform_free(f);
    }
}

TEST_F(MtpValueTest, TextFormAndConversions)
{
    qx::MtpValue list(MTPDATATYPE_AUINT16);
    mtpvalue_array_push_u64(list, 1);
    mtpvalue_array_push_u64(list, 2);
    qx::MtpValue names(MTPDATATYPE_ASTR);
    mtpvalue_array_push_string(names, text("a"));
    mtpvalue_array_push_string(names, text(""));
    qx::MtpValue none;
    struct Case {
        const char* name;
        // Braced initialization binds the temporaries below to this reference and keeps them alive
        // as long as the table; building a row another way could leave it dangling.
        const mtpvalue_t& value;
        std::string text;
    };
    // A list prints a comma and a space after each element, the last included, so "a" and an empty
    // text give "a, , ".
    const Case cases[] = {
        {"INT8 -3", Number(MTPDATATYPE_INT8, -3), "-3"},
        {"UINT8 253", Number(MTPDATATYPE_UINT8, 253), "253"},
        {"INT64 minimum", Number(MTPDATATYPE_INT64, INT64_MIN), "-9223372036854775808"},
        {"UINT64 maximum", Number(MTPDATATYPE_UINT64, -1), "18446744073709551615"},
        {"AUINT16 1 2", list, "1, 2, "},
        {"ASTR", names, "a, , "},
        {"STR", Text("abc"), "abc"},
        {"undefined", none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(print(c.value), c.text);
    }

    // The type decides how the bits widen: 0xFFFE is -2 as INT16 but 65534 as UINT16. Wider
    // numbers keep their low 32 bits, so 2^32 + 5 gives 5.
    EXPECT_EQ(mtpvalue_as_s32(Number(MTPDATATYPE_INT16, 0xFFFE)), -2);
    EXPECT_EQ(mtpvalue_as_s32(Number(MTPDATATYPE_UINT16, 0xFFFE)), 65534);
    EXPECT_EQ(mtpvalue_as_s32(Number(MTPDATATYPE_UINT64, (1ll << 32) + 5)), 5);
    EXPECT_EQ(mtpvalue_as_u32(Number(MTPDATATYPE_INT8, -1)), 0xFFFFFFFFu);
    EXPECT_EQ(mtpvalue_array_u32_at(list, 1), 2u);

    qx::MtpValue element;
    // The untyped result takes on the element type of the list, here STR from ASTR.
    mtpvalue_array_at(element, names, 0);
    EXPECT_EQ(element.type, MTPDATATYPE_STR);
    EXPECT_EQ(print(element), "a");

    {
        AssertLog asserts;
        EXPECT_EQ(mtpvalue_as_s32(list), 0);  // an array has no number
        // Index 5 lies beyond the two elements; like the line before, this yields 0 and an
        // assertion, not a failure code.
        EXPECT_EQ(mtpvalue_array_s32_at(list, 5), 0);
        EXPECT_EQ(asserts.total(), 2);
    }

    uint64_t index = 99;
    qx::MtpValue wide(MTPDATATYPE_AUINT32);
    mtpvalue_array_push_u64(wide, 4);
    mtpvalue_array_push_u64(wide, 2);
    // A search matches type as well as number: a UINT16 2 is not found among UINT32 elements
    // although 2 is there.
    EXPECT_FALSE(mtpvalue_array_find(wide, Number(MTPDATATYPE_UINT16, 2), &index));
    EXPECT_TRUE(mtpvalue_array_find(wide, Number(MTPDATATYPE_UINT32, 2), &index));
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(mtpvalue_array_contains(names, Text("")));
    EXPECT_FALSE(mtpvalue_array_contains(names, Text("b")));

    datetime_t d{};
    EXPECT_TRUE(mtpvalue_to_datetime(Text("20240131T235959"), d));
    EXPECT_EQ(d.day, 31);
    // Only text converts; a number whose decimal digits look like a date is refused.
    EXPECT_FALSE(mtpvalue_to_datetime(Number(MTPDATATYPE_UINT32, 20240131), d));
}

TEST_F(MtpValueTest, ComparisonCopyAndSize)
{
    qx::MtpValue a(MTPDATATYPE_AUINT16), b(MTPDATATYPE_AUINT16);
    for (uint64_t x : {1, 2, 3})
        mtpvalue_array_push_u64(a, x);
    mtpvalue_copy(b, a);
    EXPECT_TRUE(mtpvalue_equal(a, b));
    // The copy owns its elements: growing b to four leaves a at three, which the size checks below
    // rely on.
    mtpvalue_array_push_u64(b, 4);
    EXPECT_TRUE(mtpvalue_differs(a, b));

    qx::MtpValue none1, none2, empty_str(MTPDATATYPE_STR), empty_astr(MTPDATATYPE_ASTR), u128(MTPDATATYPE_UINT128);
    EXPECT_TRUE(mtpvalue_equal(Text("abc"), Text("abc")));
    EXPECT_TRUE(mtpvalue_differs(empty_str, empty_astr));
    // Equality is not reflexive for types without comparable contents: undefined values differ
    // from each other, and a UINT128 differs even from itself.
    EXPECT_TRUE(mtpvalue_differs(none1, none2));
    EXPECT_TRUE(mtpvalue_differs(u128, u128));
    EXPECT_TRUE(mtpvalue_differs(Number(MTPDATATYPE_UINT16, 1), Number(MTPDATATYPE_UINT32, 1)));
    EXPECT_TRUE(mtpvalue_equal(Number(MTPDATATYPE_INT8, -1), Number(MTPDATATYPE_INT8, 255)));

    // A text takes one count byte plus two bytes per character, terminator included: 1 + 2 * 1 = 3
    // when empty, 1 + 2 * 4 = 9 for "abc". A list takes a four-byte count plus its elements: 4 + 3
    // * 2 = 10.
    EXPECT_EQ(mtpvalue_num_bytes(empty_str), 3u);
    EXPECT_EQ(mtpvalue_num_bytes(Text("abc")), 9u);
    EXPECT_EQ(mtpvalue_num_bytes(a), 10u);
    EXPECT_EQ(mtpvalue_num_bytes(Number(MTPDATATYPE_INT64, 0)), 8u);
    EXPECT_EQ(mtpvalue_num_bytes(none1), 0u);

    // Retyping starts empty contents; the same type keeps them.
    mtpvalue_set_type(a, MTPDATATYPE_AUINT16);
    EXPECT_EQ(mtpvalue_array_size(a), 3u);
    mtpvalue_set_type(a, MTPDATATYPE_STR);
    EXPECT_EQ(print(a), "");
    mtpvalue_clear(b);
    EXPECT_EQ(mtpvalue_array_size(b), 0u);
}

TEST_F(MtpValueTest, ValuesReadBackWhatWasWritten)
{
    const uint16_t types[] = {MTPDATATYPE_INT8,  MTPDATATYPE_UINT8,  MTPDATATYPE_INT16, MTPDATATYPE_UINT16,
                              MTPDATATYPE_INT32, MTPDATATYPE_UINT32, MTPDATATYPE_INT64, MTPDATATYPE_UINT64};
    for (uint16_t type : types) {
        SCOPED_TRACE(string_cstr(MtpDataType_to_string(MtpDataType(type))));
        // Negative inputs set the high bits in each width; as UINT8, -2 is stored as 254.
        Number scalar(type, -2);
        qx::MtpValue array(MtpDataType_to_array(type));
        mtpvalue_array_push_u64(array, 5);
        mtpvalue_array_push_u64(array, uint64_t(-7));
        MtpBuffer b;
        mtpbuffer_reset(b);
        ASSERT_TRUE(mtpbuffer_write_value(b, scalar));
        ASSERT_TRUE(mtpbuffer_write_array_value(b, array));
        // The computed size must match what the writer emits; for INT8 that is 1 + (4 + 2) = 7
        // bytes.
        EXPECT_EQ(mtpbuffer_num_bytes(b), mtpvalue_num_bytes(scalar) + mtpvalue_num_bytes(array));

        // The bytes carry no type, so each target must have its type before the read, and the
        // reads must follow the order of the writes.
        qx::MtpValue scalar2(type), array2(MtpDataType_to_array(type));
        uint64_t pos = 0;
        ASSERT_TRUE(mtpbuffer_read_value(b, pos, scalar2));
        ASSERT_TRUE(mtpbuffer_read_value(b, pos, array2));
        EXPECT_EQ(pos, mtpbuffer_num_bytes(b));
        EXPECT_TRUE(mtpvalue_equal(scalar, scalar2));
        EXPECT_TRUE(mtpvalue_equal(array, array2));
        const bool is_signed = (type & 1) != 0;  // the signed types have the odd codes
        if (is_signed) {
            EXPECT_EQ(mtpvalue_array_s64_at(array2, 1), -7);
        }
    }
    // Nothing reads or writes a value without a number, text or list type.
    MtpBuffer b;
    // With 32 bytes available, a refusal comes from the type and not from a short payload.
    b.set_payload(std::vector<uint8_t>(32, 1));
    uint64_t pos = 0;
    qx::MtpValue none, u128(MTPDATATYPE_INT128);
    EXPECT_FALSE(mtpbuffer_read_value(b, pos, none));
    EXPECT_FALSE(mtpbuffer_read_value(b, pos, u128));
    EXPECT_FALSE(mtpbuffer_write_value(b, u128));
    // A refused read leaves the position where it was.
    EXPECT_EQ(pos, 0u);
}

TEST_F(MtpValueTest, FormsRead)
{
    struct Case {
        const char* name;
        uint8_t flag;
        uint16_t type;
        std::vector<uint8_t> payload;
        bool ok;
        // Checked after failed reads too, since elements read before the failure stay in the form.
        std::string values;
        // Null means no "failed to extract" line is expected, even where the read fails.
        const char* log;
    };
    // Numbers are little-endian, and an enumeration starts with a two-byte count. {3, 0, 0xFF, 0,
    // 1} is three INT8 values: -1, 0 and 1. A count of 65535 with four bytes behind it keeps the
    // single UINT32 1 but still fails.
    const Case cases[] = {
        {"none reads nothing", MTPPROPERTYFORM_None, MTPDATATYPE_UINT16, {}, true, "", nullptr},
        {"UINT16 range", MTPPROPERTYFORM_Range, MTPDATATYPE_UINT16, {0, 0, 10, 0, 5, 0}, true, "", nullptr},
        {"range without step", MTPPROPERTYFORM_Range, MTPDATATYPE_UINT16, {0, 0, 10, 0, 5}, false, "",
         "failed to extract PTP dataset: step"},
        {"range without maximum", MTPPROPERTYFORM_Range, MTPDATATYPE_UINT32, {0, 0, 10, 0, 5}, false, "",
         "failed to extract PTP dataset: max_value"},
        {"range of texts", MTPPROPERTYFORM_Range, MTPDATATYPE_STR, {1, 0, 0, 1, 0, 0, 1, 0, 0}, false, "",
         "invalid type for dataset range: STR"},
        {"INT8 enumeration", MTPPROPERTYFORM_Enumeration, MTPDATATYPE_INT8, {3, 0, 0xFF, 0, 1}, true, "-1, 0, 1, ",
         nullptr},
        {"STR enumeration of two", MTPPROPERTYFORM_Enumeration, MTPDATATYPE_STR, {2, 0, 2, 'A', 0, 0, 0, 1, 0, 0},
         true, "A, , ", nullptr},
        {"enumeration count beyond the payload", MTPPROPERTYFORM_Enumeration, MTPDATATYPE_UINT32,
         {0xFF, 0xFF, 1, 0, 0, 0}, false, "1, ", nullptr},
        {"date-time form", MTPPROPERTYFORM_DateTime, MTPDATATYPE_STR, {1, 0, 0}, false, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines left by the previous row would otherwise satisfy or spoil the log checks.
        log.clear();
        MtpBuffer b;
        b.set_payload(c.payload);
        mtpform_t f;
        mtpform_init(f, c.flag, c.type);
        uint64_t pos = 0;
        EXPECT_EQ(mtpbuffer_read_form(b, pos, f), c.ok);
        // Reading a range does not expand it, so its list stays empty here.
        EXPECT_EQ(print(f.values), c.values);
        if (c.log) {
            EXPECT_EQ(log.last(), c.log);
        } else {
            EXPECT_FALSE(log.saw("failed to extract"));
        }
        // A form that was read must write back byte for byte; a failed one may be partial and is
        // not written.
        if (c.ok) {
            MtpBuffer w;
            mtpbuffer_reset(w);
            ASSERT_TRUE(mtpbuffer_write_form(w, f));
            EXPECT_EQ(hex(w.payload()), hex(c.payload));
        }
        mtpform_free(f);
    }
}

}  // namespace
