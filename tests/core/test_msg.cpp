/*
 * These tests pin down the binary message format: its byte layout, how the writer builds it, how
 * finders and getters read it back, which rules reject it and how it prints. A typical test opens
 * a root container on the locked writer `w`, adds fields, closes it through `finish()` and reads
 * the result through `msg_data` and the `msgdata_find_*` calls. The message lives inside the
 * writer's buffer, so pointers and views into it hold only until the writer is unlocked or grows.
 * Rejection tests build a valid message first and then damage it in place. The log captured by the
 * fixture shows which rules and asserts were reported.
 */
#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using qxtest::str;
using qxtest::T;
using qxtest::text;

// Every test starts with `w` already locked. A test that builds a second message has to unlock and
// lock again first, which also ends the life of the first message.
class Msg : public qxtest::MsgWriterTest {
protected:
    void SetUp() override
    {
        MsgWriterTest::SetUp();
        msgwriter_lock(w);
    }
    void TearDown() override
    {
        // The name lookup is installed without any writer or context argument, so it is shared
        // state that would outlast a test. Resetting it here keeps the callback set by the print
        // test from changing later output.
        msg_set_endpoint_name_lookup(nullptr);
        MsgWriterTest::TearDown();
    }

    // Closes the root container and hands out the completed message. Nested containers must
    // already be closed with `msgwriter_end(w, nullptr)`. The result is not a copy: it points into
    // the writer's buffer.
    msg_t* finish()
    {
        msg_t* msg = nullptr;
        // These are EXPECT and not ASSERT because a fatal gtest assertion needs a function that
        // returns void. On failure the caller therefore still receives the pointer, possibly null.
        EXPECT_TRUE(msgwriter_end(w, &msg));
        EXPECT_NE(msg, nullptr);
        return msg;
    }

    // Copies the message by the size in its own header, so `num_bytes` must be right. The copy
    // outlives an unlock, unlike the message.
    std::vector<uint8_t> bytes_of(const msg_t* msg)
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
        return std::vector<uint8_t>(p, p + msg->num_bytes);
    }
};

// Finds a field from the first child onwards and drops the const, so that tests can damage a node
// in place. An absent field gives null, and most callers dereference the result directly, so ask
// only for fields the test has written.
msgdata_t* child(const msg_t* msg, uint16_t field)
{
    return const_cast<msgdata_t*>(msgdata_find(msg_data(msg), nullptr, field));
}

}  // namespace

