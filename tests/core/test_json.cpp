/*
 * Checks that JSON text is parsed into a list of nodes and that a writer turns values and messages
 * back into text. On the reading side json_parse fills a document, and the queries start at
 * json_root and follow its nodes; numbers are compared with fixed tables, with RapidJSON's reader
 * and with the C library's conversion of random spellings. On the writing side the calls must run
 * in order: lock, begin a block, add or push values, end each block, then unlock. The end of the
 * outermost block returns the text, which is gone after the unlock.
 */
#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgwriter.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <bit>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qxtest::str;
using qxtest::T;

// Inside the tests the plain name Json means this fixture, which is why the document type is
// written qx::Json there.
class Json : public qxtest::MsgNamesTest {};

}  // namespace

TEST_F(Json, ParseErrorsWithTheirTextsAndPositions)
{
    // The byte-order mark is skipped by the parser but still counted in positions: the stray x of
    // "{} x" is at 4, and at 7 behind these three bytes.
    const std::string bom = "\xEF\xBB\xBF";
    // One level deeper than allowed. The reader has already taken the bracket that goes too deep
    // when the handler stops it, so the error points at the character after it, JSON_MAX_DEPTH + 2
    // when counted from 1.
    const std::string deep = std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']');
    // at counts bytes from 1, and for a text that ends too early it is one past the last byte.
    // excerpt is the text from that place on, cut to 80 characters, as the long runs of zeros
    // show.
    struct Case {
        std::string text;
        const char* message;
        unsigned at;
        std::string excerpt;
    } cases[] = {
        {"", "The document is empty.", 1, ""},
        {"   ", "The document is empty.", 4, ""},
        {"{} x", "The document root must not be followed by other values.", 4, "x"},
        {bom + "{} x", "The document root must not be followed by other values.", 7, "x"},
        {"[1,]", "Invalid value.", 4, "]"},
        {"{1:2}", "Missing a name for object member.", 2, "1:2}"},
        {"{\"a\" 1}", "Missing a colon after a name of object member.", 6, "1}"},
        {"{\"a\":1 \"b\"", "Missing a comma or '}' after an object member.", 8, "\"b\""},
        {"[1 2]", "Missing a comma or ']' after an array element.", 4, "2]"},
        // Outside bytes are shown escaped.
        {"[1,\x1b\xff]", "Invalid value.", 4, "\\x1b\\xff]"},
        {"\"\\u12G4\"", "Incorrect hex digit after \\u escape in string.", 2, "\\u12G4\""},
        {"\"\\uD800\\u0041\"", "The surrogate pair in string is invalid.", 2, "\\uD800\\u0041\""},
        {"\"\\q\"", "Invalid escape character in string.", 2, "\\q\""},
        {"\"abc", "Missing a closing quotation mark in string.", 5, ""},
        {"1e400", "Number too big to be stored in double.", 1, "1e400"},
        {"1.", "Miss fraction part in number.", 3, ""},
        {"1e", "Miss exponent in number.", 3, ""},
        // Numbers beyond a double's range, however written (malformed numbers: see below).
        {"[1" + std::string(42, '0') + "e308]", "Number too big to be stored in double.", 2,
         "1" + std::string(42, '0') + "e308]"},
        {"[0, -1" + std::string(200, '0') + "e150]", "Number too big to be stored in double.", 5,
         ("-1" + std::string(200, '0')).substr(0, 80)},
        {"[1" + std::string(309, '0') + "]", "Number too big to be stored in double.", 2,
         "1" + std::string(79, '0')},
        {"1e99999999999999999999", "Number too big to be stored in double.", 1, "1e99999999999999999999"},
        {"1.7976931348623159e308", "Number too big to be stored in double.", 1, "1.7976931348623159e308"},
        // 0e308 reads as 0 on the way to the leading zero that ends this text.
        {"[1, 2.5, -3, \"x\\u00e9\\n\", null, true, false, {\"a\": [[], {}]}, 0e308, -070]",
         "Missing a comma or ']' after an array element.", 72, "70]"},
        {deep, "Terminate parsing due to Handler error.", JSON_MAX_DEPTH + 2, deep.substr(JSON_MAX_DEPTH + 1, 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qx::Json doc;
        EXPECT_FALSE(json_parse(doc, T(c.text)));
        // Both lines belong to a single log entry, and the line break after the colon is there
        // even when the excerpt is empty.
        EXPECT_EQ(log.last(), std::string("JSON parse failed: ") + c.message + "\nJSON parse failed at character " +
                                  std::to_string(c.at) + ":\n" + c.excerpt);
    }

    // Nesting up to the limit parses.
    qx::Json ok;
    const std::string limit = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    EXPECT_TRUE(json_parse(ok, T(limit)));
    // Each nested array is one node, so the node count equals the depth.
    EXPECT_EQ(ok.size, JSON_MAX_DEPTH);
}

TEST_F(Json, NumberModel)
{
    qx::Json doc;
    ASSERT_TRUE(json_parse(doc, T("[1, 2.5, -3, -2.7, 4294967296, 18446744073709551615, 1e300, -0.0, 1e2, "
                                  "9007199254740991.0, -3.6e9, 3.40282347e38, 3.4028235e38, -3.4028235e38, "
                                  "3.4028236e38, 340282356779733661637539395458142568448]")));
    const jsonvalue_t* root = json_root(doc);
    ASSERT_EQ(json_type(root), JSONTYPE_Array);
    // Numbers in the text and rows in the table are matched by index, so a number added to one
    // needs its partner in the other and a higher count here.
    const uint64_t count = 16;
    EXPECT_EQ(json_size(root), count);
    // integer is what json_int returns and number what json_float returns. is_double is set by a
    // point or an exponent in the text, or by an integer that does not fit 64 bits, so 1e2 has
    // is_double true although its integer is 100.
    struct Row {
        int64_t integer;
        float number;
        bool is_double;
        double real;
    } rows[] = {
        {1, 1.0f, false, 1.0},
        {2, 2.5f, true, 2.5},
        {-3, -3.0f, false, -3.0},
        {-2, -2.7f, true, -2.7},
        {4294967296LL, 4294967296.0f, false, 4294967296.0},
        {-1, 18446744073709551616.0f, false, 18446744073709551616.0},  // 2^64 - 1 keeps its bits
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<float>::infinity(), true, 1e300},
        {0, -0.0f, true, -0.0},
        {100, 100.0f, true, 100.0},
        // A whole number written as a float keeps every digit a double holds, past a float's 24 bits
        // (and past the reader's quick reading, which makes this one 9007199254740990).
        {9007199254740991LL, 9007199254740992.0f, true, 9007199254740991.0},
        {-3600000000LL, -3.6e9f, true, -3.6e9},
        // Past the largest float by less than half its step: read as the largest float, as the text
        // read as a float would be. Half a step past it (2^128 - 2^103, a tie) and on: infinity.
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<float>::max(), true, 3.40282347e38},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<float>::max(), true, 3.4028235e38},
        {std::numeric_limits<int64_t>::min(), -std::numeric_limits<float>::max(), true, -3.4028235e38},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<float>::infinity(), true, 3.4028236e38},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<float>::infinity(), true, 0x1.ffffffp127},
    };
    for (uint64_t i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        const jsonvalue_t* v = json_array_get(root, i);
        ASSERT_EQ(json_type(v), JSONTYPE_Number);
        EXPECT_EQ(json_int(v), rows[i].integer);
        EXPECT_EQ(json_float(v), rows[i].number);
        EXPECT_EQ(v->is_double, rows[i].is_double);
        EXPECT_EQ(v->real, rows[i].real);
    }
    // The comparisons above treat -0.0 and 0.0 as equal, so the sign of element 7 needs its own
    // check, in the float and in the double.
    EXPECT_TRUE(std::signbit(json_float(json_array_get(root, 7))));
    EXPECT_TRUE(std::signbit(json_array_get(root, 7)->real));
    // An index equal to the size is already out of range and yields null.
    EXPECT_EQ(json_array_get(root, count), nullptr);
}

