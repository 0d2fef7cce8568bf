#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgwriter.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using qxtest::str;
using qxtest::T;

class Json : public qxtest::MsgNamesTest {};

}  // namespace

TEST_F(Json, ParseErrorsWithTheirTextsAndPositions)
{
    const std::string bom = "\xEF\xBB\xBF";
    const std::string deep = std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']');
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
        {deep, "Terminate parsing due to Handler error.", JSON_MAX_DEPTH + 2, deep.substr(JSON_MAX_DEPTH + 1, 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qx::Json doc;
        EXPECT_FALSE(json_parse(doc, T(c.text)));
        EXPECT_EQ(log.last(), std::string("JSON parse failed: ") + c.message + "\nJSON parse failed at character " +
                                  std::to_string(c.at) + ":\n" + c.excerpt);
    }

    // Nesting up to the limit parses.
    qx::Json ok;
    const std::string limit = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    EXPECT_TRUE(json_parse(ok, T(limit)));
    EXPECT_EQ(ok.size, JSON_MAX_DEPTH);
}

TEST_F(Json, NumberModel)
{
    qx::Json doc;
    ASSERT_TRUE(json_parse(doc, T("[1, 2.5, -3, -2.7, 4294967296, 18446744073709551615, 1e300, -0.0, 1e2, "
                                  "9007199254740991.0, -3.6e9]")));
    const jsonvalue_t* root = json_root(doc);
    ASSERT_EQ(json_type(root), JSONTYPE_Array);
    EXPECT_EQ(json_size(root), 11u);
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
    };
    for (uint64_t i = 0; i < 11; i++) {
        SCOPED_TRACE(i);
        const jsonvalue_t* v = json_array_get(root, i);
        ASSERT_EQ(json_type(v), JSONTYPE_Number);
        EXPECT_EQ(json_int(v), rows[i].integer);
        EXPECT_EQ(json_float(v), rows[i].number);
        EXPECT_EQ(v->is_double, rows[i].is_double);
        EXPECT_EQ(v->real, rows[i].real);
    }
    EXPECT_TRUE(std::signbit(json_float(json_array_get(root, 7))));
    EXPECT_TRUE(std::signbit(json_array_get(root, 7)->real));
    EXPECT_EQ(json_array_get(root, 11), nullptr);
}

