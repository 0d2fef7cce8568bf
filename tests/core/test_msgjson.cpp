/*
 * Checks how parsed JSON becomes a binary message: which members land in the header, which
 * datatype a value gets, when the conversion gives null, and how deep nesting may go. The tests
 * feed JSON text through a shared fixture that parses it and builds the message in the fixture's
 * writer, then look at the header accessors or at a text rendering of the body. The last test
 * sends a message back through the JSON writer and expects the starting text. The result lives in
 * the writer, so it has to be examined before the next conversion.
 */
#include "qx/core/msgjson.h"

#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/jsonwriter.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using qxtest::str;
using qxtest::T;

// The body as "field:Type(value)" items, containers with their children in braces.
std::string describe(const msgdata_t* node)
{
    // Children are rendered by recursion, so a whole body compares as one string, for example
    // "0:Object{1017:Str(cam1)}".
    std::string out = std::to_string(node->field) + ":" + str(MsgDataType_to_string(msgdata_type(node)));
    switch (node->datatype) {
    case MSGDATATYPE_Object:
    case MSGDATATYPE_Array: {
        // A child with a nonzero next_offset has a sibling after it and gets a trailing space; the
        // last one gets none.
        out += "{";
        for (const msgdata_t* it = msgdata_next(node, nullptr); it; it = msgdata_next(node, it))
            out += describe(it) + (it->next_offset ? " " : "");
        return out + "}";
    }
    case MSGDATATYPE_Str: {
        string_t s;
        string_init(&s);
        msgdata_get_str(node, &s);
        return out + "(" + str(&s) + ")";
    }
    case MSGDATATYPE_AStr: {
        qx::Stringarray list;
        msgdata_get_astr(node, list);
        // Each string is followed by ";", which keeps an empty list "()" apart from a list holding
        // one empty string "(;)".
        out += "(";
        for (const string_t& s : list)
            out += str(&s) + ";";
        return out + ")";
    }
    // std::to_string prints six decimals, so 1.5 is expected as 1.500000.
    case MSGDATATYPE_F32:
        return out + "(" + std::to_string(msgdata_get_f32(node)) + ")";
    case MSGDATATYPE_Bool:
        return out + "(" + (msgdata_get_bool(node) ? "true" : "false") + ")";
    // The remaining types print as unsigned 64-bit, so a stored -1 shows as 18446744073709551615.
    default: {
        uint64_t v = 0;
        msgdata_to_u64(node, &v);
        return out + "(" + std::to_string(v) + ")";
    }
    }
}

// Messages returned by convert outlive the parsed document, which is destroyed on return, but not
// the writer's next lock.
class MsgJson : public qxtest::MsgWriterTest {
protected:

    // Parses text and converts it in a freshly locked writer.
    msg_t* convert(const std::string& text)
    {
        // Lets a test convert several times in a row; the message from the previous call must no
        // longer be used.
        if (w.is_locked)
            msgwriter_unlock(w);
        msgwriter_lock(w);
        qx::Json doc;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_TRUE(json_parse(doc, T(text))) << text;
        return msg_from_json(w, doc);
    }
};

}  // namespace

TEST_F(MsgJson, HeaderMembers)
{
    msg_t* msg = convert(R"({"msg_type":"Request","msg_id":"Shoot","msg_seq_num":7,"msg_user_id":3})");
    ASSERT_NE(msg, nullptr);
    // The header members add no fields: 80 bytes hold the header and an empty root object.
    EXPECT_EQ(msg_num_bytes(msg), 80u);
    EXPECT_EQ(msg_id(msg), 2011);
    EXPECT_EQ(msg_type(msg), MSGTYPE_Request);
    EXPECT_EQ(msg_seq_num(msg), 7u);
    EXPECT_EQ(msg_user_id(msg), 3u);
    EXPECT_FALSE(msg_is_nack(msg));
    EXPECT_EQ(msg_data(msg)->datatype, MSGDATATYPE_Object);
    EXPECT_TRUE(msg_is_valid(msg));

    // The type name matches in any case ("reply"), the id name only exactly ("shoot" gives 0). A
    // sequence number keeps its low 32 bits, so 4294967297 becomes 1, and one given as a string
    // counts as 0. A msg_result of 0 means failed just like false, while a missing one does not.
    struct Case {
        const char* json;
        uint16_t id;
        MsgType type;
        uint32_t seq;
        bool failed;
    } cases[] = {
        {R"({"msg_type":"reply","msg_id":"shoot","msg_result":false})", 0, MSGTYPE_Reply, 0, true},
        {R"({"msg_type":"Nothing","msg_id":5,"msg_result":0})", 0, MSGTYPE_Invalid, 0, true},
        {R"({"msg_type":7,"msg_result":true,"msg_seq_num":4294967297})", 0, MSGTYPE_Invalid, 1, false},
        {R"({"msg_type":"Event","msg_id":"NetworkPing","msg_seq_num":"7"})", 2001, MSGTYPE_Event, 0, false},
        {R"({})", 0, MSGTYPE_Invalid, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        msg = convert(c.json);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg_id(msg), c.id);
        EXPECT_EQ(msg_type(msg), c.type);
        EXPECT_EQ(msg->type, uint32_t(c.type));
        EXPECT_EQ(msg_seq_num(msg), c.seq);
        EXPECT_EQ(msg_is_nack(msg), c.failed);
    }
}