TEST_F(Json, NumbersAreReadFromTheirOwnText)
{
    // integer is exact when is_whole; else the nearest double cut toward zero and to the 64-bit range.
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    const double dmax = std::numeric_limits<double>::max();
    // is_whole says that integer is the exact value, however the number was spelled, while
    // is_double only tells about the spelling or a value too large for 64 bits. So 3.6e7 has both
    // set, and 2.5 has is_double alone.
    struct Case {
        std::string text;
        int64_t integer;
        bool is_double;
        bool is_whole;
        double real;
    };
    // integer and real are worked out separately and may differ. In -9.2233720368547758e18 the
    // point moves 18 places over 16 decimals, which gives the integer -9223372036854775800, while
    // the nearest double is -2^63. Likewise 1e19 lies between 2^63 and 2^64, so its integer reads
    // as -8446744073709551616 when taken as signed.
    const Case cases[] = {
        // Zero, whatever its exponent.
        {"0e308", 0, true, true, 0.0},
        {"0e400", 0, true, true, 0.0},
        {"-0.000e99999999999999999999", 0, true, true, -0.0},
        {"-0", 0, false, true, -0.0},
        // Whole numbers however written, exactly, past a double's 53 bits.
        {"3.6e7", 36000000, true, true, 3.6e7},
        {"36000000.0", 36000000, true, true, 3.6e7},
        {"4294967295.0", 4294967295LL, true, true, 4294967295.0},
        {"1700000000000000.0", 1700000000000000LL, true, true, 1.7e15},
        {"-3.6e9", -3600000000LL, true, true, -3.6e9},
        {"9007199254740991.0", 9007199254740991LL, true, true, 9007199254740991.0},
        {"-9.2233720368547758e18", -9223372036854775800LL, true, true, -9223372036854775808.0},
        {"4294967295" + std::string(30, '0') + "e-30", 4294967295LL, true, true, 4294967295.0},
        {"0." + std::string(30, '0') + "5e31", 5, true, true, 5.0},
        // The 64-bit ranges, in both spellings: from 2^63 on the integer view holds the unsigned bits.
        {"-9223372036854775808", min, false, true, -9223372036854775808.0},
        {"18446744073709551615", -1, false, true, 18446744073709551616.0},
        {"1e19", int64_t(10000000000000000000ULL), true, true, 1e19},
        {"1.8446744073709551615e19", -1, true, true, 18446744073709551616.0},
        {"-9223372036854775809", min, true, false, -9223372036854775808.0},
        {"18446744073709551616", max, true, false, 18446744073709551616.0},
        {"1" + std::string(308, '0'), max, true, false, 1e308},
        {"1.7976931348623157e308", max, true, false, dmax},
        // A fraction is a fraction however small, also where the double cannot show it.
        {"36000000.000000000000000000001", 36000000, true, false, 3.6e7},
        {"123456789012345678901234567890e-10", max, true, false, 12345678901234567890.123456789},
        {"2.5", 2, true, false, 2.5},
        {"-2.7", -2, true, false, -2.7},
        // Below a double's smallest step: zero, as the standard conversion rounds it.
        {"5e-324", 0, true, false, 4.9406564584124654e-324},
        {"1e-400", 0, true, false, 0.0},
        {"-1e-99999999999999999999", 0, true, false, -0.0},
        {"0." + std::string(400, '0') + "1", 0, true, false, 0.0},
        {"0." + std::string(100000, '0') + "1", 0, true, false, 0.0},
        {"1" + std::string(100000, '0') + "e-100000", 1, true, true, 1.0},
    };
    for (const Case& c : cases) {
        // Some texts are over 100,000 characters long, so the trace shows just the start.
        SCOPED_TRACE(c.text.substr(0, 60));
        qx::Json doc;
        ASSERT_TRUE(json_parse(doc, T("[" + c.text + "]"))) << log.last();
        const jsonvalue_t* v = json_array_get(json_root(doc), 0);
        ASSERT_EQ(json_type(v), JSONTYPE_Number);
        EXPECT_EQ(json_int(v), c.integer);
        EXPECT_EQ(v->is_double, c.is_double);
        EXPECT_EQ(v->is_whole, c.is_whole);
        EXPECT_EQ(v->real, c.real);
        // -0.0 compares equal to 0.0, so the sign is checked apart. Even the integer spelling "-0"
        // keeps its minus in real, though its integer is a plain 0.
        EXPECT_EQ(std::signbit(v->real), std::signbit(c.real));
    }

    // The text that once reached undefined behaviour: its 0e308 is read as 0 before the parse fails.
    qx::Json repro;
    // The raw string hands the backslash escapes to the JSON parser unchanged. The parse stops at
    // -070, but the nodes read before it stay in the document, and index 8 is the element 0e308.
    EXPECT_FALSE(json_parse(repro, T(R"([1, 2.5, -3, "x\u00e9\n", null, true, false, {"a": [[], {}]}, 0e308, -070])")));
    const jsonvalue_t* zero = json_array_get(json_root(repro), 8);
    ASSERT_EQ(json_type(zero), JSONTYPE_Number);
    EXPECT_EQ(json_int(zero), 0);
    EXPECT_TRUE(zero->is_whole);
}

