// The container buffer: the bytes its writers lay down, and its readers against short, lying and
// hostile payloads (the position and the out-parameter after a failure, no reservation larger than
// the payload can justify).
#include "support/mtp_fixture.h"

#include "qx/core/array.h"
#include "qx/mtp/mtp_dataset.h"

#include <functional>
#include <string>

using namespace qxtest;

namespace {

class MtpBufferTest : public MtpTest {};

// Joins n copies with single spaces and none at either end, so the result can be spliced between
// literal hex text: repeat("78 00", 2) gives "78 00 78 00".
std::string repeat(const std::string& unit, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (s.empty() ? "" : " ") + unit;
    return s;
}

// Each case writes into a freshly reset container, and the whole container is compared as hex, so
// the length field is checked along with the payload.
TEST_F(MtpBufferTest, WritersLayDownTheContainerBytes)
{
    struct Case {
        const char* name;
        std::function<void(mtpbuffer_t&)> build;  // runs after mtpbuffer_reset
        std::string bytes;                        // the whole container
        // How often the string length assertion must fire, which is also the total of all
        // assertions allowed in the case.
        int asserts;
    };
    // The count is one byte and includes the terminator, so 254 characters are the most that fit:
    // the expected count is FF, 254 + 1. The container is then 12 + 1 + 508 + 2 = 523 bytes,
    // 0x020B, which its length field shows as 0B 02.
    const std::string text300(300, 'x');
    datetime_t when;
    // Written as the text 20240131T235959, with no fraction: 15 characters and the terminator give
    // count 0x10, and 12 + 1 + 32 = 45 bytes give length 0x2D.
    datetime_set(when, 2024, 1, 31, 23, 59, 59, 0);
    const std::string header = "00 00 00 00 00 00 00 00";  // container, op_code, id after the length
    const Case cases[] = {
        {"after reset", [](mtpbuffer_t&) {}, "0C 00 00 00 " + header, 0},
        {"OpenSession(1, 2) id 1",
         [](mtpbuffer_t& b) {
             // The payload goes in first. The header call then fills the type, code and id in
             // place, leaving the payload where it is: 12 + 8 = 20 bytes, 0x14.
             mtpbuffer_write_u32(b, 1);
             mtpbuffer_write_u32(b, 2);
             mtpbuffer_write_header(b, MTPCONTAINER_Command, 0x1002, 1);
         },
         "14 00 00 00 01 00 02 10 01 00 00 00 01 00 00 00 02 00 00 00", 0},
        {"string A", [](mtpbuffer_t& b) { mtpbuffer_write_string(b, text("A")); },
         "11 00 00 00 " + header + " 02 41 00 00 00", 0},
        {"empty string", [](mtpbuffer_t& b) { mtpbuffer_write_string(b, text("")); },
         "0F 00 00 00 " + header + " 01 00 00", 0},
        {"300-byte string cut at 254", [&](mtpbuffer_t& b) { mtpbuffer_write_string(b, text(text300.c_str())); },
         "0B 02 00 00 " + header + " FF " + repeat("78 00", 254) + " 00 00", 1},
        {"date-time", [&](mtpbuffer_t& b) { mtpbuffer_write_datetime(b, when); },
         "2D 00 00 00 " + header + " 10 32 00 30 00 32 00 34 00 30 00 31 00 33 00 31 00 54 00 32 00 33 00 35 00 "
                                   "39 00 35 00 39 00 00 00",
         0},
        {"scalars",
         [](mtpbuffer_t& b) {
             // The sizes 1, 2, 4 and 8 follow each other low byte first with no alignment padding,
             // so the 16-bit value starts at the odd offset 13. The total is 12 + 15 = 27 bytes,
             // 0x1B.
             mtpbuffer_write_s8(b, -1);
             mtpbuffer_write_s16(b, -2);
             mtpbuffer_write_u32(b, 0x01020304);
             mtpbuffer_write_u64(b, 0x0102030405060708ull);
         },
         "1B 00 00 00 " + header + " FF FE FF 04 03 02 01 08 07 06 05 04 03 02 01", 0},
        {"u16 array",
         [](mtpbuffer_t& b) {
             // The array is freed before the container is compared, so the writer must have copied
             // the elements. A 32-bit element count, here 2, precedes them.
             array_t<uint16_t> a;
             array_init(a);
             array_push(a, uint16_t(1));
             array_push(a, uint16_t(0xABCD));
             mtpbuffer_write_u16_array(b, a);
             array_free(a);
         },
         "14 00 00 00 " + header + " 02 00 00 00 01 00 CD AB", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One log per case, in place before the writers run, so that the counts below belong to
        // this case alone.
        AssertLog asserts;
        MtpBuffer b;
        mtpbuffer_reset(b);
        c.build(b);
        EXPECT_EQ(hex(b), c.bytes);
        // Matched by the text of the asserted condition: rewording the condition in the writer
        // means changing it here too.
        EXPECT_EQ(asserts.count("string_length(value) <= 254U"), c.asserts);
        EXPECT_EQ(asserts.total(), c.asserts);
        // The length must follow each write, not just the final header call: all cases but one
        // never call mtpbuffer_write_header.
        EXPECT_EQ(mtpbuffer_header(b)->num_bytes, buffer_num_bytes(b.buffer));
    }
}

TEST_F(MtpBufferTest, FinishedContainerCoversTheGranularity)
{
    MtpBuffer b;
    mtpbuffer_reset(b);
    mtpbuffer_write_u32(b, 1);
    mtpbuffer_write_header(b, MTPCONTAINER_Command, 0x1002, 7);
    // The raw buffer counts the 12 header bytes and the 4 of payload, while mtpbuffer_num_bytes
    // below counts the payload alone.
    EXPECT_EQ(buffer_num_bytes(b.buffer), 16u);
    EXPECT_GE(buffer_max_bytes(b.buffer), 512u);
    EXPECT_EQ(mtpbuffer_num_bytes(b), 4u);

    // A buffer reset again keeps its storage (transactions reuse it).
    const uint64_t capacity = buffer_max_bytes(b.buffer);
    mtpbuffer_reset(b);
    EXPECT_EQ(buffer_max_bytes(b.buffer), capacity);
    // The type, code and id of the previous command must be gone, and the length back at 12, the
    // header by itself.
    EXPECT_EQ(hex(b), "0C 00 00 00 00 00 00 00 00 00 00 00");
}

// A transport that receives whole containers: the header arrives as bytes, and the readers trust the
// bytes that arrived, not the length the header announces.
TEST_F(MtpBufferTest, RawReceiveReadsOnlyTheReceivedBytes)
{
    MtpBuffer b;
    mtpbuffer_reset(b);
    // Raw mode drops the header the reset prepared, so that the first received byte lands at
    // offset 0. The 64 is the storage asked for, not a number of bytes present.
    mtpbuffer_reset_raw(b, 64);
    // The length field says 0x03E8, 1000 bytes, but only 16 arrive: 12 of header and 4 of payload.
    const uint8_t wire[] = {0xE8, 0x03, 0, 0, 2, 0, 1, 0x10, 5, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    uint8_t* p;
    ASSERT_TRUE(mtpbuffer_reserve(b, 10, &p));
    EXPECT_GE(buffer_max_bytes(b.buffer), 64u);
    // The first chunk stops two bytes short of a full header, so the id field is completed by the
    // second one.
    memcpy(p, wire, 10);
    mtpbuffer_commit(b, 10);
    // The pointer is fetched again for each chunk, as a reservation ends with its commit and
    // growing the buffer may move it.
    ASSERT_TRUE(mtpbuffer_reserve(b, 6, &p));
    memcpy(p, wire + 10, 6);
    mtpbuffer_commit(b, 6);

    EXPECT_EQ(mtpbuffer_header(b)->num_bytes, 1000u);  // what the camera claimed
    EXPECT_EQ(mtpbuffer_header(b)->op_code, 0x1001);
    EXPECT_EQ(mtpbuffer_num_bytes(b), 4u);             // what arrived
    uint64_t pos = 0;
    uint32_t v = 0;
    EXPECT_TRUE(mtpbuffer_read_u32(b, pos, v));
    EXPECT_EQ(v, 0xDDCCBBAAu);
    // A value that the payload does not hold, to show that a failed read leaves the out-parameter
    // alone. The position stays at 4 as well.
    uint8_t u8 = 9;
    EXPECT_FALSE(mtpbuffer_read_u8(b, pos, u8));
    EXPECT_EQ(u8, 9);
    EXPECT_EQ(pos, 4u);
}

// What one reader makes of a payload: ok, the position after it and the value as text.
struct ReadResult {
    bool ok;
    uint64_t pos;
    std::string value;
};

ReadResult read_with(const std::vector<uint8_t>& payload, uint64_t start,
                     const std::function<bool(const mtpbuffer_t&, uint64_t&, std::string&)>& reader)
{
    MtpBuffer b;
    b.set_payload(payload);
    // The position starts at the case's offset and the reader moves it in place, so after a
    // failure it shows how far the reader got.
    ReadResult r{false, start, "untouched"};
    r.ok = reader(b, r.pos, r.value);
    return r;
}

// The string is filled beforehand, so a reader that clears it or stores half a text before failing
// is caught. The same holds for read_puoid.
bool read_string(const mtpbuffer_t& b, uint64_t& pos, std::string& out)
{
    qx::String s("untouched");
    const bool ok = mtpbuffer_read_string(b, pos, s);
    out = str(s);
    return ok;
}

bool read_u32(const mtpbuffer_t& b, uint64_t& pos, std::string& out)
{
    // 0xFEED marks a variable that was not written. A case whose payload really holds 65261 would
    // be reported as untouched, so none may use it.
    uint32_t v = 0xFEEDu;
    const bool ok = mtpbuffer_read_u32(b, pos, v);
    out = v == 0xFEEDu ? "untouched" : std::to_string(v);
    return ok;
}

// The elements are listed even when the read fails, because those that arrived whole are kept:
// count 3 with two present gives "1,2," and false.
bool read_u16_array(const mtpbuffer_t& b, uint64_t& pos, std::string& out)
{
    array_t<uint16_t> a;
    array_init(a);
    const bool ok = mtpbuffer_read_u16_array(b, pos, a);
    out.clear();
    for (uint16_t x : a)
        out += std::to_string(x) + ",";
    // Storage of up to 16 bytes prints as 0, so small allocations do not matter to the cases,
    // while a reservation made from the announced count shows up as a large number.
    out += " cap " + std::to_string(buffer_max_bytes(a.buffer) <= 16 ? 0 : buffer_max_bytes(a.buffer));
    array_free(a);
    return ok;
}

// Prints the number of elements, not their values. In the wrapping case one whole element of 8
// bytes arrived, so it gives 1 with the position at 4 + 8 = 12.
bool read_u64_array(const mtpbuffer_t& b, uint64_t& pos, std::string& out)
{
    array_t<uint64_t> a;
    array_init(a);
    const bool ok = mtpbuffer_read_u64_array(b, pos, a);
    out = std::to_string(array_size(a)) + " cap " +
          std::to_string(buffer_max_bytes(a.buffer) <= 16 ? 0 : buffer_max_bytes(a.buffer));
    array_free(a);
    return ok;
}

bool read_strings(const mtpbuffer_t& b, uint64_t& pos, std::string& out)
{
    qx::Stringarray list;
    const bool ok = mtpbuffer_read_string_array(b, pos, list);
    out.clear();
    // The bar after each string makes empty ones visible: "a||" is "a" followed by an empty
    // string.
    for (const string_t& s : list)
        out += str(s) + "|";
    return ok;
}

// The fraction is printed too, which shows that the ".5" in the tenths case is dropped and reads
// as 0. After a failure the fields are not looked at.
bool read_datetime(const mtpbuffer_t& b, uint64_t& pos, std::string& out)
{
    datetime_t d{};
    const bool ok = mtpbuffer_read_datetime(b, pos, d);
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%d", d.year, d.month, d.day, d.hour, d.minute,
             d.second, d.microsecond);
    out = ok ? text : "untouched";
    return ok;
}

// The 16 bytes become 32 hex digits with the last byte first, so the payload 1 to 16 reads "100f"
// at the front and "01" at the end.
bool read_puoid(const mtpbuffer_t& b, uint64_t& pos, std::string& out)
{
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    string_set_cstr(&info.persistent_id, "untouched");
    const bool ok = mtpobjectinfo_read_puoid(info, b, pos);
    out = str(info.persistent_id);
    mtpobjectinfo_free(info);
    return ok;
}

// A PTP string of the given ASCII text with its terminator.
std::vector<uint8_t> ptp_string(const std::string& s)
{
    // The count must fit one byte, so the text may have at most 254 characters: 255 would make it
    // 256, which wraps to 0.
    std::vector<uint8_t> v{uint8_t(s.size() + 1)};
    for (char c : s) {
        v.push_back(uint8_t(c));
        v.push_back(0);
    }
    v.push_back(0);
    v.push_back(0);
    return v;
}

TEST_F(MtpBufferTest, ReadersAgainstShortAndLyingPayloads)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        // Where the reader begins. It may lie inside the payload or past its end, as in the case
        // that starts at 9 in 4 bytes.
        uint64_t start;
        bool (*reader)(const mtpbuffer_t&, uint64_t&, std::string&);
        ReadResult expected;
    };
    // The expected position after a failure depends on what was consumed. A scalar or count that
    // does not fit leaves it at the start, a string lacking its units leaves it after the count
    // byte, and an array stops after its last whole element. A date-time whose text is malformed
    // has consumed the whole string: "2024-01-31" gives 1 + 11 * 2 = 23.
    const Case cases[] = {
        {"string A", {2, 'A', 0, 0, 0}, 0, read_string, {true, 5, "A"}},
        {"non-ASCII and terminator dropped", {3, 'A', 0, 0xE9, 0, 0, 0}, 0, read_string, {true, 7, "A"}},
        {"control and wide units dropped", {4, 0x09, 0, 'z', 0, 0x41, 0x30, 0, 0}, 0, read_string, {true, 9, "z"}},
        {"count 0 is empty", {0}, 0, read_string, {true, 1, ""}},
        {"count promises more units", {5, 'A', 0, 'B', 0}, 0, read_string, {false, 1, "untouched"}},
        {"no count byte", {}, 0, read_string, {false, 0, "untouched"}},
        {"u32 three bytes before the end", {1, 2, 3, 4, 5, 6}, 3, read_u32, {false, 3, "untouched"}},
        {"u32 past the end", {1, 2, 3, 4}, 9, read_u32, {false, 9, "untouched"}},
        {"u32 at the end", {1, 2, 3, 4, 5, 6}, 2, read_u32, {true, 6, std::to_string(0x06050403)}},
        {"u16 array of two", {2, 0, 0, 0, 1, 0, 2, 0}, 0, read_u16_array, {true, 8, "1,2, cap 0"}},
        {"u16 array count 3, two present", {3, 0, 0, 0, 1, 0, 2, 0}, 0, read_u16_array, {false, 8, "1,2, cap 0"}},
        {"u16 array count 0", {0, 0, 0, 0}, 0, read_u16_array, {true, 4, " cap 0"}},
        {"u16 array without count", {1, 0}, 0, read_u16_array, {false, 0, " cap 0"}},
        // A camera that announces four billion elements gets storage only for what arrived.
        {"u16 array count 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 2, 0}, 0, read_u16_array,
         {false, 8, "1,2, cap 0"}},
        // 0x20000001 elements of 8 bytes wrap to 8 bytes in 32 bits: the count must not pass.
        {"u64 array count times size wraps", {0x01, 0, 0, 0x20, 1, 2, 3, 4, 5, 6, 7, 8}, 0, read_u64_array,
         {false, 12, "1 cap 0"}},
        {"string array", {2, 0, 0, 0, 2, 'a', 0, 0, 0, 1, 0, 0}, 0, read_strings, {true, 12, "a||"}},
        {"string array count beyond the strings", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0}, 0, read_strings,
         {false, 7, "|"}},
        {"date-time with tenths and zone", ptp_string("20240131T235959.5+0100"), 0, read_datetime,
         {true, 47, "2024-01-31 23:59:59.0"}},
        {"date-time plain", ptp_string("19991231T000000"), 0, read_datetime, {true, 33, "1999-12-31 00:00:00.0"}},
        {"date-time with dashes", ptp_string("2024-01-31"), 0, read_datetime, {false, 23, "untouched"}},
        {"date-time without seconds", ptp_string("20240131T2359"), 0, read_datetime, {false, 29, "untouched"}},
        {"date-time empty", ptp_string(""), 0, read_datetime, {false, 3, "untouched"}},
        {"date-time cut short", {16, '2', 0, '0', 0}, 0, read_datetime, {false, 1, "untouched"}},
        {"PUOID", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, read_puoid,
         {true, 16, "100f0e0d0c0b0a090807060504030201"}},
        {"PUOID cut short", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, read_puoid, {false, 0, "untouched"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = read_with(c.payload, c.start, c.reader);
        EXPECT_EQ(r.ok, c.expected.ok);
        EXPECT_EQ(r.pos, c.expected.pos);
        EXPECT_EQ(r.value, c.expected.value);
    }
}

// Each misuse must raise its assertion and then return, leaving the buffer fit for the next step,
// so the steps share one buffer and their order matters.
TEST_F(MtpBufferTest, CallerErrorsAreReportedAndSurvived)
{
    AssertLog asserts;
    MtpBuffer b;
    uint8_t* p;
    // Never reset: no header to keep up to date, so nothing can be written.
    EXPECT_FALSE(mtpbuffer_reserve(b, 4, &p));
    EXPECT_FALSE(mtpbuffer_write_u32(b, 1));
    // One from the reservation and one from the write, each stopped by the same check.
    EXPECT_EQ(asserts.count("header != nullptr"), 2);

    mtpbuffer_reset(b);
    mtpbuffer_commit(b, 4);  // no reservation open
    EXPECT_EQ(asserts.count("obj.ptr != nullptr"), 1);
    ASSERT_TRUE(mtpbuffer_reserve(b, 4, &p));
    // The reset is reported but still carried out: the open reservation is dropped and an empty
    // 12-byte container remains, as the hex below shows.
    mtpbuffer_reset(b);  // reservation still open
    EXPECT_EQ(asserts.count("obj.ptr == nullptr"), 1);
    EXPECT_EQ(hex(b), "0C 00 00 00 00 00 00 00 00 00 00 00");

    // A buffer holding between 1 and 11 bytes has no header and no payload.
    mtpbuffer_reset_raw(b, 0);
    // Five bytes are fewer than the 12 of a header, so nothing in the buffer may be taken for a
    // length or a payload.
    ASSERT_TRUE(mtpbuffer_reserve(b, 5, &p));
    mtpbuffer_commit(b, 5);
    EXPECT_EQ(mtpbuffer_num_bytes(b), 0u);
    EXPECT_EQ(mtpbuffer_ptr(b), nullptr);
    uint64_t pos = 0;
    uint8_t v;
    EXPECT_FALSE(mtpbuffer_read_u8(b, pos, v));
    // A lower bound, since three calls above meet the short buffer and the test does not fix how
    // often each one checks it.
    EXPECT_GE(asserts.count("num_bytes >= sizeof(mtpheader_t)"), 2);
}

}  // namespace
