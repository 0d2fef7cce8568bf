// Random-mutation runs over everything that reads bytes or text from outside: message headers and
// bodies (msg_from_bytes, validation, then every reader on what passed), and JSON text (json_parse, then
// the message form). The runs are seeded and bounded so they take seconds; under the sanitizer build of
// the suite they are the fuzz run. QX_FUZZ_SEED and QX_FUZZ_ROUNDS override the seed and the number of
// rounds for longer runs by hand.
#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"
#include "qx/core/msg.h"
#include "qx/core/msgjson.h"
#include "qx/core/msgwriter.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"

#include "support/fuzz_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

class MsgFuzz : public ::testing::Test {
protected:
    void SetUp() override
    {
        context_acquire();
        msg_names_clear();
        msg_register_names();
        // Rejections are the expected outcome here; their log lines would only slow the run.
        log_enable(LOGLEVEL_Error, LOGCATEGORY_Message, false);
        log_enable(LOGLEVEL_Error, LOGCATEGORY_General, false);
        seed = qxtest::fuzz_seed();
        rounds = qxtest::fuzz_rounds();
        rng.seed(seed);
    }
    void TearDown() override
    {
        log_enable(LOGLEVEL_Error, LOGCATEGORY_Message, true);
        log_enable(LOGLEVEL_Error, LOGCATEGORY_General, true);
        msg_names_clear();
        context_release();
    }

    uint32_t pick(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

    uint32_t seed = 0;
    uint64_t rounds = 0;
    std::mt19937 rng;
};

// Valid messages of every datatype, nesting and emptiness to start the mutations from.
std::vector<std::vector<uint8_t>> message_corpus()
{
    std::vector<std::vector<uint8_t>> corpus;
    msgwriter_t w;
    msgwriter_init(w);
    auto keep = [&](msg_t* msg) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
        corpus.emplace_back(p, p + msg->num_bytes);
        msgwriter_unlock(w);
    };
    msg_t* msg = nullptr;
    qx::Stringarray list;
    stringarray_append(list, qx_STRING_LITERAL("alpha"));
    stringarray_append(list, qx_STRING_LITERAL(""));
    stringarray_append(list, qx_STRING_LITERAL("gamma"));
    const uint8_t raw[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    buffer_t blob = buffer_make(raw, sizeof(raw));
    static const string_t key = qx_STRING_LITERAL("camera-1");

    msgwriter_lock(w);
    msgwriter_begin(w, 2011, MSGDATATYPE_Object);
    msgwriter_end(w, &msg);
    keep(msg);

    msgwriter_lock(w);
    msgwriter_begin(w, 2027, MSGDATATYPE_Object);
    msgwriter_add_bool(w, 1000, true);
    msgwriter_add_s32(w, 1001, -7);
    msgwriter_add_u32(w, 1016, 5);
    msgwriter_add_s64(w, 1002, -1);
    msgwriter_add_u64(w, 1003, 1ull << 40);
    msgwriter_add_f32(w, 1004, 2.5f);
    msgwriter_add_str(w, 1017, &key);
    msgwriter_add_astr(w, 1018, list);
    msgwriter_add_raw(w, 1005, blob);
    msgwriter_begin(w, 1006, MSGDATATYPE_Array);
    msgwriter_add_u32(w, 0, 1);
    msgwriter_begin(w, 0, MSGDATATYPE_Object);
    msgwriter_add_str(w, 1017, &key);
    msgwriter_begin(w, 1007, MSGDATATYPE_Object);
    msgwriter_end(w, nullptr);
    msgwriter_end(w, nullptr);
    msgwriter_end(w, nullptr);
    msgwriter_add_u32(w, 1016, 6);
    msgwriter_end(w, &msg);
    keep(msg);

    msgwriter_lock(w);
    msgwriter_begin(w, 0, MSGDATATYPE_Array);
    for (uint32_t depth = 0; depth < 9; depth++)
        msgwriter_begin(w, 0, MSGDATATYPE_Array);
    msgwriter_add_str(w, 0, string_empty());
    for (uint32_t depth = 0; depth < 9; depth++)
        msgwriter_end(w, nullptr);
    msgwriter_end(w, &msg);
    keep(msg);

    msg_t bare;
    msg_init_header(&bare);
    bare.num_bytes = sizeof(msg_t);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&bare);
    corpus.emplace_back(p, p + sizeof(bare));

    buffer_free(blob);
    msgwriter_free(w);
    return corpus;
}