TEST_F(Json, MalformedNumbersFailAtTheReadersOwnPlaceWithItsOwnText)
{
    // The number scan is this module's own; what it refuses, where and why, is what RapidJSON's reader
    // says of the same text.
    const char* const texts[] = {
        "-", "[-]", "- 1", "--1", "+1", "-x", ".5", "[.5]", "1.", "1.e5", "[1.]", "1e", "1E", "1e+", "1E-", "[1e]",
        "01", "-01", "[00]", "-00.0", "0x10", "1e5.5", "1.5e3x", "123abc", "[1,-]", "{\"a\": -}", "Infinity",
        "-Infinity", "NaN", "1e400", "[-1e309]", "1 .5",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // This handler accepts each event it is given, so an error can come only from the reader's
        // own grammar and range checks.
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(text);
        const rapidjson::ParseResult expected = reader.Parse(stream, handler);
        // Guards the list itself: a text that RapidJSON accepts has no error to compare with.
        ASSERT_TRUE(expected.IsError());
        qx::Json doc;
        jsonerror_t error{};
        EXPECT_FALSE(json_parse_quiet(doc, T(text), &error));
        EXPECT_STREQ(error.message, rapidjson::GetParseError_En(expected.Code()));
        // This offset counts from 0, whereas the position in the log counts from 1: a bad number
        // right after "[" has offset 1 here and is logged as character 2.
        EXPECT_EQ(error.offset, expected.Offset());
    }
}

