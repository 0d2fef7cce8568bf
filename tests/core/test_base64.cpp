/*
 * Checks the base64 codec and the vCard parser against tables of inputs with exact expected
 * results, malformed ones included. Each fixture acquires the core context before it initialises
 * its object and releases it only after freeing that object. Small helpers run one library call
 * and turn the result into standard strings or name and value pairs that the tests compare. One
 * object serves a whole table, so a row also shows that the result of the row before has been
 * replaced.
 */
#include "qx/core/base64.h"

#include "qx/core/buffer.h"
#include "qx/core/context.h"
#include "qx/core/memory.h"
#include "qx/core/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class Base64 : public ::testing::Test {
protected:
    void SetUp() override
    {
        context_acquire();
        string_init(&text);
        buffer_init(bytes);
    }
    void TearDown() override
    {
        string_free(&text);
        buffer_free(bytes);
        context_release();
    }

    // The text is read back even when the encoder fails, so a test can see what a failed call
    // leaves behind. The outcome goes to ok, which decode overwrites too, so it has to be checked
    // before the next helper call.
    std::string encode(const std::string& in)
    {
        buffer_t b = buffer_make(in.data(), in.size());
        ok = base64_encode(&text, b);
        return std::string(string_cstr(&text), size_t(string_length(&text)));
    }
    std::string decode(const char* in)
    {
        string_t s = string_make(in);
        ok = base64_decode(bytes, &s);
        // Decoded bytes may contain NUL, so the string is built from the reported size and not up
        // to a terminator.
        return std::string(reinterpret_cast<const char*>(buffer_ptr(bytes)), size_t(buffer_num_bytes(bytes)));
    }

    string_t text;
    buffer_t bytes;
    bool ok = false;
};

}  // namespace

TEST_F(Base64, Rfc4648Vectors)
{
    // The plain lengths cover each remainder of three. For "f", the bits 01100110 split into
    // 011001 (25, 'Z') and 10 padded to 100000 (32, 'g'), and two fill characters complete the
    // group.
    struct Case {
        const char* plain;
        const char* coded;
    } cases[] = {
        {"f", "Zg=="},     {"fo", "Zm8="},     {"foo", "Zm9v"},         {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.plain), c.coded);
        EXPECT_TRUE(ok);
        EXPECT_EQ(decode(c.coded), c.plain);
        EXPECT_TRUE(ok);
    }
}

TEST_F(Base64, EveryByteValueRoundTrips)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(char(i));
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(254), size_t(255), size_t(256)}) {
        // The tail of the table is taken, so n = 1 encodes just 0xFF and the short inputs consist
        // of high bytes, where a signed char would go wrong.
        const std::string in = all.substr(256 - n);
        const std::string coded = encode(in);
        // Integer division rounds up to whole groups of three: 254 bytes give 256 / 3 = 85 groups
        // and 340 characters.
        EXPECT_EQ(coded.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(decode(coded.c_str()), in) << n;
    }
    // The bits of FB FF split into 62, 63 and 60, which reaches the two alphabet characters that
    // are neither letters nor digits.
    EXPECT_EQ(encode(std::string("\xfb\xff", 2)), "+/8=");
}

TEST_F(Base64, EmptyAndMalformedInput)
{
    // Output left over from an earlier call never survives a failure.
    encode("abc");
    EXPECT_EQ(encode(""), "");
    EXPECT_FALSE(ok);

    // Leaves three bytes in the output, so the empty result expected by the first row proves that
    // a failure clears it.
    decode("YWJj");
    struct Case {
        const char* coded;
        bool ok;
        // A std::string with an explicit length, because several expected results contain NUL
        // bytes. In "Y!I=" the values 24, 0, 8, 0 form the bytes 60 02 00, and the single fill
        // character drops the last one.
        std::string plain;
    } cases[] = {
        {"", false, ""},
        {"YWJ", false, ""},             // not a multiple of four
        {"YWJjY", false, ""},
        {"Y!I=", true, std::string("`\x02", 2)},  // '!' counts as 0; nothing is rejected
        {"YW\xc3\xa9", true, std::string("a`\x00", 3)},  // bytes of 0x80 and above count as 0
        {"====", true, std::string(3, '\0')},  // three or more fill characters remove nothing
        {"Y===", true, std::string("`\0\0", 3)},
        {"YQ==YQ==", true, std::string("a\0\0a", 4)},  // fill inside the text is 0, only the end counts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.coded), c.plain) << "'" << c.coded << "'";
        EXPECT_EQ(ok, c.ok) << "'" << c.coded << "'";
    }
}

// ---- vCard ---------------------------------------------------------------------------------------------

#include "qx/core/vcard.h"

#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<std::string, std::string>> Props;

Props props_of(const vcard_t& card)
{
    Props out;
    // Names and values are parallel arrays: entry i of one belongs to entry i of the other.
    EXPECT_EQ(stringarray_size(card.names), stringarray_size(card.values));
    for (uint64_t i = 0; i < stringarray_size(card.names); ++i)
        out.emplace_back(string_cstr(&stringarray_get(card.names, i)), string_cstr(&stringarray_get(card.values, i)));
    return out;
}

class Vcard : public ::testing::Test {
protected:
    void SetUp() override
    {
        context_acquire();
        vcard_init(card);
    }
    void TearDown() override
    {
        vcard_free(card);
        context_release();
    }
    bool parse(const std::string& text)
    {
        // The length is passed along so that text behind an embedded NUL is part of the input, as
        // the 30-byte row of the rules table needs.
        string_t s = string_make_n(text.c_str(), text.size());
        return vcard_parse(card, &s);
    }
    std::string get(const char* name)
    {
        string_t s = string_make(name);
        return string_cstr(vcard_get(card, &s));
    }
    vcard_t card;
};

}  // namespace