// Every reader, on every node of a message that passed validation. Values are folded into a sink so
// nothing is optimised away.
uint64_t read_everything(const msgdata_t* container, uint32_t depth)
{
    uint64_t sink = 0;
    for (const msgdata_t* it = msgdata_next(container, nullptr); it; it = msgdata_next(container, it)) {
        const uint16_t field = msgdata_field(it);
        const msgdata_t* cursor = it;
        bool b = false, changed = false;
        int32_t s32 = 0;
        uint32_t u32 = 0;
        int64_t s64 = 0;
        uint64_t u64 = 0;
        float f = 0;
        msgdata_find_bool(container, &cursor, field, &b);
        msgdata_find_s32(container, &cursor, field, &s32);
        msgdata_find_u32(container, &cursor, field, &u32);
        msgdata_find_s64(container, &cursor, field, &s64);
        msgdata_find_u64(container, &cursor, field, &u64);
        msgdata_find_f32(container, nullptr, field, &f);
        msgdata_update_f32(container, nullptr, field, &changed, &f);
        sink += b + uint64_t(s32) + u32 + uint64_t(s64) + u64 + uint64_t(f == f);

        qx::String s, copy;
        qx::Stringarray list, list_copy;
        buffer_t raw, raw_copy;
        buffer_init(raw);
        buffer_init(raw_copy);
        if (msgdata_find_str(container, nullptr, field, &s))
            sink += s.length + (s.length ? uint8_t(s.cstr[s.length - 1]) : 0);
        msgdata_find_string(container, nullptr, field, &copy);
        msgdata_update_string(container, nullptr, field, &changed, &copy);
        if (msgdata_find_astr(container, nullptr, field, list))
            for (const string_t& t : list)
                sink += t.length;
        msgdata_find_stringarray(container, nullptr, field, list_copy);
        if (msgdata_find_raw(container, nullptr, field, raw))
            for (uint64_t i = 0; i < raw.num_bytes; i++)
                sink += raw.ptr[i];
        msgdata_find_buffer(container, nullptr, field, raw_copy);
        buffer_free(raw);
        buffer_free(raw_copy);

        const msgdata_t* inner = nullptr;
        if (msgdata_find_object(container, nullptr, field, &inner))
            sink += read_everything(inner, depth + 1);
        if (msgdata_type(it) == MSGDATATYPE_Object || msgdata_type(it) == MSGDATATYPE_Array)
            sink += read_everything(it, depth + 1);
    }
    return sink;
}

void mutate(std::mt19937& rng, std::vector<uint8_t>& bytes)
{
    static const uint32_t interesting[] = {0,  1,  3,  4,  8,  15, 16, 17, 20, 63, 64, 79, 80, 0x7FFFFFFF,
                                           0x80000000, 0xFFFFFFF0, 0xFFFFFFFF, 99999999, 100000000};
    const uint32_t steps = 1 + rng() % 4;
    for (uint32_t s = 0; s < steps; s++) {
        const uint32_t n = uint32_t(bytes.size());
        switch (rng() % 7) {
        case 0:  // flip a bit
            if (n)
                bytes[rng() % n] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:  // a random byte
            if (n)
                bytes[rng() % n] = uint8_t(rng());
            break;
        case 2:  // an interesting 32-bit value over one of the offset or size fields
        case 3:
            if (n >= 4) {
                const uint32_t v = interesting[rng() % (sizeof(interesting) / sizeof(interesting[0]))];
                const uint32_t at = (rng() % (n / 4)) * 4;
                memcpy(&bytes[at], &v, 4);
            }
            break;
        case 4:  // cut the end off
            if (n)
                bytes.resize(rng() % n);
            break;
        case 5:  // grow by random bytes
            for (uint32_t i = 0, extra = 1 + rng() % 32; i < extra; i++)
                bytes.push_back(uint8_t(rng()));
            break;
        default:  // a datatype byte of a node
            if (n > 80)
                bytes[64 + ((rng() % ((n - 64) / 16 + 1)) * 16 + 6) % (n - 64)] = uint8_t(rng() % 13);
            break;
        }
    }
}

}  // namespace