namespace {

// Appends a JSON number spelling to s: signs, leading zeros where JSON allows them (a lone 0 before the
// point, in the fraction and in the exponent), long digit strings and long runs of zeros, exponents
// near a double's limits and far past them.
void random_number(std::mt19937_64& rng, std::string& s)
{
    // Gives 0 to n - 1, so n must not be 0, and pick(2) works as a coin toss. The slight bias of
    // the remainder does not matter for making test texts.
    const auto pick = [&](uint64_t n) { return uint64_t(rng() % n); };
    // Appends exactly n digits, or nothing for n = 0. With zero_runs about one step in three adds
    // a run of 1 to 60 zeros, cut so that it does not pass the end.
    const auto digits = [&](uint64_t n, bool zero_runs) {
        for (const size_t end = s.size() + n; s.size() < end;) {
            if (zero_runs && pick(3) == 0)
                s.append(std::min<uint64_t>(end - s.size(), 1 + pick(60)), '0');
            else
                s.push_back(char('0' + pick(10)));
        }
    };
    if (pick(2))
        s += '-';
    // Picks the integer part. JSON allows a leading zero only when it stands alone, so the longer
    // forms start with a digit from 1 to 9; otherwise the parse would fail on grammar and not test
    // the value.
    switch (pick(5)) {
    case 0: s += '0'; break;
    case 1: s += char('1' + pick(9)); digits(pick(6), false); break;
    // Gives 16 to 21 digits in total; 2^63 has 19 and 2^64 has 20.
    case 2: s += char('1' + pick(9)); digits(15 + pick(6), false); break;  // around the 64-bit limits
    // The prefixes are the first 16 digits of 2^63 and of 2^64. Up to four random digits follow,
    // so three more after the first prefix or four more after the second land close on either side
    // of the limit.
    case 3: s += pick(2) ? "9223372036854775" : "1844674407370955"; digits(pick(5), false); break;
    // Up to 400 digits, which goes past the 309 digits of the largest double.
    default: s += char('1' + pick(9)); digits(pick(400), true); break;
    }
    if (pick(2)) {
        s += '.';
        // One fraction in four starts with 1 to 400 zeros followed by at most two digits. It can
        // be zeros throughout, which leaves the number whole in spite of its point.
        if (pick(4) == 0) {
            s.append(1 + pick(400), '0');
            digits(pick(3), false);
        } else {
            // At least one digit, because JSON does not allow a point with nothing after it.
            digits(1 + (pick(3) == 0 ? pick(400) : pick(20)), true);
        }
    }
    if (pick(2)) {
        s += pick(2) ? 'e' : 'E';
        // Plus, minus and no sign come up about equally often: a third get the plus, and the rest
        // is split in half.
        if (pick(3) == 0)
            s += '+';
        else if (pick(2))
            s += '-';
        // Up to three leading zeros, which JSON allows in an exponent but not in the integer part.
        s.append(pick(4) == 0 ? pick(4) : 0, '0');
        switch (pick(4)) {
        case 0: s += std::to_string(pick(30)); break;
        case 1: s += std::to_string(280 + pick(50)); break;  // near the largest and smallest doubles
        case 2: s += std::to_string(pick(800)); break;
        default: s += char('1' + pick(9)); digits(pick(25), false); break;  // far past every limit
        }
    }
}

// What the number's text says, worked out apart from the reader: the exact value as decimal digits
// and a power of ten, and the standard library's nearest double.
struct Expected {
    // Set when the value is past a double's range. The parse must then fail, and the caller does
    // not use the other fields.
    bool too_big;
    bool is_double;
    bool is_whole;
    // The exact value if is_whole is set, with the unsigned bits from 2^63 on; otherwise real cut
    // toward zero and held to the limits of int64_t.
    int64_t integer;
    double real;
};

// text: the number, followed by a character that is no part of one.
Expected expected_of(std::string_view text, locale_t c_locale)
{
    Expected e{};
    // strtod sets errno on a range error but does not clear it on success, so a value left from an
    // earlier call would be mistaken for one.
    errno = 0;
    char* end = nullptr;
    // The explicit C locale keeps the decimal point a '.', whatever locale the process runs in.
    // The view has no terminator of its own, so the conversion relies on the character after the
    // number to stop it.
    e.real = strtod_l(text.data(), &end, c_locale);
    EXPECT_EQ(end, text.data() + text.size());
    // ERANGE is also reported for results that are too small, so infinity is required as well:
    // 1e-400 sets it too but reads as 0 and is accepted.
    e.too_big = errno == ERANGE && std::isinf(e.real);

    // Searched by hand: a search for any of several characters costs a library call per character.
    const auto find = [](std::string_view in, auto matches) {
        for (size_t i = 0; i < in.size(); i++)
            if (matches(in[i]))
                return i;
        return std::string_view::npos;
    };
    const auto find_last = [](std::string_view in, auto matches) {
        for (size_t i = in.size(); i-- > 0;)
            if (matches(in[i]))
                return i;
        return std::string_view::npos;
    };
    const auto nonzero = [](char c) { return c >= '1' && c <= '9'; };
    const bool minus = text[0] == '-';
    const size_t point = text.find('.');
    const size_t e_at = find(text, [](char c) { return c == 'e' || c == 'E'; });
    // The digits and the point, without the sign and the exponent. minus serves as the start
    // index, 0 or 1, and without an exponent npos takes the rest of the text.
    const std::string_view mantissa = text.substr(minus, e_at == std::string::npos ? e_at : e_at - minus);
    int64_t scale = 0;  // value = the mantissa's digits (the point left out) * 10^scale
    // Each digit after the point lowers the power of ten by one, so 2.50 starts as 250 * 10^-2.
    if (point != std::string::npos)
        scale -= int64_t(mantissa.size() - mantissa.find('.') - 1);
    if (e_at != std::string::npos) {
        // An exponent of more than 12 digits puts any number that is not 0 past every 64-bit value, or
        // below 1, by far: it stands as 10^12.
        std::string_view exponent = text.substr(e_at + 1);
        const bool exponent_minus = exponent[0] == '-';
        // Drops the sign and the leading zeros together. If the exponent has no digit but 0, find
        // returns npos, the min turns that into the whole length, and the empty rest counts as 0.
        exponent.remove_prefix(std::min(exponent.size(), find(exponent, nonzero)));
        // The cap also keeps the sum below from overflowing int64_t, since an exponent here can
        // have 25 digits.
        int64_t magnitude = exponent.size() > 12 ? 1000000000000LL : 0;
        for (size_t i = 0; exponent.size() <= 12 && i < exponent.size(); i++)
            magnitude = magnitude * 10 + (exponent[i] - '0');
        scale += exponent_minus ? -magnitude : magnitude;
    }
    e.is_double = point != std::string::npos || e_at != std::string::npos;
    // The significant digits: from the first to the last that is not 0.
    const size_t first = find(mantissa, nonzero);
    const size_t last = find_last(mantissa, nonzero);
    // Up to 20 digits are collected before the 64-bit limits are tested. A value below 10^20 can
    // pass 2^64, so it needs the wider type to be compared without wrapping.
    unsigned __int128 value = 0;
    // A number without a nonzero digit is 0 and therefore whole, whatever its exponent says.
    bool in_range = first == std::string::npos;  // zero
    if (!in_range) {
        const size_t point_in = mantissa.find('.');
        // Zeros behind the last significant digit go into the scale, and a point among them is not
        // counted. For 36000000.0 the scale starts at -1, eight characters follow the 6 and one is
        // the point, so it becomes -1 + 7 = 6 and the value is 36 * 10^6.
        scale += int64_t(mantissa.size() - 1 - last) - (point_in != std::string::npos && point_in > last);
        // Counts the digits from first to last, less one if the point lies between them: 2.5 spans
        // three characters but has two digits.
        const int64_t count = int64_t(last - first + 1) - (point_in != std::string::npos && point_in > first &&
                                                           point_in < last);
        // The last digit kept is not 0, so a negative scale means a true fraction. More than 20
        // digits in total is past 2^64 - 1, which has 20. With both ruled out, the loops below
        // stay short and cannot overflow.
        in_range = scale >= 0 && count + scale <= 20;
        for (size_t i = first; in_range && i <= last; i++)
            if (mantissa[i] != '.')
                value = value * 10 + unsigned(mantissa[i] - '0');
        for (int64_t i = 0; in_range && i < scale; i++)
            value *= 10;
        // The range depends on the sign: down to -2^63 with a minus, up to 2^64 - 1 without one.
        in_range = in_range && (minus ? value <= (unsigned __int128)1 << 63 : value <= UINT64_MAX);
    }
    if (!e.is_double && !in_range)
        e.is_double = true;  // an integer too large for 64 bits
    e.is_whole = in_range;
    // Negating as unsigned wraps in a defined way, so even 2^63 becomes the smallest int64_t
    // without signed overflow. The branches for numbers that are not whole clamp before they cast,
    // because converting a double outside the range of int64_t is undefined; -2^63 itself still
    // fits and takes the plain cast.
    if (e.is_whole)
        e.integer = int64_t(minus ? 0 - uint64_t(value) : uint64_t(value));
    else if (e.real >= 9223372036854775808.0)
        e.integer = std::numeric_limits<int64_t>::max();
    else if (e.real < -9223372036854775808.0)
        e.integer = std::numeric_limits<int64_t>::min();
    else
        e.integer = int64_t(e.real);
    return e;
}

}  // namespace