// Fixes the layout with the smallest useful message: a 64-byte header, a 16-byte root node, a
// 16-byte child node and 4 bytes of value, 100 in all. The root's `num_bytes` of 20 covers the
// child node and its value, not the root node itself.
TEST_F(Msg, WorkedExampleByteForByte)
{
    ASSERT_TRUE(msgwriter_begin(w, 2001, MSGDATATYPE_Object));
    ASSERT_TRUE(msgwriter_add_u32(w, 1016, 5));
    msg_t* msg = finish();

    // Starting from zeros makes the comparison cover padding and unset header fields too: the
    // writer has to leave them zero, whatever the buffer held before.
    std::vector<uint8_t> want(100, 0);
    // memcpy writes the values in the byte order of the machine and without any demand on
    // alignment.
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&want[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { memcpy(&want[at], &v, 2); };
    put32(0, MSG_MARKER);
    put32(4, 100);
    put32(8, 64);
    put16(20, 2001);
    put32(64, 20);  // root: num_bytes, field 0, Object, next 0, base 16
    want[70] = MSGDATATYPE_Object;
    put32(76, 16);
    put32(80, 4);  // child: U32 field 1016, base 16
    put16(84, 1016);
    want[86] = MSGDATATYPE_U32;
    put32(92, 16);
    put32(96, 5);
    EXPECT_EQ(bytes_of(msg), want);
    // The comparison above used the same constant on both sides, so it would follow a changed
    // marker. These two lines fix the actual bytes, low byte first.
    EXPECT_EQ(want[0], 0x71);
    EXPECT_EQ(want[1], 0x78);
    EXPECT_TRUE(msg_is_valid(msg));
    EXPECT_EQ(msg_from_bytes(msg, 100), msg);
}

// A message may consist of the header alone. Its `data_offset` is then 0, `msg_data` gives null,
// and the size has to be exactly 64.
TEST_F(Msg, HeaderAccessorsAndBodilessMessages)
{
    msg_t head;
    msg_init_header(&head);
    head.num_bytes = 64;
    head.seq_num = 7;
    head.user_id = 8;
    head.msg_id = 2011;
    head.type = 0xFFFFFF01u;  // only the low byte counts
    head.flags = MSGFLAG_Failed | MSGFLAG_Quiet;
    head.src_id = 11;
    head.src_session = 12;
    head.dst_id = 13;
    head.dst_session = 14;
    EXPECT_EQ(msg_num_bytes(&head), 64u);
    EXPECT_EQ(msg_data(&head), nullptr);
    EXPECT_EQ(msg_seq_num(&head), 7u);
    EXPECT_EQ(msg_user_id(&head), 8u);
    EXPECT_EQ(msg_id(&head), 2011);
    EXPECT_EQ(msg_type(&head), MSGTYPE_Reply);
    EXPECT_EQ(msg_flags(&head), 3u);
    EXPECT_TRUE(msg_is_nack(&head));
    EXPECT_EQ(msg_src(&head), 11u);
    EXPECT_EQ(msg_src_session(&head), 12u);
    EXPECT_EQ(msg_dst(&head), 13u);
    EXPECT_EQ(msg_dst_session(&head), 14u);
    EXPECT_TRUE(msg_is_valid(&head));
    EXPECT_EQ(msg_from_bytes(&head, 64), &head);

    // One byte more without a body breaks the exact-size rule. The log must name that rule, not
    // just report a failure.
    head.num_bytes = 65;
    EXPECT_FALSE(msg_is_valid(&head));
    EXPECT_TRUE(log.saw("failed msgdata validation: obj->num_bytes == sizeof(msg_t)"));
}

// Empty containers and empty payloads are stored differently. An empty container has base offset 0
// and counts its own 16-byte node as its size, which gives 64 + 0 + 16 = 80 for the whole message.
// An empty list or raw block has size 0.
TEST_F(Msg, EmptyContainersAndEmptyPayloads)
{
    ASSERT_TRUE(msgwriter_begin(w, 2011, MSGDATATYPE_Object));
    msg_t* msg = finish();
    EXPECT_EQ(msg->num_bytes, 80u);
    EXPECT_EQ(msg_data(msg)->base_offset, 0u);
    EXPECT_EQ(msg_data(msg)->num_bytes, 16u);
    EXPECT_TRUE(msg_validate(msg, false, true));
    EXPECT_TRUE(msg_is_valid(msg));
    // The root's size is 16 and not 0, so iteration must not take a non-zero size as a sign that
    // there is a child to read.
    EXPECT_EQ(msgdata_next(msg_data(msg), nullptr), nullptr);
    msgwriter_unlock(w);

    msgwriter_lock(w);
    qx::Stringarray none;
    buffer_t empty;
    buffer_init(empty);
    ASSERT_TRUE(msgwriter_begin(w, 2011, MSGDATATYPE_Object));
    ASSERT_TRUE(msgwriter_add_str(w, 1, string_empty()));
    ASSERT_TRUE(msgwriter_add_astr(w, 2, none));
    ASSERT_TRUE(msgwriter_add_raw(w, 3, empty));
    ASSERT_TRUE(msgwriter_begin(w, 4, MSGDATATYPE_Array));
    ASSERT_TRUE(msgwriter_end(w, nullptr));
    msg = finish();
    ASSERT_TRUE(msg_is_valid(msg));
    // The one byte is the terminating zero, which a stored string carries even when it is empty.
    EXPECT_EQ(child(msg, 1)->num_bytes, 1u);
    // A base offset of 0 is allowed here only because the size is 0 too. With any payload bytes
    // the validator demands a real offset.
    for (uint16_t f : {2, 3}) {
        EXPECT_EQ(child(msg, f)->num_bytes, 0u);
        EXPECT_EQ(child(msg, f)->base_offset, 0u);
    }
    EXPECT_EQ(child(msg, 4)->num_bytes, 16u);
    EXPECT_EQ(child(msg, 4)->base_offset, 0u);

    qx::String s;
    qx::Stringarray a;
    buffer_t b;
    buffer_init(b);
    EXPECT_TRUE(msgdata_find_str(msg_data(msg), nullptr, 1, &s));
    EXPECT_TRUE(s.isEmpty());
    EXPECT_TRUE(msgdata_find_astr(msg_data(msg), nullptr, 2, a));
    EXPECT_EQ(stringarray_size(a), 0u);
    EXPECT_TRUE(msgdata_find_raw(msg_data(msg), nullptr, 3, b));
    EXPECT_EQ(buffer_num_bytes(b), 0u);
    buffer_free(b);
}

TEST_F(Msg, UnlockWipesTheMessageAndStreamsHoldSeveral)
{
    ASSERT_TRUE(msgwriter_begin(w, 2011, MSGDATATYPE_Object));
    ASSERT_TRUE(msgwriter_add_str(w, 1017, T("cam")));
    msg_t* msg = finish();
    std::vector<uint8_t> stream = bytes_of(msg);
    const size_t first = stream.size();
    // 40 bytes are less than the 64-byte header, so the second message cannot be recognised yet
    // and its size must not be relied on.
    stream.insert(stream.end(), stream.begin(), stream.begin() + 40);  // start of the next one

    // Extra bytes behind a complete message are accepted. A reader of a stream takes one message
    // and then moves on by its `num_bytes`, here from 0 to 100 of the 140 bytes.
    EXPECT_EQ(msg_from_bytes(stream.data(), stream.size()), reinterpret_cast<const msg_t*>(stream.data()));
    EXPECT_EQ(msg_from_bytes(stream.data() + first, stream.size() - first), nullptr);
    // With 99 of 100 bytes present the header is whole but the message is not, so the answer is
    // null until the last byte has arrived.
    EXPECT_EQ(msg_from_bytes(stream.data(), first - 1), nullptr);
    EXPECT_EQ(msg_from_bytes(nullptr, 100), nullptr);

    msgwriter_unlock(w);
    // The old pointer is used on purpose: unlocking keeps the buffer but wipes the message, so the
    // bytes at this address no longer pass as a header.
    EXPECT_EQ(msg_from_bytes(msg, first), nullptr);
    EXPECT_FALSE(log.saw("failed msgdata validation"));  // msg_from_bytes is silent
}

// Each stored number can be read as any of the five numeric types, while Bool and Str are refused
// even when the text is "1". Integers convert by their low bits: -5000000000 read as U32 gives
// 3589934592, and as S32 -705032704. Floats are cut towards zero, and a negative one reaches the
// unsigned types through its signed value, so -2.75 becomes -2 and then 0xFFFFFFFE.
TEST_F(Msg, NumericConversions)
{
    ASSERT_TRUE(msgwriter_begin(w, 1, MSGDATATYPE_Object));
    msgwriter_add_bool(w, 1, true);
    msgwriter_add_s32(w, 2, -1);
    msgwriter_add_u32(w, 3, 0xFFFFFFF0u);
    msgwriter_add_s64(w, 4, -5000000000LL);
    msgwriter_add_u64(w, 5, 0x1234567890ULL);
    msgwriter_add_f32(w, 6, -2.75f);
    msgwriter_add_str(w, 7, T("1"));
    msgwriter_add_f32(w, 8, 1e20f);
    msgwriter_add_f32(w, 9, NAN);
    msg_t* msg = finish();
    ASSERT_TRUE(msg_is_valid(msg));
    const msgdata_t* root = msg_data(msg);

    // One row holds the expected reading of one field through all five getters. `ok` applies to
    // all of them alike, and the values of a row with `ok` false are not compared.
    struct Row {
        uint16_t field;
        bool ok;
        int32_t s32;
        uint32_t u32;
        int64_t s64;
        uint64_t u64;
        float f32;
    } rows[] = {
        {1, false, 0, 0, 0, 0, 0},
        {2, true, -1, 0xFFFFFFFFu, -1, 0xFFFFFFFFFFFFFFFFull, -1.0f},
        {3, true, -16, 0xFFFFFFF0u, 0xFFFFFFF0LL, 0xFFFFFFF0ull, 4294967280.0f},
        {4, true, int32_t(uint32_t(uint64_t(-5000000000LL))), uint32_t(uint64_t(-5000000000LL)), -5000000000LL,
         uint64_t(-5000000000LL), -5e9f},
        {5, true, 0x34567890, 0x34567890u, 0x1234567890LL, 0x1234567890ull, float(0x1234567890ull)},
        {6, true, -2, 0xFFFFFFFEu, -2, 0xFFFFFFFFFFFFFFFEull, -2.75f},
        {7, false, 0, 0, 0, 0, 0},
        // Out of range and NaN stay defined: saturated, and NaN reads as 0.
        {8, true, 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.field);
        const msgdata_t* cur = nullptr;
        // The 99s differ from every expected value, so a getter that reports success without
        // writing its result is caught.
        int32_t s32 = 99;
        uint32_t u32 = 99;
        int64_t s64 = 99;
        uint64_t u64 = 99;
        float f = 99;
        EXPECT_EQ(msgdata_find_s32(root, &cur, r.field, &s32), r.ok);
        EXPECT_EQ(cur, msgdata_find(root, nullptr, r.field));  // the cursor moves even when it fails
        EXPECT_EQ(msgdata_find_u32(root, nullptr, r.field, &u32), r.ok);
        EXPECT_EQ(msgdata_find_s64(root, nullptr, r.field, &s64), r.ok);
        EXPECT_EQ(msgdata_find_u64(root, nullptr, r.field, &u64), r.ok);
        EXPECT_EQ(msgdata_find_f32(root, nullptr, r.field, &f), r.ok);
        // Field 8 is only checked for success here. Its row holds fillers, and the saturated
        // values are compared after the loop.
        if (!r.ok || r.field == 8)
            continue;
        EXPECT_EQ(s32, r.s32);
        EXPECT_EQ(u32, r.u32);
        EXPECT_EQ(s64, r.s64);
        EXPECT_EQ(u64, r.u64);
        EXPECT_EQ(f, r.f32);
    }
    int32_t s32 = 0;
    int64_t s64 = 0;
    uint64_t u64 = 0;
    // 1e20 is above the largest value of all three types, about 1.8e19 for U64, so each conversion
    // has to stop at its own maximum.
    msgdata_find_s32(root, nullptr, 8, &s32);
    msgdata_find_s64(root, nullptr, 8, &s64);
    msgdata_find_u64(root, nullptr, 8, &u64);
    EXPECT_EQ(s32, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(s64, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
    // `s64` still holds the maximum from the field before, so the 0 shows that the call really
    // wrote it.
    msgdata_find_s64(root, nullptr, 9, &s64);
    EXPECT_EQ(s64, 0);

    bool b = false;
    EXPECT_TRUE(msgdata_find_bool(root, nullptr, 1, &b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(msgdata_find_bool(root, nullptr, 2, &b));  // a number is no bool
    EXPECT_FALSE(msgdata_find_s32(root, nullptr, 42, &s32));  // absent
}

// Field numbers may repeat. A search with a cursor begins at the node after it, runs to the last
// child, goes on from the first and stops before reaching the cursor again. Passing the same
// cursor each time therefore walks the repeats: with 10, 20, 10, 30 the values for field 10 come
// as 1, 3, 1.
TEST_F(Msg, CursorSearchVisitsRepeatsAndWraps)
{
    ASSERT_TRUE(msgwriter_begin(w, 1, MSGDATATYPE_Object));
    msgwriter_add_u32(w, 10, 1);
    msgwriter_add_u32(w, 20, 2);
    msgwriter_add_u32(w, 10, 3);
    msgwriter_add_u32(w, 30, 4);
    msg_t* msg = finish();
    const msgdata_t* root = msg_data(msg);

    const msgdata_t* cur = nullptr;
    uint32_t v = 0;
    ASSERT_TRUE(msgdata_find_u32(root, &cur, 10, &v));
    EXPECT_EQ(v, 1u);
    ASSERT_TRUE(msgdata_find_u32(root, &cur, 10, &v));
    EXPECT_EQ(v, 3u);
    ASSERT_TRUE(msgdata_find_u32(root, &cur, 10, &v));  // wraps round to the first one
    EXPECT_EQ(v, 1u);

    cur = msgdata_find(root, nullptr, 30);  // the last child: the search starts over from the first
    ASSERT_TRUE(msgdata_find_u32(root, &cur, 20, &v));
    EXPECT_EQ(v, 2u);
    // Field 20 occurs once. Starting from that very node, the search passes the other three and
    // ends with null, so a caller can't count on finding a single field again through its own
    // cursor.
    const msgdata_t* only = msgdata_find(root, nullptr, 20);
    EXPECT_EQ(msgdata_find(root, only, 20), nullptr);  // the cursor itself is never examined
}

// There are two families of finders. `find_str`, `find_astr` and `find_raw` give views whose
// pointers lie inside the message, while `find_string`, `find_stringarray` and `find_buffer` make
// copies that outlast it.
TEST_F(Msg, TextsListsBlocksAndObjects)
{
    qx::Stringarray list;
    stringarray_append(list, qx_STRING_LITERAL("one"));
    // The empty entry in the middle checks that the list keeps its length and order and isn't cut
    // short at an empty string.
    stringarray_append(list, qx_STRING_LITERAL(""));
    stringarray_append(list, qx_STRING_LITERAL("three"));
    // The zero in the middle shows that raw blocks go by their length and are not read as text.
    const uint8_t raw[] = {1, 2, 0, 3};
    buffer_t blob = buffer_make(raw, sizeof(raw));

    ASSERT_TRUE(msgwriter_begin(w, 1, MSGDATATYPE_Object));
    msgwriter_add_str(w, 1, T("hello"));
    msgwriter_add_astr(w, 2, list);
    msgwriter_add_raw(w, 3, blob);
    msgwriter_begin(w, 4, MSGDATATYPE_Array);
    msgwriter_add_u32(w, 0, 7);
    msgwriter_end(w, nullptr);
    msg_t* msg = finish();
    ASSERT_TRUE(msg_is_valid(msg));
    const msgdata_t* root = msg_data(msg);
    const uint8_t* start = reinterpret_cast<const uint8_t*>(msg);
    const uint8_t* end = start + msg->num_bytes;

    qx::String ref;
    ASSERT_TRUE(msgdata_find_str(root, nullptr, 1, &ref));
    EXPECT_EQ(str(ref), "hello");
    // The address, not just the text, is checked: the view has to point between the first and last
    // byte of the message.
    EXPECT_TRUE(ref.cstr >= reinterpret_cast<const char*>(start) && ref.cstr < reinterpret_cast<const char*>(end));
    qx::Stringarray view;
    ASSERT_TRUE(msgdata_find_astr(root, nullptr, 2, view));
    EXPECT_TRUE(stringarray_eq(view, list));
    EXPECT_EQ(stringarray_data(view), msgdata_ptr(child(msg, 2)));
    buffer_t bref;
    buffer_init(bref);
    ASSERT_TRUE(msgdata_find_raw(root, nullptr, 3, bref));
    EXPECT_TRUE(buffer_eq(bref, blob));
    EXPECT_EQ(buffer_ptr(bref), msgdata_ptr(child(msg, 3)));

    // The copying finders own their copies, and leave the target alone on a miss or a wrong type.
    qx::String copy("preset");
    qx::Stringarray lcopy;
    buffer_t bcopy;
    buffer_init(bcopy);
    EXPECT_FALSE(msgdata_find_string(root, nullptr, 2, &copy));
    EXPECT_FALSE(msgdata_find_string(root, nullptr, 99, &copy));
    EXPECT_EQ(str(copy), "preset");
    ASSERT_TRUE(msgdata_find_string(root, nullptr, 1, &copy));
    ASSERT_TRUE(msgdata_find_stringarray(root, nullptr, 2, lcopy));
    ASSERT_TRUE(msgdata_find_buffer(root, nullptr, 3, bcopy));
    // Field 1 is a string, so this fails after `bcopy` has been filled. The comparison with `blob`
    // further down proves that the earlier content survived.
    EXPECT_FALSE(msgdata_find_buffer(root, nullptr, 1, bcopy));
    msgwriter_unlock(w);  // the message is gone; the copies stay
    EXPECT_EQ(str(copy), "hello");
    EXPECT_TRUE(stringarray_eq(lcopy, list));
    EXPECT_TRUE(buffer_eq(bcopy, blob));
    buffer_free(bcopy);
    buffer_free(bref);
    buffer_free(blob);
}

// The updaters return whether the field was found with a fitting type, and report a new value
// separately through `changed`. They only ever set that flag, so one flag can gather the result of
// several calls and the caller has to clear it beforehand.
TEST_F(Msg, NestedObjectsAndUpdaters)
{
    ASSERT_TRUE(msgwriter_begin(w, 1, MSGDATATYPE_Object));
    msgwriter_add_u32(w, 1, 5);
    msgwriter_begin(w, 2, MSGDATATYPE_Object);
    msgwriter_add_bool(w, 3, true);
    msgwriter_add_f32(w, 4, NAN);
    msgwriter_add_str(w, 5, T("new"));
    msgwriter_end(w, nullptr);
    msgwriter_add_u32(w, 6, 9);
    msg_t* msg = finish();
    ASSERT_TRUE(msg_is_valid(msg));
    const msgdata_t* root = msg_data(msg);

    const msgdata_t* obj = nullptr;
    EXPECT_FALSE(msgdata_find_object(root, nullptr, 1, &obj));
    ASSERT_TRUE(msgdata_find_object(root, nullptr, 2, &obj));
    EXPECT_EQ(msgdata_type(obj), MSGDATATYPE_Object);
    uint32_t six = 0;
    EXPECT_TRUE(msgdata_find_u32(root, nullptr, 6, &six));  // the sibling after the nested object
    EXPECT_EQ(six, 9u);

    // The locals start out equal to the stored values, so the first three updates must succeed and
    // still leave `changed` false.
    bool changed = false;
    bool flag = true;
    float f = NAN;
    uint32_t n = 5;
    qx::String s("new");
    EXPECT_TRUE(msgdata_update_bool(obj, nullptr, 3, &changed, &flag));
    EXPECT_TRUE(msgdata_update_u32(root, nullptr, 1, &changed, &n));
    EXPECT_TRUE(msgdata_update_string(obj, nullptr, 5, &changed, &s));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(msgdata_update_f32(obj, nullptr, 4, &changed, &f));  // NaN never equals NaN
    EXPECT_TRUE(changed);

    changed = true;
    n = 1;
    EXPECT_TRUE(msgdata_update_u32(root, nullptr, 1, &changed, &n));
    EXPECT_EQ(n, 5u);
    EXPECT_TRUE(changed);  // never cleared
    changed = false;
    s = qx::String("old");
    EXPECT_TRUE(msgdata_update_string(obj, nullptr, 5, &changed, &s));
    EXPECT_TRUE(changed);
    EXPECT_EQ(str(s), "new");
    changed = false;
    // Field 3 is a Bool and field 99 does not exist. Both calls fail, and neither may mark a
    // change.
    EXPECT_FALSE(msgdata_update_string(obj, nullptr, 3, &changed, &s));
    EXPECT_FALSE(msgdata_update_u32(obj, nullptr, 99, &changed, &n));
    EXPECT_FALSE(changed);
}

// The exact getters don't convert: the caller has to know the type. A mismatch is logged as an
// assert and execution goes on, so the read must also be limited to the bytes the node really has.
TEST_F(Msg, ExactGettersReportMistypedNodesAndStayInside)
{
    ASSERT_TRUE(msgwriter_begin(w, 1, MSGDATATYPE_Object));
    msgwriter_add_bool(w, 1, true);
    msgwriter_add_s64(w, 2, -3);
    msg_t* msg = finish();
    EXPECT_TRUE(msgdata_get_bool(child(msg, 1)));
    EXPECT_EQ(msgdata_get_s64(child(msg, 2)), -3);
    // This has to come before the mistyped read, which puts asserts into the same log.
    EXPECT_FALSE(log.saw("ASSERT"));

    // A one-byte Bool read as U64 copies its one byte only.
    EXPECT_EQ(msgdata_get_u64(child(msg, 1)), 1u);
    EXPECT_TRUE(log.saw("ASSERT: node->datatype == datatype"));
    EXPECT_TRUE(log.saw("ASSERT: node->num_bytes == sizeof(T)"));
}

// The writer keeps its buffer across unlock and lock, and may move it when it grows. Pointers to
// earlier messages can go stale at any add or copy.
TEST_F(Msg, WriterGrowsReusesAndCopies)
{
    std::string big(5000, 'x');
    qx::String text_big(big.c_str());
    ASSERT_TRUE(msgwriter_begin(w, 1, MSGDATATYPE_Object));
    for (uint16_t i = 1; i <= 3; i++)
        ASSERT_TRUE(msgwriter_add_str(w, i, &text_big));
    msg_t* msg = finish();
    ASSERT_TRUE(msg_is_valid(msg));
    // Three strings of 5000 characters push the buffer well above 15000 bytes, which is the mark
    // the later checks compare against.
    const uint32_t capacity = w.capacity;
    EXPECT_GT(capacity, msg->num_bytes);
    msgwriter_unlock(w);

    msgwriter_lock(w);
    ASSERT_TRUE(msgwriter_begin(w, 2011, MSGDATATYPE_Object));
    msgwriter_add_u32(w, 1016, 5);
    msg = finish();
    EXPECT_EQ(w.capacity, capacity);  // no allocation for a smaller message

    // A copy of a message of this same buffer, taken while the buffer grows under it.
    msg_t* copy = msg;
    // Each copy takes 100 bytes, so 300 of them need 30000 and force growth. The source is always
    // the latest copy, because the address returned by an earlier round may have moved with the
    // buffer. For the same reason only `copy` is used after the loop.
    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(msgwriter_copy_msg(w, copy, &copy));
    EXPECT_GT(w.capacity, capacity);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy) % 4, 0u);
    copy->seq_num = 42;  // the copy is the caller's to change
    EXPECT_TRUE(msg_is_valid(copy));
    EXPECT_EQ(msg_id(copy), 2011);
    EXPECT_EQ(msg_seq_num(copy), 42u);
    EXPECT_EQ(copy->num_bytes, 100u);
}

TEST_F(Msg, WriterMisuseIsReported)
{
    // The pointer starts as non-null so that the check below shows a failed end clearing it.
    msg_t* msg = reinterpret_cast<msg_t*>(1);
    EXPECT_FALSE(msgwriter_end(w, &msg));  // nothing open, no buffer
    EXPECT_EQ(msg, nullptr);
    // SetUp has already locked the writer, so this is the second lock in a row. Likewise the
    // second of the two unlocks below is the one that is reported.
    msgwriter_lock(w);
    EXPECT_TRUE(log.saw("ASSERT: writer.is_locked == false"));
    msgwriter_unlock(w);
    msgwriter_unlock(w);
    EXPECT_TRUE(log.saw("ASSERT: writer.is_locked"));
}

// Rejections of the body check, each with the rule it logs. The base message holds, in this order,
// U32 1, Str 2 "abc", Raw 3 (2 bytes), an Object 4 holding Bool 5, and U32 6.
TEST_F(Msg, ValidationRulesAndTheirTexts)
{
    const uint8_t two[] = {9, 9};
    buffer_t blob = buffer_make(two, 2);
    // Gives a fresh, valid message for each case, since a mutation damages the buffer in place.
    // The pointer from the previous call is dead once this runs.
    auto build = [&]() {
        if (w.is_locked)
            msgwriter_unlock(w);
        msgwriter_lock(w);
        msgwriter_begin(w, 2011, MSGDATATYPE_Object);
        msgwriter_add_u32(w, 1, 1);
        msgwriter_add_str(w, 2, T("abc"));
        msgwriter_add_raw(w, 3, blob);
        msgwriter_begin(w, 4, MSGDATATYPE_Object);
        msgwriter_add_bool(w, 5, true);
        msgwriter_end(w, nullptr);
        msgwriter_add_u32(w, 6, 6);
        return finish();
    };
    ASSERT_TRUE(msg_is_valid(build()));

    auto in = [](msg_t* m, uint16_t f) { return child(m, f); };
    // A case pairs one piece of damage with the text of the rule that must catch it. Apart from
    // the two `msgdata_validate(` entries, that rule has to be the first to fail, so the damage
    // must pass all checks made before it.
    struct Case {
        const char* text;
        // The changes sit close to the limits. A size of 79 is one below header plus root node.
        // Field 6 with base 20 and size 4 needs 24 bytes where 20 are left. Field 1 with next
        // offset 16 would put its sibling inside its own value, which ends at 16 + 4 = 20. In
        // "abc", overwriting byte 3 removes the terminator, and a zero at byte 1 makes the text
        // shorter than its stored length.
        std::function<void(msg_t*)> mutate;
    } cases[] = {
        {"obj->marker == MSG_MARKER", [](msg_t* m) { m->marker = 0x7872; }},
        {"MsgType_is_valid(mt)", [](msg_t* m) { m->type = 3; }},
        {"obj->data_offset == 0 || obj->data_offset >= sizeof(msg_t)", [](msg_t* m) { m->data_offset = 16; }},
        {"obj->num_bytes >= sizeof(msg_t) + sizeof(msgdata_t)", [](msg_t* m) { m->num_bytes = 79; }},
        {"obj->data_offset + sizeof(msgdata_t) <= obj->num_bytes",
         [](msg_t* m) { m->data_offset = m->num_bytes - 8; }},
        {"obj->num_bytes == obj->data_offset + data->base_offset + data->num_bytes",
         [](msg_t* m) { m->num_bytes -= 1; }},
        {"obj->num_bytes == obj->data_offset + data->base_offset + data->num_bytes",
         [](msg_t* m) {  // a base offset that would wrap a 32-bit sum round to the right total
             msgdata_t* root = const_cast<msgdata_t*>(msg_data(m));
             root->base_offset = 0u - root->num_bytes;
         }},
        {"data->datatype == MSGDATATYPE_Object || data->datatype == MSGDATATYPE_Array",
         [](msg_t* m) { const_cast<msgdata_t*>(msg_data(m))->datatype = MSGDATATYPE_Raw; }},
        {"data->next_offset == 0", [](msg_t* m) { const_cast<msgdata_t*>(msg_data(m))->next_offset = 16; }},
        {"MsgDataType_is_valid(dt)", [&](msg_t* m) { in(m, 1)->datatype = 11; }},
        {"obj->num_bytes >= min_size", [&](msg_t* m) { in(m, 1)->num_bytes = 3; }},
        {"obj->num_bytes <= max_size", [&](msg_t* m) { in(m, 1)->num_bytes = 5; }},
        {"obj->num_bytes <= max_size", [&](msg_t* m) { in(m, 2)->num_bytes = 100000000; }},
        {"obj->base_offset == 0 || obj->base_offset >= sizeof(msgdata_t)", [&](msg_t* m) { in(m, 1)->base_offset = 8; }},
        {"obj->num_bytes > 0", [&](msg_t* m) { in(m, 3)->num_bytes = 0; }},
        {"obj->num_bytes == 0 || obj->base_offset != 0", [&](msg_t* m) { in(m, 1)->base_offset = 0; }},
        {"obj->base_offset + obj->num_bytes <= avail", [&](msg_t* m) { in(m, 6)->num_bytes = 4, in(m, 6)->base_offset = 20; }},
        {"obj->base_offset + obj->num_bytes <= avail", [&](msg_t* m) { in(m, 3)->num_bytes = 99999999; }},
        {"obj->next_offset >= sizeof(msgdata_t)", [&](msg_t* m) { in(m, 1)->next_offset = 8; }},
        {"obj->next_offset >= obj->base_offset + obj->num_bytes", [&](msg_t* m) { in(m, 1)->next_offset = 16; }},
        {"cstr[length] == 0 && length == strlen(cstr)",
         [&](msg_t* m) { const_cast<uint8_t*>(msgdata_ptr(in(m, 2)))[3] = 'd'; }},
        {"cstr[length] == 0 && length == strlen(cstr)",
         [&](msg_t* m) { const_cast<uint8_t*>(msgdata_ptr(in(m, 2)))[1] = 0; }},
        {"ptr + sizeof(msgdata_t) <= end", [&](msg_t* m) { in(m, 4)->num_bytes = 8; }},
        {"next->next_offset <= obj->base_offset + obj->num_bytes - sizeof(msgdata_t)",
         [&](msg_t* m) { in(m, 6)->next_offset = 10000; }},
        {"ptr + sizeof(msgdata_t) <= end",
         [&](msg_t* m) {  // the last child points at a sibling that would end past the root
             // This offset is the largest one the rule in the previous case allows, as it is
             // measured against the whole root. Field 6 does not sit at the root's start, though,
             // so counted from there the sibling's node ends past the root, and only the check
             // against `end` notices.
             const msgdata_t* root = msg_data(m);
             in(m, 6)->next_offset = root->base_offset + root->num_bytes - 16;
         }},
        {"msgdata_validate(next, depth + 1)", [&](msg_t* m) { in(m, 1)->datatype = 11; }},
        {"msgdata_validate(data, 0)", [&](msg_t* m) { in(m, 1)->datatype = 11; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        msg_t* msg = build();
        c.mutate(msg);
        // The silent check of peer bytes: the same verdict, no line, and the innermost rule that failed
        // (the containers above it fail after it).
        log.clear();
        const char* rule = nullptr;
        EXPECT_FALSE(msg_is_valid_silent(msg, &rule));
        EXPECT_FALSE(log.saw("failed msgdata validation"));
        // This is fatal because the lines below build strings from `rule`, which must not be null.
        ASSERT_NE(rule, nullptr);
        // The two `msgdata_validate(` entries name the outer check that fails because a child
        // failed. The silent check reports the child's own rule instead, so only the logged lines
        // can be compared for them.
        if (std::string(c.text).rfind("msgdata_validate(", 0) != 0)
            EXPECT_STREQ(rule, c.text);
        EXPECT_FALSE(msg_is_valid(msg));
        EXPECT_TRUE(log.saw(std::string("failed msgdata validation: ") + c.text));
        EXPECT_TRUE(log.saw(std::string("failed msgdata validation: ") + rule));
    }
    EXPECT_FALSE(msg_is_valid(nullptr));
    EXPECT_TRUE(log.saw("failed msgdata validation: obj != nullptr"));
    // A value other than null shows that success also writes to `rule` and doesn't leave an older
    // text standing.
    const char* rule = "unset";
    EXPECT_TRUE(msg_is_valid_silent(build(), &rule));
    EXPECT_EQ(rule, nullptr);

    // A message whose body is broken still passes the header check of a receiver.
    msg_t* msg = build();
    // A size of 2 means a text length of 1, but the byte at index 1 is 'b' and not the terminator.
    // The sizes of root and message are unchanged, so only the body check can see it.
    in(msg, 2)->num_bytes = 2;
    log.clear();
    EXPECT_EQ(msg_from_bytes(msg, msg->num_bytes), msg);
    EXPECT_TRUE(msg_validate(msg, false, true));
    // The second argument turns on the body check. The third covers logging at message level only,
    // which is why the string rule appears in the log and the `msgdata_validate(data, 0)` line
    // does not.
    EXPECT_FALSE(msg_validate(msg, true, false));
    EXPECT_TRUE(log.saw("failed msgdata validation: cstr[length]"));  // body rules log regardless
    EXPECT_FALSE(log.saw("failed msgdata validation: msgdata_validate(data, 0)"));
    log.clear();
    EXPECT_FALSE(msg_is_valid_silent(msg, nullptr));  // ...but not for the silent check
    EXPECT_FALSE(log.saw("failed msgdata validation"));
    buffer_free(blob);
}

// The root has depth 0 and the limit is inclusive. With 10 containers the innermost U32 is at
// depth 10 and passes; with 11 it is at depth 11 and is rejected. The writer itself sets no such
// limit here, so only validation stops it.
TEST_F(Msg, NestingBeyondTheDepthLimitIsRejected)
{
    for (uint32_t levels : {10u, 11u}) {
        SCOPED_TRACE(levels);
        if (w.is_locked)
            msgwriter_unlock(w);
        msgwriter_lock(w);
        msgwriter_begin(w, 1, MSGDATATYPE_Object);
        for (uint32_t i = 1; i < levels; i++)
            msgwriter_begin(w, uint16_t(i), MSGDATATYPE_Object);
        msgwriter_add_u32(w, 100, 1);  // at depth `levels`
        for (uint32_t i = 1; i < levels; i++)
            msgwriter_end(w, nullptr);
        msg_t* msg = finish();
        // Clearing the log keeps the result of one round from being taken for that of the next.
        log.clear();
        EXPECT_EQ(msg_is_valid(msg), levels == 10);
        EXPECT_EQ(log.saw("failed msgdata validation: depth <= MSGDATA_MAX_DEPTH"), levels == 11);
    }
}

// Compares the whole printed text, so any change to labels, spacing or number formats shows up
// here. Known ids print as names, others as numbers or `field[n]`.
TEST_F(Msg, PrintGolden)
{
    // Only id 7 has a name. For id 8 the callback returns false, and the printer falls back to the
    // number.
    msg_set_endpoint_name_lookup([](uint32_t id, string_t* out) {
        return id == 7 && string_set_cstr(out, "camera node");
    });
    qx::Stringarray list;
    stringarray_append(list, qx_STRING_LITERAL("a"));
    stringarray_append(list, qx_STRING_LITERAL("b c"));
    const char raw[] = "0123456789abcdefghij";
    // The array has 21 bytes with its terminating zero. Taking 20 leaves that out and gives one
    // full dump row of 16 and a short one of 4, which checks the padding before the text column.
    buffer_t blob = buffer_make(raw, 20);

    ASSERT_TRUE(msgwriter_begin(w, 2011, MSGDATATYPE_Object));
    msgwriter_add_str(w, 1017, T("cam \"1\""));
    msgwriter_add_u32(w, 1016, 5);
    msgwriter_add_s32(w, 999, -4);
    msgwriter_add_s64(w, 998, -5000000000LL);
    msgwriter_add_u64(w, 997, 18446744073709551615ull);
    msgwriter_add_f32(w, 996, 0.5f);
    msgwriter_add_astr(w, 1018, list);
    msgwriter_add_raw(w, 995, blob);
    msgwriter_begin(w, 994, MSGDATATYPE_Array);
    // Array elements are written with field 0, so both entries print as `field[0]`, with the
    // object's own field one level further in.
    msgwriter_add_bool(w, 0, false);
    msgwriter_begin(w, 0, MSGDATATYPE_Object);
    msgwriter_add_bool(w, 993, true);
    msgwriter_end(w, nullptr);
    msgwriter_end(w, nullptr);
    msg_t* msg = finish();
    msg->seq_num = 3;
    msg->user_id = 4;
    msg->src_id = 7;
    msg->dst_id = 8;
    msg->src_session = 1;
    msg->dst_session = 2;
    msg->type = MSGTYPE_Reply;
    msg->flags = MSGFLAG_Failed;

    qx::String out;
    msg_print(msg, &out);
    // The size is taken from the message because it is not what this test is about. Quotes inside
    // a string are printed as they are, without escaping.
    const std::string want =
        "num_bytes:   " + std::to_string(msg->num_bytes) + "\n"
        "seq_num:     3\n"
        "user_id:     4\n"
        "src_id:      camera node\n"
        "dst_id:      8\n"
        "src_session: 1\n"
        "dst_session: 2\n"
        "msg_id:      Shoot\n"
        "type:        Reply\n"
        "flags:       0x00000001\n"
        "CameraKey: \"cam \"1\"\"\n"
        "CameraSelection: 5\n"
        "field[999]: -4\n"
        "field[998]: -5000000000\n"
        "field[997]: 18446744073709551615\n"
        "field[996]: 0.500000\n"
        "CameraKeys: [\"a\",\"b c\"]\n"
        "field[995]: 20 bytes (showing max 64)\n"
        "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
        "00000010  67 68 69 6A                                       |ghij|\n"
        "\n"
        "field[994]:\n"
        "  field[0]: false\n"
        "  field[0]:\n"
        "    field[993]: true\n";
    EXPECT_EQ(str(out), want);

    // Unnamed ids and an invalid type; a body that leads outside the message is not walked.
    string_clear(&out);
    msg->msg_id = 4321;
    msg->type = 9;
    msg->src_id = 0;
    // 1000 bytes reach far beyond the end of this message. The header lines must still be printed,
    // followed by a note in place of the fields.
    child(msg, 1017)->num_bytes = 1000;
    msg_print(msg, &out);
    EXPECT_NE(str(out).find("\nsrc_id:      0\n"), std::string::npos);
    EXPECT_NE(str(out).find("\nmsg_id:      4321\n"), std::string::npos);
    EXPECT_NE(str(out).find("\ntype:        \nflags:"), std::string::npos);
    EXPECT_NE(str(out).find("\ninvalid body\n"), std::string::npos);
    buffer_free(blob);
}