TEST_F(MsgJson, ValuesBecomeFields)
{
    // Whole numbers take U32 up to 4294967295 and U64 beyond it or when negative; a fraction or an
    // exponent makes F32. An array of only strings, even an empty one, becomes AStr, and a mixed
    // one becomes Array with children under field 0. An unknown name is skipped at the top level,
    // even with a null value, but inside a nested object it fails the whole conversion.
    struct Case {
        const char* json;
        const char* body;  // null: the conversion fails
    } cases[] = {
        {R"({"CameraKey":"cam1","NoSuchField":1,"msg_id":"Shoot"})", "0:Object{1017:Str(cam1)}"},
        {R"({"CameraKey":-1})", "0:Object{1017:U64(18446744073709551615)}"},
        {R"({"CameraKey":4294967295})", "0:Object{1017:U32(4294967295)}"},
        {R"({"CameraKey":4294967296})", "0:Object{1017:U64(4294967296)}"},
        {R"({"CameraKey":1.5})", "0:Object{1017:F32(1.500000)}"},
        {R"({"CameraKey":1e2})", "0:Object{1017:F32(100.000000)}"},
        {R"({"CameraKey":true,"CameraName":false})", "0:Object{1017:Bool(true) 1020:Bool(false)}"},
        {R"({"CameraKeys":["a","b"]})", "0:Object{1018:AStr(a;b;)}"},
        {R"({"CameraKeys":[]})", "0:Object{1018:AStr()}"},
        {R"({"CameraKeys":["a",1]})", "0:Object{1018:Array{0:Str(a) 0:U32(1)}}"},
        {R"({"CameraKeys":[[],{}]})", "0:Object{1018:Array{0:AStr() 0:Object{}}}"},
        {R"({"CameraKeys":{"CameraKey":"x","CameraName":{"CameraStatus":2}}})",
         "0:Object{1018:Object{1017:Str(x) 1020:Object{1019:U32(2)}}}"},
        {R"(["CameraKey",{"CameraKey":1}])", "0:Array{}"},
        {R"({"CameraKeys":{"CameraKey":"x","NoSuchField":1}})", nullptr},
        {R"({"CameraKey":null})", nullptr},
        {R"({"CameraKeys":[1,null]})", nullptr},
        {R"({"CameraKeys":{"CameraKey":null}})", nullptr},
        {R"({"NoSuchField":null})", "0:Object{}"},
        // Fields only the system sets are not taken from outside.
        {R"({"InternalPinID":5,"FileResourceID":6,"TestResourceID":7,"CameraKey":"k"})", "0:Object{1017:Str(k)}"},
        {R"({"CameraKeys":{"InternalPinID":5}})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        msg_t* msg = convert(c.json);
        if (!c.body) {
            EXPECT_EQ(msg, nullptr);
            continue;
        }
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(describe(msg_data(msg)), c.body);
        EXPECT_TRUE(msg_validate(msg, true, false) || msg_type(msg) == MSGTYPE_Invalid);
    }
    msg_t* msg = convert(R"(["CameraKey"])");
    EXPECT_EQ(msg_id(msg), 0);
    EXPECT_EQ(msg_type(msg), MSGTYPE_Invalid);

    // A negative integer reads back as itself through the signed finders.
    msg = convert(R"({"CameraKey":-5})");
    // The value is stored as U64 18446744073709551611, and both signed widths must give -5 again.
    int32_t s32 = 0;
    int64_t s64 = 0;
    EXPECT_TRUE(msgdata_find_s32(msg_data(msg), nullptr, 1017, &s32));
    EXPECT_TRUE(msgdata_find_s64(msg_data(msg), nullptr, 1017, &s64));
    EXPECT_EQ(s32, -5);
    EXPECT_EQ(s64, -5);

    // A document that was never parsed has no root to convert, so the writer is relocked by hand
    // instead of through convert.
    qx::Json empty;
    msgwriter_unlock(w);
    msgwriter_lock(w);
    EXPECT_EQ(msg_from_json(w, empty), nullptr);
}

TEST_F(MsgJson, NestingStopsWhereValidationWould)
{
    // Each level opens one more object inside the last, so nested(1) gives
    // {"msg_type":"Request","CameraKeys":{"CameraKey":1}}. The msg_type is there so that the
    // message can pass msg_is_valid.
    auto nested = [](int levels) {
        std::string text = "{\"msg_type\":\"Request\"";
        for (int i = 0; i < levels; i++)
            text += ",\"CameraKeys\":{\"CameraKey\":1";
        for (int i = 0; i < levels; i++)
            text += "}";
        return text + "}";
    };
    msg_t* msg = convert(nested(MSGDATA_MAX_DEPTH - 1));  // the innermost value at the deepest level
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(msg_is_valid(msg));
    // One level more is refused during conversion with null, not handed out as a message that
    // fails validation later.
    EXPECT_EQ(convert(nested(MSGDATA_MAX_DEPTH)), nullptr);
}

TEST_F(MsgJson, RoundTripThroughTheWriter)
{
    // The text must already be in the form the writer produces, header members first and no
    // spaces, since it is compared byte for byte. 1.5 is exact in a float, and 4294967296 needs
    // the U64 path.
    const std::string text = R"({"msg_type":"Reply","msg_id":"Shoot","msg_seq_num":12,"msg_user_id":5,)"
                             R"("msg_result":false,"CameraKey":"c\"1","CameraKeys":["a","b"],"CameraStatus":1.5,)"
                             R"("CameraName":[true,{"CameraKey":4294967296}]})";
    msg_t* msg = convert(text);
    ASSERT_NE(msg, nullptr);
    ASSERT_TRUE(msg_is_valid(msg));
    qx::JsonWriter jw;
    jsonwriter_lock(jw);
    EXPECT_EQ(str(jsonwriter_write_msg(jw, msg, false)), text);
    jsonwriter_unlock(jw);
}