TEST_F(Json, RandomNumberSpellingsReadAsTheirTextSays)
{
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    ASSERT_NE(c_locale, locale_t(0));
    // The fixed seed repeats the same spellings on each run, so a failure can be reproduced.
    std::mt19937_64 rng(96);
    const int k_batches = 150;
    const int k_per_batch = 1000;  // read in one array each
    int mismatches = 0;
    uint64_t refused = 0, whole = 0, tiny = 0;  // what the spellings reach
    std::string text;                           // a batch: "[" and the numbers, each followed by ","
    // Offsets and not views, because text grows with each number and may move in memory.
    std::vector<std::pair<size_t, size_t>> at;  // where each number of it lies
    std::vector<Expected> expected;
    std::string alone;
    for (int b = 0; b < k_batches && mismatches < 10; b++) {
        text = "[";
        at.clear();
        expected.clear();
        for (int i = 0; i < k_per_batch; i++) {
            const size_t begin = text.size();
            random_number(rng, text);
            // The comma has to be there before expected_of runs, since the conversion reads on
            // until a character that cannot belong to the number.
            text += ',';
            // This view is good only until text changes next, so it is copied into alone before
            // text is cut back below.
            const std::string_view number(text.data() + begin, text.size() - 1 - begin);
            const Expected e = expected_of(number, c_locale);
            if (!e.too_big) {
                at.emplace_back(begin, number.size());
                expected.push_back(e);
                continue;
            }
            // Refused alone: a refusal ends the parse.
            refused++;
            alone = "[";
            alone.append(number);
            alone += ']';
            // Takes the refused number and its comma out of the batch again, which keeps the batch
            // parseable and in step with expected.
            text.resize(begin);
            qx::Json doc;
            jsonerror_t error{};
            // Refusal alone is not enough: the message must name the range, and the offset must be
            // 1, the first character after the bracket.
            if (json_parse_quiet(doc, T(alone), &error) ||
                strcmp(error.message, "Number too big to be stored in double.") != 0 || error.offset != 1) {
                ADD_FAILURE() << "not refused as too big: " << alone;
                mismatches++;
            }
        }
        // The comma after the last number becomes the closing bracket, as JSON allows no trailing
        // comma.
        text.back() = ']';
        qx::Json doc;
        jsonerror_t error{};
        ASSERT_TRUE(json_parse_quiet(doc, T(text), &error)) << error.message << " at " << error.offset;
        // The nodes are walked in the same order as the expected values, so both advance together.
        const jsonvalue_t* v = json_next(json_root(doc), nullptr);
        for (size_t i = 0; i < at.size() && mismatches < 10; i++, v = json_next(json_root(doc), v)) {
            ASSERT_EQ(json_type(v), JSONTYPE_Number);
            const Expected& e = expected[i];
            // Counts whole values spelled with a point or an exponent. Zero is left out, since it
            // is whole with whatever exponent and would fill the count without testing the digits.
            whole += e.is_double && e.is_whole && e.integer != 0;
            tiny += e.real == 0.0 && !e.is_whole;
            // Comparing the bits of the doubles tells -0.0 from 0.0 and asks for the exact nearest
            // double, with no tolerance.
            if (v->is_double != e.is_double || v->is_whole != e.is_whole || v->integer != e.integer ||
                std::bit_cast<uint64_t>(v->real) != std::bit_cast<uint64_t>(e.real)) {
                ADD_FAILURE() << text.substr(at[i].first, at[i].second) << ": read as is_double " << v->is_double
                              << " is_whole " << v->is_whole << " integer " << v->integer << " real " << v->real
                              << ", expected " << e.is_double << " " << e.is_whole << " " << e.integer << " "
                              << e.real;
                mismatches++;
            }
        }
    }
    freelocale(c_locale);
    // These counts guard the generator: if a change to it stopped reaching the hard cases, the
    // comparisons above could pass without testing them.
    EXPECT_GT(refused, 1000u) << "the spellings reach past a double's range";
    EXPECT_GT(whole, 1000u) << "and whole numbers written with a fraction or an exponent";
    EXPECT_GT(tiny, 1000u) << "and numbers below a double's smallest step";
}