TEST_F(Json, ReportsWhereATextHeldANul)
{
    // A text that holds U+0000 ends before it; the parse says which node's name or text that was.
    struct Case {
        std::string text;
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
    EXPECT_EQ(root->count, 5u);
    EXPECT_EQ(json_int(json_object_get(root, T("a"))), 1);  // the first of two wins
    EXPECT_EQ(str(json_string(json_object_get(root, T("s")))), "x\"\xC3\xA9\n");
    EXPECT_EQ(str(json_string(json_object_get(root, T("z")))), "a");  // a text ends at its first NUL
    EXPECT_EQ(json_object_get(root, T("A")), nullptr);

    const jsonvalue_t* o = json_object_get(root, T("o"));
    EXPECT_TRUE(json_bool(json_object_get(o, T("t"))));
    EXPECT_FALSE(json_bool(json_object_get(o, T("f"))));
    EXPECT_EQ(json_type(json_object_get(o, T("n"))), JSONTYPE_Null);
    EXPECT_EQ(json_type(json_object_get(o, T("missing"))), JSONTYPE_None);
    EXPECT_EQ(json_next(json_object_get(o, T("e")), nullptr), nullptr);
    buffer_t bytes;
    buffer_init(bytes);
    json_base64(json_object_get(o, T("b")), bytes);
    ASSERT_EQ(buffer_num_bytes(bytes), 3u);
    EXPECT_EQ(buffer_ptr(bytes)[2], 3);
    json_base64(json_object_get(o, T("t")), bytes);
    EXPECT_EQ(buffer_num_bytes(bytes), 0u);
    buffer_free(bytes);

    // Walks, names, and the answers for missing and mistyped values.
    std::string names;
    for (const jsonvalue_t* it = json_next(root, nullptr); it; it = json_next(root, it))
        names += str(json_name(it)) + ",";
    EXPECT_EQ(names, "a,s,a,o,z,");
    EXPECT_EQ(json_array_get(root, 0), nullptr);  // not an array
    EXPECT_EQ(json_next(json_object_get(root, T("a")), nullptr), nullptr);
    EXPECT_EQ(json_type(nullptr), JSONTYPE_None);
    EXPECT_EQ(json_int(nullptr), 0);
    EXPECT_EQ(json_float(json_object_get(root, T("s"))), 0.0f);
    EXPECT_EQ(json_string(nullptr), string_empty());
    EXPECT_EQ(json_name(root)->length, 0u);
    EXPECT_EQ(json_node_at(doc, doc.size), nullptr);
    EXPECT_EQ(json_node_at(doc, 0), json_root(doc));
}

TEST_F(Json, FailedParseKeepsItsNodesUntilFreed)
{
    json_t doc;
    json_init(doc);
    EXPECT_FALSE(json_parse(doc, T("{\"a\": [1, \"two\"]} x")));
    EXPECT_EQ(doc.size, 4u);
    EXPECT_EQ(str(json_string(json_array_get(json_object_get(json_root(doc), T("a")), 1))), "two");
    json_free(doc);
    EXPECT_EQ(json_root(doc), nullptr);
}

TEST_F(Json, PrettyAndCompactLayout)
{
    for (bool pretty : {true, false}) {
        qx::JsonWriter w;
        jsonwriter_lock(w);
        jsonwriterblock_t root, list, inner, obj;
        ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, root, pretty));
        EXPECT_TRUE(jsonwriter_add_uint(w, T("a"), 1));
        ASSERT_TRUE(jsonwriter_begin_member(w, JSONTYPE_Array, list, T("b"), true));
        EXPECT_TRUE(jsonwriter_push_uint(w, 1));
        EXPECT_TRUE(jsonwriter_push_uint(w, 2));
        EXPECT_EQ(jsonwriter_end(w), string_empty());
        ASSERT_TRUE(jsonwriter_begin_member(w, JSONTYPE_Array, list, T("c"), true));
        ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, inner, true));
        EXPECT_TRUE(jsonwriter_add_bool(w, T("d"), true));
        jsonwriter_end(w);
        ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, obj, true));
        jsonwriter_end(w);
        jsonwriter_end(w);
        const string_t* text = jsonwriter_end(w);
        const char* want = pretty ? "{\n"
                                    "    \"a\": 1,\n"
                                    "    \"b\": [1, 2],\n"
                                    "    \"c\": [{\n"
                                    "            \"d\": true\n"
                                    "        }, {}]\n"
                                    "}"
                                  : "{\"a\":1,\"b\":[1,2],\"c\":[{\"d\":true},{}]}";
        EXPECT_EQ(str(text), want);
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
    const float floats[] = {0.1f, 1.0f, 100.0f, 0.5f, 0.0f, -0.0f, 0x1p70f, 0x1p-23f, -3.25f};
    for (float f : floats)
        EXPECT_TRUE(jsonwriter_push_float(w, f));
    EXPECT_FALSE(jsonwriter_push_float(w, NAN));
    EXPECT_FALSE(jsonwriter_push_float(w, INFINITY));
    EXPECT_TRUE(jsonwriter_push_uint(w, std::numeric_limits<uint64_t>::max()));
    EXPECT_TRUE(jsonwriter_push_string(w, T("\x01\"\\\b\t\n\f\r\x1f/\xC3\xA9")));
    EXPECT_TRUE(jsonwriter_push_bool(w, false));
    const uint8_t raw[] = {1, 2, 3};
    buffer_t bytes = buffer_make(raw, 3);
    EXPECT_TRUE(jsonwriter_push_base64(w, bytes));
    // Members belong in objects only, and a block needs a name in an object and none in an array.
    EXPECT_FALSE(jsonwriter_add_uint(w, T("x"), 1));
    EXPECT_FALSE(jsonwriter_begin_member(w, JSONTYPE_Object, list, T("x"), false));
    EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_String, list, false));
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, list, false));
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
    jsonwriter_unlock(w);
    EXPECT_TRUE(log.saw("ASSERT: obj.is_locked"));
    jsonwriter_lock(w);
    jsonwriter_lock(w);
    EXPECT_TRUE(log.saw("ASSERT: obj.is_locked == false"));
    EXPECT_EQ(jsonwriter_end(w), string_empty());
    EXPECT_TRUE(log.saw("ASSERT: obj.block != nullptr"));
    jsonwriterblock_t root;
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, root, false));
    EXPECT_FALSE(jsonwriter_begin_member(w, JSONTYPE_Object, root, T("again"), false));
    EXPECT_TRUE(log.saw("ASSERT: &block != obj.block"));
    EXPECT_EQ(jsonwriter_write_msg(w, nullptr, false), string_empty());
    EXPECT_TRUE(log.saw("ASSERT: obj.block == nullptr"));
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
    msgwriter_add_u64(mw, 2000, 0xFFFFFFFFFFFFFFFFull);
    msgwriter_add_f32(mw, 2001, 0.25f);
    msgwriter_add_bool(mw, 3000, true);
    msgwriter_add_astr(mw, 1018, keys);
    msgwriter_add_raw(mw, 3001, bytes);
    msgwriter_begin(mw, 3100, MSGDATATYPE_Array);
    msgwriter_add_u32(mw, 1017, 1);  // an element's field id is ignored
    msgwriter_begin(mw, 0, MSGDATATYPE_Object);
    msgwriter_add_s64(mw, 3101, -7);
    msgwriter_end(mw, nullptr);
    msgwriter_end(mw, nullptr);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgwriter_end(mw, &msg));
    msg->type = MSGTYPE_Reply;
    msg->flags = MSGFLAG_Failed;
    msg->seq_num = 9;
    msg->user_id = 4000000000u;

    qx::JsonWriter w;
    jsonwriter_lock(w);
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
    EXPECT_EQ(pretty.substr(0, 52), "{\n    \"msg_type\": \"Request\",\n    \"msg_id\": \"Shoot\",\n");
    EXPECT_NE(pretty.find("\n    \"msg_result\": true,\n"), std::string::npos);
    jsonwriter_unlock(w);
    const_cast<msgdata_t*>(msgdata_find(msg_data(msg), nullptr, 3000))->datatype = 11;
    jsonwriter_lock(w);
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
        EXPECT_EQ(str(json_string(json_object_get(json_root(doc), T("name")))), "left camera");
        json_free(doc);
    }
    EXPECT_EQ(str(&kept), "left camera");
    EXPECT_EQ(str(&edited), "left camera (spare)");
    string_free(&kept);
    string_free(&edited);
    EXPECT_EQ(memory_usage().blocks, blocks);
}