TEST_F(MsgFuzz, ArbitraryBytesNeverReadOutsideTheMessage)
{
    const std::vector<std::vector<uint8_t>> corpus = message_corpus();
    for (const std::vector<uint8_t>& m : corpus)
        ASSERT_TRUE(msg_is_valid(reinterpret_cast<const msg_t*>(m.data())));

    qx::JsonWriter json;
    uint64_t accepted = 0, sink = 0;
    for (uint64_t round = 0; round < rounds * 4; round++) {
        std::vector<uint8_t> bytes;
        if (round % 16 == 15) {  // now and then plain noise behind a valid marker
            bytes.resize(rng() % 256);
            for (uint8_t& b : bytes)
                b = uint8_t(rng());
            if (bytes.size() >= 4)
                memcpy(bytes.data(), &MSG_MARKER, 4);
        } else {
            bytes = corpus[rng() % corpus.size()];
            mutate(rng, bytes);
        }
        // At an odd address, as the second frame of a stream may lie.
        std::vector<uint8_t> shifted(bytes.size() + 1);
        if (!bytes.empty())
            memcpy(shifted.data() + 1, bytes.data(), bytes.size());
        const msg_t* msg = msg_from_bytes(shifted.data() + 1, bytes.size());
        if (!msg)
            continue;
        // Exactly the message's own bytes on the heap, so any read past num_bytes is caught.
        const uint32_t n = msg_num_bytes(msg);
        std::vector<uint8_t> exact(reinterpret_cast<const uint8_t*>(msg), reinterpret_cast<const uint8_t*>(msg) + n);
        const msg_t* held = reinterpret_cast<const msg_t*>(exact.data());
        qx::String dump;
        msg_print(held, &dump);  // the framer dumps messages that passed only the header check
        const bool valid = msg_is_valid(held);
        EXPECT_EQ(valid, msg_validate(held, true, false));
        if (!valid)
            continue;
        accepted++;
        if (const msgdata_t* root = msg_data(held))
            sink += read_everything(root, 0);
        jsonwriter_lock(json);
        sink += jsonwriter_write_msg(json, held, round % 2 == 0)->length;
        jsonwriter_unlock(json);
    }
    // The mutations must leave enough messages whole for the readers to have been exercised.
    EXPECT_GT(accepted, rounds / 10) << "seed " << seed;
    EXPECT_NE(sink, 0u);
}

TEST_F(MsgFuzz, ArbitraryTextNeverBreaksTheJsonReaderOrTheMessageForm)
{
    const std::vector<std::string> corpus = {
        R"({"msg_type":"Request","msg_id":"Shoot","msg_seq_num":7,"msg_user_id":3})",
        R"({"msg_type":"Request","msg_id":"SetOptions","CameraKey":"c1","CameraKeys":["a","b"],)"
        R"("CameraStatus":1.5,"CameraName":[true,{"CameraKey":-4294967297}],"CameraSelection":{}})",
        R"([1, 2.5, -3, "x\u00e9\n", null, true, false, {"a": [[], {}]}, 1e308, -0.0])",
        R"({"CameraKeys":{"CameraKeys":{"CameraKeys":{"CameraKeys":{"CameraKey":"deep"}}}}})",
        "\xEF\xBB\xBF{\"CameraKey\":\"bom\"}",
    };
    static const char* tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "0", "-", "1e", ".",
                                   "null", "true", "\"CameraKey\"", "\"CameraKeys\"", "\"msg_type\"", "\x80",
                                   "\xEF\xBB", " ", "\"\\ud800\"", "1e999", "18446744073709551616"};
    msgwriter_t writer;
    msgwriter_init(writer);
    uint64_t parsed = 0;
    for (uint64_t round = 0; round < rounds * 2; round++) {
        std::string text = corpus[rng() % corpus.size()];
        for (uint32_t s = 0, steps = 1 + pick(4); s < steps; s++) {
            const uint32_t at = pick(uint32_t(text.size()) + 1);
            switch (pick(4)) {
            case 0:
                text.insert(at, tokens[pick(sizeof(tokens) / sizeof(tokens[0]))]);
                break;
            case 1:
                if (at < text.size())
                    text.erase(at, 1 + pick(8));
                break;
            case 2:
                if (at < text.size())
                    text[at] = char(rng());
                break;
            default:  // deep nesting from the network
                text.insert(at, std::string(pick(300), pick(2) ? '[' : '{'));
                break;
            }
        }
        qx::Json doc;
        string_t input;
        string_init(&input);
        string_ref(&input, text.c_str(), strlen(text.c_str()));
        const bool ok = json_parse(doc, &input);
        if (!ok)
            continue;
        parsed++;
        msgwriter_lock(writer);
        if (msg_t* msg = msg_from_json(writer, doc)) {
            // A message made from outside JSON is whole: only its type may be the invalid one.
            if (msg_type(msg) != MSGTYPE_Invalid) {
                EXPECT_TRUE(msg_validate(msg, true, false)) << text;
            }
        }
        msgwriter_unlock(writer);
    }
    msgwriter_free(writer);
    EXPECT_GT(parsed, rounds / 20) << "seed " << seed;
}