TEST_F(Json, ReportsWhereATextHeldANul)
{
    // A text that holds U+0000 ends before it; the parse says which node's name or text that was.
    struct Case {
        std::string text;
        // Index of the node in the order of the text, with the root at 0, or -1 if no text or name
        // held a NUL. A member is one node for its name and its value, so in_name tells the two
        // apart. In the third case both hold a NUL, and the name, which is read first, is the one
        // reported.
        int64_t node;
        bool in_name;
    };
    const Case cases[] = {
        {R"({"a": "x", "z": "a\u0000b"})", 2, false},
        {R"({"a\u0000": 1})", 1, true},
        {R"({"o": {"k\u0000": "v\u0000"}})", 2, true},
        {R"(["\\u0000", "\u0000"])", 2, false},  // an escaped backslash before u0000 is no NUL
        {R"({"a": "\\u0000"})", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qx::Json doc;
        jsonnul_t nul;
        // A NUL does not make the parse fail; it only shows in nul.
        ASSERT_TRUE(json_parse(doc, T(c.text), &nul));
        EXPECT_EQ(nul.node, c.node);
        EXPECT_EQ(nul.in_name, c.in_name);
    }
}

TEST_F(Json, TreeAndQueries)
{
    qx::Json doc;
    const std::string text = "\xEF\xBB\xBF{\"a\": 1, \"s\": \"x\\\"\\u00e9\\n\", \"a\": 2, \"o\": {\"t\": true, \"f\": false, "
                             "\"n\": null, \"e\": [], \"b\": \"AQID\"}, \"z\": \"a\\u0000b\"}";
    ASSERT_TRUE(json_parse(doc, T(text)));
    const jsonvalue_t* root = json_root(doc);
    ASSERT_EQ(json_type(root), JSONTYPE_Object);
    EXPECT_EQ(json_size(root), 0u);  // objects have no size
    // A repeated name is kept as a member of its own, so a, s, a, o and z make five. Only the
    // lookup by name settles on the first.
    EXPECT_EQ(root->count, 5u);
    EXPECT_EQ(json_int(json_object_get(root, T("a"))), 1);  // the first of two wins
    EXPECT_EQ(str(json_string(json_object_get(root, T("s")))), "x\"\xC3\xA9\n");
    EXPECT_EQ(str(json_string(json_object_get(root, T("z")))), "a");  // a text ends at its first NUL
    // Names are matched with their case.
    EXPECT_EQ(json_object_get(root, T("A")), nullptr);

    const jsonvalue_t* o = json_object_get(root, T("o"));
    EXPECT_TRUE(json_bool(json_object_get(o, T("t"))));
    EXPECT_FALSE(json_bool(json_object_get(o, T("f"))));
    EXPECT_EQ(json_type(json_object_get(o, T("n"))), JSONTYPE_Null);
    // A missing member comes back as null, and json_type takes null as None, so a lookup can be
    // passed on without a check in between.
    EXPECT_EQ(json_type(json_object_get(o, T("missing"))), JSONTYPE_None);
    EXPECT_EQ(json_next(json_object_get(o, T("e")), nullptr), nullptr);
    buffer_t bytes;
    buffer_init(bytes);
    json_base64(json_object_get(o, T("b")), bytes);
    ASSERT_EQ(buffer_num_bytes(bytes), 3u);
    EXPECT_EQ(buffer_ptr(bytes)[2], 3);
    // A value of the wrong type empties the buffer; the three bytes decoded before do not stay
    // behind.
    json_base64(json_object_get(o, T("t")), bytes);
    EXPECT_EQ(buffer_num_bytes(bytes), 0u);
    buffer_free(bytes);

    // Walks, names, and the answers for missing and mistyped values.
    std::string names;
    // Null starts the walk and null ends it. Members come in the order of the text, repeated names
    // included.
    for (const jsonvalue_t* it = json_next(root, nullptr); it; it = json_next(root, it))
        names += str(json_name(it)) + ",";
    EXPECT_EQ(names, "a,s,a,o,z,");
    EXPECT_EQ(json_array_get(root, 0), nullptr);  // not an array
    EXPECT_EQ(json_next(json_object_get(root, T("a")), nullptr), nullptr);
    EXPECT_EQ(json_type(nullptr), JSONTYPE_None);
    EXPECT_EQ(json_int(nullptr), 0);
    EXPECT_EQ(json_float(json_object_get(root, T("s"))), 0.0f);
    // The answer for a missing text is the shared empty string and not null; the test compares the
    // pointers.
    EXPECT_EQ(json_string(nullptr), string_empty());
    EXPECT_EQ(json_name(root)->length, 0u);
    EXPECT_EQ(json_node_at(doc, doc.size), nullptr);
    EXPECT_EQ(json_node_at(doc, 0), json_root(doc));
}

TEST_F(Json, FailedParseKeepsItsNodesUntilFreed)
{
    // The bare json_t has to be set up and freed by hand, so the test can look at the nodes
    // between the failure and the free.
    json_t doc;
    json_init(doc);
    EXPECT_FALSE(json_parse(doc, T("{\"a\": [1, \"two\"]} x")));
    // The root object, the array, the 1 and "two". The error comes after the root has closed, so
    // the tree is complete.
    EXPECT_EQ(doc.size, 4u);
    EXPECT_EQ(str(json_string(json_array_get(json_object_get(json_root(doc), T("a")), 1))), "two");
    json_free(doc);
    EXPECT_EQ(json_root(doc), nullptr);
}

TEST_F(Json, PrettyAndCompactLayout)
{
    // The same calls run twice. The nested blocks ask for the pretty layout both times, yet the
    // second result is compact, so the choice made for the root decides for the whole document.
    for (bool pretty : {true, false}) {
        qx::JsonWriter w;
        jsonwriter_lock(w);
        // The caller supplies the storage of each block, and it must last until that block has
        // ended. list can serve for "b" and again for "c" because the first array is closed by
        // then.
        jsonwriterblock_t root, list, inner, obj;
        ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, root, pretty));
        EXPECT_TRUE(jsonwriter_add_uint(w, T("a"), 1));
        ASSERT_TRUE(jsonwriter_begin_member(w, JSONTYPE_Array, list, T("b"), true));
        EXPECT_TRUE(jsonwriter_push_uint(w, 1));
        EXPECT_TRUE(jsonwriter_push_uint(w, 2));
        // Ending an inner block yields the empty string; the finished text comes only from ending
        // the root.
        EXPECT_EQ(jsonwriter_end(w), string_empty());
        ASSERT_TRUE(jsonwriter_begin_member(w, JSONTYPE_Array, list, T("c"), true));
        ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, inner, true));
        EXPECT_TRUE(jsonwriter_add_bool(w, T("d"), true));
        jsonwriter_end(w);
        ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, obj, true));
        jsonwriter_end(w);
        jsonwriter_end(w);
        const string_t* text = jsonwriter_end(w);
        // Array elements stay on one line, but the array still counts as a level: "d" sits three
        // levels deep and is indented by 12 spaces, and its closing brace by 8.
        const char* want = pretty ? "{\n"
                                    "    \"a\": 1,\n"
                                    "    \"b\": [1, 2],\n"
                                    "    \"c\": [{\n"
                                    "            \"d\": true\n"
                                    "        }, {}]\n"
                                    "}"
                                  : "{\"a\":1,\"b\":[1,2],\"c\":[{\"d\":true},{}]}";
        EXPECT_EQ(str(text), want);
        // The returned string is the writer's own member and points into its buffer. The unlock
        // below empties it, so a caller who needs the text longer has to copy it first.
        EXPECT_EQ(text, &w.text);
        EXPECT_EQ(text->cstr, w.buffer.GetString());  // no copy
        jsonwriter_unlock(w);
        EXPECT_EQ(w.text.length, 0u);
    }
}