TEST_F(Vcard, ReadsNamesAndValuesInCardOrder)
{
    ASSERT_TRUE(parse("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nEMAIL;TYPE=WORK:ann.lee\r\nEND:VCARD"));
    // The BEGIN and END lines are not stored, and the parameter after ';' is dropped from the
    // EMAIL name.
    EXPECT_EQ(props_of(card), (Props{{"VERSION", "3.0"}, {"FN", "Ann Lee"}, {"EMAIL", "ann.lee"}}));
    EXPECT_TRUE(vcard_not_empty(card));
    EXPECT_EQ(get("fn"), "Ann Lee");
    EXPECT_EQ(get("Email"), "ann.lee");
    string_t missing = string_make("TEL");
    // Compares pointers: a missing name yields the shared empty string, not null, which is why get
    // can read the result without a check.
    EXPECT_EQ(vcard_get(card, &missing), string_empty());

    vcard_t copy;
    vcard_init(copy);
    EXPECT_TRUE(vcard_copy(copy, card));
    EXPECT_EQ(props_of(copy), props_of(card));
    vcard_free(copy);

    // A failed parse leaves nothing of the card read before.
    EXPECT_FALSE(parse("BEGIN:VCARD\r\nFN:x\r\n"));
    EXPECT_FALSE(vcard_not_empty(card));
    EXPECT_EQ(get("FN"), "");
}

TEST_F(Vcard, AcceptanceRules)
{
    // A fold is a line break plus one blank or tab, and just those are removed: "Ann", break, two
    // blanks, "Lee" keeps the second blank and gives "Ann Lee".
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        Props props;
    } cases[] = {
        {"line feeds only", "BEGIN:VCARD\nFN:A\nEND:VCARD", true, {{"FN", "A"}}},
        {"folded value", "BEGIN:VCARD\r\nFN:Ann\r\n  Lee\r\nEND:VCARD", true, {{"FN", "Ann Lee"}}},
        {"fold with a tab, twice", "BEGIN:VCARD\nFN:A\n\tb\n\tc\nEND:VCARD", true, {{"FN", "Abc"}}},
        {"folds inside the header and footer", "BEGIN:VC\r\n ARD\r\nEND:V\n CARD", true, {}},
        {"empty card", "BEGIN:VCARD\r\nEND:VCARD", true, {}},
        {"empty value skipped", "BEGIN:VCARD\r\nNOTE:\r\nFN:A\r\nEND:VCARD", true, {{"FN", "A"}}},
        {"line without ':' runs on", "BEGIN:VCARD\r\nJUNK\r\nTEL:123\r\nEND:VCARD", true, {{"JUNK", "123"}}},
        {"group prefix is the name", "BEGIN:VCARD\r\nitem1.EMAIL:x\r\nEND:VCARD", true, {{"item1", "x"}}},
        {"value kept verbatim", "BEGIN:VCARD\r\nN:Lee;Ann;;;\r\nNOTE:a\\,b\r\nEND:VCARD", true,
         {{"N", "Lee;Ann;;;"}, {"NOTE", "a\\,b"}}},
        {"nothing after the footer is examined", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\ntrailing junk", true,
         {{"FN", "A"}}},
        {"lower-case header", "begin:vcard\r\nFN:A\r\nEND:VCARD", false, {}},
        {"blank before the header", " BEGIN:VCARD\r\nFN:A\r\nEND:VCARD", false, {}},
        {"no line break after the header", "BEGIN:VCARD FN:A\r\nEND:VCARD", false, {}},
        {"blank line between properties", "BEGIN:VCARD\r\nFN:A\r\n\r\nTEL:1\r\nEND:VCARD", false, {}},
        {"line starting outside the name characters", "BEGIN:VCARD\r\n*FN:A\r\nEND:VCARD", false, {}},
        {"lower-case footer", "BEGIN:VCARD\r\nFN:A\r\nend:vcard", false, {}},
        {"no footer", "BEGIN:VCARD\r\nFN:A\r\n", false, {}},
        {"last property without its line break", "BEGIN:VCARD\r\nFN:A", false, {}},
        {"lone carriage return", "BEGIN:VCARD\r\nFN:A\rEND:VCARD", false, {}},
        {"truncated footer", "BEGIN:VCARD\r\nFN:A\r\nEND:VCAR", false, {}},
        {"empty text", "", false, {}},
        {"text cut by a NUL", std::string("BEGIN:VCARD\r\nFN:A\0B\r\nEND:VCARD", 30), false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse(c.text), c.ok) << c.what;
        // Rejected rows expect no properties although the same card held some from an accepted
        // row, so a failure must empty it.
        EXPECT_EQ(props_of(card), c.props) << c.what;
    }
}

TEST_F(Vcard, ScopedCardLetsItsArraysGoOnScopeExit)
{
    // Counted before the scope opens, so the final comparison covers what the scoped card
    // allocated.
    const uint32_t blocks = memory_usage().blocks;
    {
        qx::Vcard scoped;
        string_t s = string_make("BEGIN:VCARD\r\nFN:Ann Lee\r\nTEL:123\r\nEND:VCARD");
        ASSERT_TRUE(vcard_parse(scoped, &s));
        EXPECT_EQ(props_of(scoped), (Props{{"FN", "Ann Lee"}, {"TEL", "123"}}));
        // Without this check the last one would also pass if the card had never allocated
        // anything.
        EXPECT_GT(memory_usage().blocks, blocks);
    }
    EXPECT_EQ(memory_usage().blocks, blocks);
}