TEST_F(Json, NumbersStringsAndMisplacedValues)
{
    qx::JsonWriter w;
    jsonwriter_lock(w);
    jsonwriterblock_t root, list;
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Array, root, false));
    // A float is written with the digits of the double that has the same value, so 0.1f appears as
    // 0.10000000149011612.
    const float floats[] = {0.1f, 1.0f, 100.0f, 0.5f, 0.0f, -0.0f, 0x1p70f, 0x1p-23f, -3.25f};
    for (float f : floats)
        EXPECT_TRUE(jsonwriter_push_float(w, f));
    // JSON has no spelling for NaN or infinity. The push is refused before anything is written, so
    // the array goes on without a gap.
    EXPECT_FALSE(jsonwriter_push_float(w, NAN));
    EXPECT_FALSE(jsonwriter_push_float(w, INFINITY));
    // The 64 bits are written as a signed number, so the largest unsigned value appears as -1.
    EXPECT_TRUE(jsonwriter_push_uint(w, std::numeric_limits<uint64_t>::max()));
    EXPECT_TRUE(jsonwriter_push_string(w, T("\x01\"\\\b\t\n\f\r\x1f/\xC3\xA9")));
    EXPECT_TRUE(jsonwriter_push_bool(w, false));
    const uint8_t raw[] = {1, 2, 3};
    buffer_t bytes = buffer_make(raw, 3);
    EXPECT_TRUE(jsonwriter_push_base64(w, bytes));
    // Members belong in objects only, and a block needs a name in an object and none in an array.
    EXPECT_FALSE(jsonwriter_add_uint(w, T("x"), 1));
    EXPECT_FALSE(jsonwriter_begin_member(w, JSONTYPE_Object, list, T("x"), false));
    // Only arrays and objects can be opened as blocks. The refused calls leave list unused, so it
    // can still be given to the next begin.
    EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_String, list, false));
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, list, false));
    // Inside an object a value without a name is refused, and the same goes for the nameless block
    // below.
    EXPECT_FALSE(jsonwriter_push_uint(w, 1));
    EXPECT_FALSE(jsonwriter_add_float(w, T("nan"), NAN));  // not even the name is written
    EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_Array, root, false));
    EXPECT_TRUE(jsonwriter_add_base64(w, T("b"), bytes));
    EXPECT_TRUE(jsonwriter_add_string(w, T("s"), string_empty()));
    EXPECT_TRUE(jsonwriter_add_float(w, T("f"), 2.0f));
    jsonwriter_end(w);
    EXPECT_EQ(str(jsonwriter_end(w)),
              "[0.10000000149011612,1.0,100.0,0.5,0.0,-0.0,1.1805916207174114e21,1.1920928955078126e-7,-3.25,-1,"
              "\"\\u0001\\\"\\\\\\b\\t\\n\\f\\r\\u001F/\xC3\xA9\",false,\"AQID\",{\"b\":\"AQID\",\"s\":\"\",\"f\":2.0}]");
    // One root per document.
    EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_Object, list, false));
    jsonwriter_unlock(w);
    buffer_free(bytes);
}

TEST_F(Json, WriterMisuseIsReported)
{
    qx::JsonWriter w;
    EXPECT_FALSE(jsonwriter_add_bool(w, T("a"), true));  // nothing open
    // Misuse is logged as a failed assertion and the call returns, so the test can carry on with
    // the same writer.
    jsonwriter_unlock(w);
    EXPECT_TRUE(log.saw("ASSERT: obj.is_locked"));
    jsonwriter_lock(w);
    // The second lock is reported, but the writer stays locked and usable, as the steps below
    // show.
    jsonwriter_lock(w);
    EXPECT_TRUE(log.saw("ASSERT: obj.is_locked == false"));
    EXPECT_EQ(jsonwriter_end(w), string_empty());
    EXPECT_TRUE(log.saw("ASSERT: obj.block != nullptr"));
    jsonwriterblock_t root;
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, root, false));
    // Handing in the block that is already open would make it its own parent, so the call is
    // refused and the open block stays as it was.
    EXPECT_FALSE(jsonwriter_begin_member(w, JSONTYPE_Object, root, T("again"), false));
    EXPECT_TRUE(log.saw("ASSERT: &block != obj.block"));
    // A message is written as a whole document with its own root, so no block may be open at this
    // point.
    EXPECT_EQ(jsonwriter_write_msg(w, nullptr, false), string_empty());
    EXPECT_TRUE(log.saw("ASSERT: obj.block == nullptr"));
    // The refused calls have added nothing to the object.
    EXPECT_EQ(str(jsonwriter_end(w)), "{}");
}

TEST_F(Json, MessagesAsObjects)
{
    msgwriter_t mw;
    msgwriter_init(mw);
    msgwriter_lock(mw);
    qx::Stringarray keys;
    stringarray_append(keys, *T("k1"));
    stringarray_append(keys, *T("k2"));
    const uint8_t raw[] = {0xFF, 0, 7};
    buffer_t bytes = buffer_make(raw, 3);
    msgwriter_begin(mw, 2011, MSGDATATYPE_Object);
    msgwriter_add_str(mw, 1017, T("cam"));
    msgwriter_add_s32(mw, 1016, -2);
    // All 64 bits set: this shows up as -1 in the text below.
    msgwriter_add_u64(mw, 2000, 0xFFFFFFFFFFFFFFFFull);
    msgwriter_add_f32(mw, 2001, 0.25f);
    msgwriter_add_bool(mw, 3000, true);
    msgwriter_add_astr(mw, 1018, keys);
    msgwriter_add_raw(mw, 3001, bytes);
    msgwriter_begin(mw, 3100, MSGDATATYPE_Array);
    msgwriter_add_u32(mw, 1017, 1);  // an element's field id is ignored
    msgwriter_begin(mw, 0, MSGDATATYPE_Object);
    msgwriter_add_s64(mw, 3101, -7);
    // The ends of the inner blocks pass null; only the end of the outermost block hands out the
    // message.
    msgwriter_end(mw, nullptr);
    msgwriter_end(mw, nullptr);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgwriter_end(mw, &msg));
    // The header fields are filled in on the finished message, and the JSON text puts them ahead
    // of the body.
    msg->type = MSGTYPE_Reply;
    msg->flags = MSGFLAG_Failed;
    msg->seq_num = 9;
    msg->user_id = 4000000000u;

    qx::JsonWriter w;
    jsonwriter_lock(w);
    // Field ids are replaced by names, and msg_result is false because the failed flag is set. The
    // user id 4000000000 is above the signed 32-bit range and must not come out negative. The raw
    // bytes FF 00 07 turn into the base64 text /wAH.
    EXPECT_EQ(str(jsonwriter_write_msg(w, msg, false)),
              "{\"msg_type\":\"Reply\",\"msg_id\":\"Shoot\",\"msg_seq_num\":9,\"msg_user_id\":4000000000,"
              "\"msg_result\":false,\"CameraKey\":\"cam\",\"CameraSelection\":-2,\"NetworkTimestamp\":-1,"
              "\"NetworkPort\":0.25,\"ConfigKey\":true,\"CameraKeys\":[\"k1\",\"k2\"],\"ConfigValue\":\"/wAH\","
              "\"BarcodeFilename\":[1,{\"BarcodeInfo\":-7}]}");
    jsonwriter_unlock(w);

    // A request that succeeded, pretty; and a body node of no known type spoils the whole text.
    msg->type = MSGTYPE_Request;
    msg->flags = 0;
    jsonwriter_lock(w);
    const std::string pretty = str(jsonwriter_write_msg(w, msg, true));
    // The first 52 characters are exactly the opening brace and the first two members, with their
    // line breaks.
    EXPECT_EQ(pretty.substr(0, 52), "{\n    \"msg_type\": \"Request\",\n    \"msg_id\": \"Shoot\",\n");
    EXPECT_NE(pretty.find("\n    \"msg_result\": true,\n"), std::string::npos);
    jsonwriter_unlock(w);
    // Changes the type of one body node in place, so the writer meets it after it has already
    // written the header.
    const_cast<msgdata_t*>(msgdata_find(msg_data(msg), nullptr, 3000))->datatype = 11;
    jsonwriter_lock(w);
    // The caller gets the empty string and not a text that breaks off halfway.
    EXPECT_EQ(jsonwriter_write_msg(w, msg, false), string_empty());
    EXPECT_EQ(w.block, nullptr);  // the root was closed all the same
    jsonwriter_unlock(w);

    msgwriter_unlock(mw);
    msgwriter_free(mw);
    buffer_free(bytes);
}

// Names and texts of a parsed document share storage: a copy taken out of it outlives the document,
// a change to a copy never reaches the document, a second parse appends, and freeing returns every block.
TEST_F(Json, StringsOutliveTheirDocumentAndNothingLeaks)
{
    // Taken before the first allocation of this test, so a string or node that is not given back
    // shows up as a higher count at the end.
    const uint32_t blocks = memory_usage().blocks;
    qx::String kept;
    qx::String edited;
    {
        json_t doc;
        json_init(doc);
        ASSERT_TRUE(json_parse(doc, T("{\"name\": \"left camera\", \"list\": [\"a\", \"bb\", \"\"], \"n\": 3}")));
        const jsonvalue_t* root = json_root(doc);
        const string_t* name = json_string(json_object_get(root, T("name")));
        string_copy(&kept, name);
        string_copy(&edited, name);
        // Appending must give edited storage of its own; the check of name below shows that the
        // document's text has not changed.
        string_append_cstr(&edited, " (spare)");
        EXPECT_EQ(str(name), "left camera");
        EXPECT_EQ(str(json_name(json_next(root, nullptr))), "name");
        EXPECT_EQ(str(json_string(json_array_get(json_object_get(root, T("list")), 1))), "bb");
        EXPECT_EQ(str(json_string(json_array_get(json_object_get(root, T("list")), 2))), "");

        // A second text appends its nodes after the first document's.
        const uint64_t first = doc.size;
        ASSERT_TRUE(json_parse(doc, T("[\"x\", {\"y\": \"z\"}]")));
        EXPECT_EQ(doc.size, first + 4);
        EXPECT_EQ(str(json_string(json_node_at(doc, first + 1))), "x");
        EXPECT_EQ(str(json_name(json_node_at(doc, first + 3))), "y");
        // json_root still gives the first document. The root of the second is the node at index
        // first.
        EXPECT_EQ(str(json_string(json_object_get(json_root(doc), T("name")))), "left camera");
        // The document goes while both copies are still in use, and they are read again below.
        json_free(doc);
    }
    EXPECT_EQ(str(&kept), "left camera");
    EXPECT_EQ(str(&edited), "left camera (spare)");
    // The destructors of these two run only after the last check, so their storage has to be
    // released by hand before the blocks are counted.
    string_free(&kept);
    string_free(&edited);
    EXPECT_EQ(memory_usage().blocks, blocks);
}
