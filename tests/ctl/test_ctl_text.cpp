// Text and value utilities of the control tool.
#include "ctl_error.h"
#include "ctl_text.h"

#include <gtest/gtest.h>

#include <cmath>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ctl;

namespace {

// One endpoint text with its expected outcome; host and port are compared only when valid is true.
struct EndpointCase {
    const char* text;
    bool valid;
    const char* host;
    const char* port;
};

TEST(CtlEndpoint, ParsesTcpHostPort)
{
    const EndpointCase cases[] = {
        {"tcp://127.0.0.1:54544", true, "127.0.0.1", "54544"},
        {"tcp://[::1]:54544", true, "[::1]", "54544"},
        {"tcp://::1:5", true, "::1", "5"},
        {"tcp://h:0", true, "h", "0"},
        {"tcp://h:99999", true, "h", "99999"},
        {"tcp://*:1", true, "*", "1"},
        {"tcp://host:", false, "", ""},
        {"tcp://:80", false, "", ""},
        {"tcp://host", false, "", ""},
        {"TCP://h:1", false, "", ""},
        {"tcp://h:+80", false, "", ""},
        {"tcp://h:80 ", false, "", ""},
        {"tcp://", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        // The marker text shows whether a rejected endpoint left the outputs alone, as callers may
        // rely on their earlier values.
        std::string host = "untouched", port = "untouched";
        EXPECT_EQ(parse_endpoint(c.text, host, port), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(host, "untouched") << c.text;
            try {
                // check_endpoint must reject the same texts as parse_endpoint, but by throwing a
                // usage error that quotes the input.
                check_endpoint(c.text);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const CtlError& e) {
                EXPECT_EQ(e.code, 2);
                EXPECT_EQ(std::string(e.what()), std::string("invalid endpoint '") + c.text + "' (expected tcp://HOST:PORT)");
            }
        }
    }
}

TEST(CtlEndpoint, DerivesEventsAndLocality)
{
    // The host is carried over, brackets included, and the port is replaced by 54543 whatever it
    // was. A text that does not parse falls back to the local address.
    EXPECT_EQ(events_endpoint_for("tcp://10.0.0.5:6000"), "tcp://10.0.0.5:54543");
    EXPECT_EQ(events_endpoint_for("tcp://*:54544"), "tcp://*:54543");
    EXPECT_EQ(events_endpoint_for("tcp://[::1]:1"), "tcp://[::1]:54543");
    EXPECT_EQ(events_endpoint_for("nonsense"), "tcp://127.0.0.1:54543");
    EXPECT_TRUE(is_local_host("tcp://localhost:1"));
    EXPECT_TRUE(is_local_host("tcp://127.0.0.1:1"));
    EXPECT_TRUE(is_local_host("tcp://[::1]:1"));
    // The host is compared byte for byte with a few known spellings: upper case, other loopback
    // addresses and a bare name without the scheme all count as remote.
    EXPECT_FALSE(is_local_host("tcp://LOCALHOST:1"));
    EXPECT_FALSE(is_local_host("tcp://127.0.0.2:1"));
    EXPECT_FALSE(is_local_host("localhost"));
}

TEST(CtlText, CaseAndJoinAndSplit)
{
    EXPECT_TRUE(iless("a", "B"));
    // Words that differ only in case are equal, so neither is less than the other; a sort needs
    // this to have a consistent order.
    EXPECT_FALSE(iless("ab", "AB"));
    EXPECT_FALSE(iless("AB", "ab"));
    EXPECT_TRUE(iless("ab", "abc"));
    EXPECT_TRUE(iless("\x7f", "\x80")); // bytes compare unsigned
    EXPECT_TRUE(istarts_with("Options", "opt"));
    EXPECT_FALSE(istarts_with("op", "opt"));
    EXPECT_TRUE(iequals("DownloadPath", "downloadpath"));
    EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
    EXPECT_EQ(join({}, ", "), "");
    // An empty first item leaves no separator in front of the next one.
    EXPECT_EQ(join({"", "b"}, ", "), "b");
    EXPECT_EQ(split_words("  options  list "), (std::vector<std::string>{"options", "list"}));
    // Only blanks separate words here, whereas tokenize also splits at tabs.
    EXPECT_EQ(split_words("a\tb"), (std::vector<std::string>{"a\tb"}));
    EXPECT_EQ(format_string("%s=%d", "x", 5), "x=5");
    EXPECT_EQ(format_string("%s", ""), "");
}

TEST(CtlText, Tokenize)
{
    using W = std::vector<std::string>;
    // Quoted and bare pieces that touch form one word, so a'b c'd becomes "ab cd", and an empty
    // pair of quotes still counts as a word. A backslash escapes nothing. Unquoted JSON loses its
    // double quotes and breaks at its blanks, so on the command line it has to stand in single
    // quotes.
    const std::pair<const char*, W> cases[] = {
        {"", W{}},
        {" \t ", W{}},
        {"a   b", W{"a", "b"}},
        {"\"\"", W{""}},
        {"'say \"hi\"' \"it's\"", W{"say \"hi\"", "it's"}},
        {"a\\ b", W{"a\\", "b"}},
        {"a'b c'd", W{"ab cd"}},
        {"send X {\"a\": 1}", W{"send", "X", "{a:", "1}"}},
    };
    for (const auto& [line, words] : cases)
        EXPECT_EQ(tokenize(line), words) << line;
    // In the last text the single quote is ordinary content of the open double quote and does not
    // close it.
    for (const char* bad : {"a 'b", "\"", "x \"y'"}) {
        try {
            tokenize(bad);
            ADD_FAILURE() << bad;
        } catch (const CtlError& e) {
            EXPECT_EQ(std::string(e.what()), "missing closing quote");
            EXPECT_EQ(e.code, 2);
        }
    }
}

TEST(CtlText, SizesAndDurations)
{
    // Below 1024 the fraction is cut off, so 1023.9 gives 1023 B. The unit is chosen before
    // rounding: 1048575 is one byte short of a megabyte, stays in KB and rounds up to 1024.0. TB
    // is the last unit, so 2 to the power of 50 is shown as 1024.0 TB.
    const std::pair<double, const char*> sizes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1023.9, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1125899906842624.0, "1024.0 TB"},
    };
    for (const auto& [v, text] : sizes)
        EXPECT_EQ(format_size(v), text) << v;
    // Values are milliseconds and are cut, not rounded. Seconds disappear once hours are shown: a
    // day, an hour and 61 seconds read 1d 1h 1m.
    const double hour = 3600000, day = 86400000;
    const std::pair<double, const char*> durations[] = {
        {0, "0s"}, {59999, "59s"}, {60000, "1m 0s"}, {hour - 1, "59m 59s"}, {hour, "1h 0m"},
        {day - 1, "23h 59m"}, {day, "1d 0h 0m"}, {day + hour + 61000, "1d 1h 1m"}, {-1000, "-1s"},
    };
    for (const auto& [v, text] : durations)
        EXPECT_EQ(format_duration(v), text) << v;

    // Numbers from the app that no integer holds are shown as invalid, never converted.
    const double nan = std::nan(""), inf = HUGE_VAL;
    // The limit lies in the seconds: 9.3e21 ms are 9.3e18 s, more than a signed 64-bit integer
    // holds (about 9.22e18), while 9.2e21 ms still fit.
    for (double v : {nan, inf, -inf, 1e300, -1e300, 9.3e21, -9.3e21})
        EXPECT_EQ(format_duration(v), "invalid") << v;
    // A negative size stays in the bytes form, whose lower limit is -2147483648; one less is
    // already invalid.
    for (double v : {nan, inf, -inf, -1e300, -2147483649.0})
        EXPECT_EQ(format_size(v), "invalid") << v;
    // 9.2e18 s are 106481481481481 days and 41600 s, which are 11 hours and 33 minutes. Each part
    // carries the minus sign because division and remainder both keep it.
    EXPECT_EQ(format_duration(-9.2e21), "-106481481481481d -11h -33m");
    EXPECT_EQ(format_size(-2147483648.0), "-2147483648 B");
}

TEST(CtlValue, FormatAndTypeNames)
{
    rapidjson::Document doc;
    doc.Parse(R"({"e":"","s":"text","r":1.5,"n":null,"a":[1,2],"b":true,"i":7})");
    // An empty string is shown as a pair of quotes so that it remains visible in a listing; other
    // text is printed without quotes.
    EXPECT_EQ(format_value(doc["e"]), "\"\"");
    EXPECT_EQ(format_value(doc["s"]), "text");
    EXPECT_EQ(format_value(doc["r"]), "1.5");
    EXPECT_EQ(format_value(doc["n"]), "null");
    EXPECT_EQ(format_value(doc["a"]), "[1,2]");
    EXPECT_EQ(format_value(doc["b"]), "true");
    EXPECT_STREQ(type_name_of(doc["b"]), "true or false");
    EXPECT_STREQ(type_name_of(doc["i"]), "a whole number");
    EXPECT_STREQ(type_name_of(doc["r"]), "a number");
    EXPECT_STREQ(type_name_of(doc["s"]), "text");
    // Null has no name of its own and is described as text.
    EXPECT_STREQ(type_name_of(doc["n"]), "text");
}

TEST(CtlValue, ConvertOptionValue)
{
    rapidjson::Document doc;
    doc.Parse(R"({"b":false,"i":1,"r":0.5,"s":"x"})");
    struct Case {
        // Names a member of doc. The type of that member decides how the text is read; its present
        // value plays no part.
        const char* kind;
        const char* text;
        bool ok;
        const char* json; // the converted value written compactly
    };
    // Switch words match in any case but must fit exactly, so "true " fails. Whole numbers may
    // have leading blanks and a plus sign but nothing behind the digits, and 9223372036854775808
    // is one more than 64 signed bits hold. Real numbers also accept hexadecimal, yet whatever
    // ends up infinite or not a number is refused, including 1e999, which overflows.
    const Case cases[] = {
        {"b", "Yes", true, "true"},       {"b", "ON", true, "true"},        {"b", "0", true, "false"},
        {"b", "off", true, "false"},      {"b", "2", false, ""},            {"b", "", false, ""},
        {"b", "true ", false, ""},        {"i", "42", true, "42"},          {"i", " 42", true, "42"},
        {"i", "-5", true, "-5"},          {"i", "+7", true, "7"},           {"i", "4.5", false, ""},
        {"i", "0x10", false, ""},         {"i", "42 ", false, ""},          {"i", "9223372036854775808", false, ""},
        {"i", "", false, ""},             {"r", "1e3", true, "1000.0"},     {"r", "0x10", true, "16.0"},
        {"r", "1e999", false, ""},        {"r", "inf", false, ""},          {"r", "-Infinity", false, ""},
        {"r", "nan", false, ""},          {"r", "NAN(1)", false, ""},       {"s", "", true, "\"\""},
        {"s", "any text", true, "\"any text\""},
    };
    for (const auto& c : cases) {
        // A failed conversion must leave this marker in place, so that a caller cannot send a
        // half-converted value.
        rapidjson::Value out("untouched");
        bool ok = convert_option_value(doc[c.kind], c.text, out, doc.GetAllocator());
        EXPECT_EQ(ok, c.ok) << c.kind << " '" << c.text << "'";
        if (ok)
            EXPECT_EQ(to_json_text(out, false), c.json) << c.text;
        else
            EXPECT_STREQ(out.GetString(), "untouched") << c.text;
    }
}

TEST(CtlJson, MembersAndReplies)
{
    rapidjson::Document doc;
    doc.Parse(R"({"msg_result":true,"n":5,"u":18446744073709551615,"d":2.5,"s":"t","x":"5","dup":1,"dup":2})");
    EXPECT_TRUE(reply_ok(doc));
    EXPECT_EQ(json_number(doc, "n"), 5);
    EXPECT_EQ(json_number(doc, "d"), 2.5);
    // The largest unsigned 64-bit number has no exact double. The parsed value and the literal
    // round to the same neighbour, so comparing for equality works.
    EXPECT_EQ(json_number(doc, "u"), 18446744073709551615.0);
    // Text is not converted even when it looks like a number; like a missing member, it gives 0.
    EXPECT_EQ(json_number(doc, "x"), 0);
    EXPECT_EQ(json_number(doc, "missing"), 0);
    EXPECT_EQ(json_string(doc, "s", "?"), "t");
    EXPECT_EQ(json_string(doc, "n", "?"), "?");
    // Of two members with the same name the first one is found.
    EXPECT_EQ(json_member(doc, "dup")->GetInt(), 1);
    EXPECT_EQ(json_member(doc, "S"), nullptr);
    // Asking a value that is no object gives null, so callers can look up members without testing
    // the type first.
    EXPECT_EQ(json_member(doc["n"], "n"), nullptr);
    // A reply succeeds only with a real JSON true: the number 1, the text "true" and a missing
    // member all count as failure.
    for (const char* reply : {R"({"msg_result":1})", R"({"msg_result":"true"})", R"({"msg_result":false})", "{}"}) {
        rapidjson::Document r;
        r.Parse(reply);
        EXPECT_FALSE(reply_ok(r)) << reply;
    }
    rapidjson::Document parsed;
    // The three bytes before the brace are the UTF-8 byte order mark, which some editors put at
    // the start of a file; it is skipped.
    EXPECT_TRUE(parse_object_text("\xEF\xBB\xBF{\"a\":1}", parsed));
    EXPECT_FALSE(parse_object_text("[1]", parsed));
    EXPECT_FALSE(parse_object_text("not json", parsed));
    EXPECT_FALSE(parse_object_text("", parsed));
}

TEST(CtlJson, PrettyOutputUsesTwoSpaces)
{
    rapidjson::Document doc;
    doc.Parse(R"({"a":[1,2],"b":"\u00e9"})");
    // The indent has to be set explicitly, as RapidJSON uses four spaces by default. Characters
    // beyond ASCII come out as UTF-8 bytes and not as escapes.
    EXPECT_EQ(to_json_text(doc, true), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"\xC3\xA9\"\n}");
    // JSON cannot express infinity, so the conversion throws and does not hand out incomplete
    // text.
    rapidjson::Value bad(std::numeric_limits<double>::infinity());
    EXPECT_THROW(to_json_text(bad, false), CtlError);
}

TEST(CtlJson, EventSummary)
{
    rapidjson::Document doc;
    doc.Parse(R"({"msg_type":"Event","msg_id":"X","MSG_keep":1,"Camera":"A"})");
    // The message type and id are left out of the summary; MSG_keep stays although it begins like
    // them in another case.
    EXPECT_EQ(event_summary(doc), R"({"MSG_keep":1,"Camera":"A"})");
    doc.Parse(R"({"msg_id":"X"})");
    EXPECT_EQ(event_summary(doc), "{}");

    // Builds an event whose compact JSON is exactly text_bytes long, so the cut can be tested to
    // the byte. The filler and the 8 bytes of frame must fit into text_bytes, otherwise the
    // unsigned subtraction wraps round.
    auto event_of = [](size_t text_bytes, const std::string& filler) {
        // {"k":"..."} is 8 bytes of frame around the string.
        rapidjson::Document d;
        std::string value = filler + std::string(text_bytes - 8 - filler.size(), 'a');
        d.SetObject();
        // The allocator argument makes RapidJSON copy the characters; a mere reference would
        // dangle once value goes out of scope.
        d.AddMember("k", rapidjson::Value(value.c_str(), d.GetAllocator()), d.GetAllocator());
        return d;
    };
    // Exactly 160 bytes pass unchanged. One byte more is cut to 157, which leaves room for the
    // three dots.
    EXPECT_EQ(event_summary(event_of(160, "")).size(), 160u);
    std::string cut = event_summary(event_of(161, ""));
    EXPECT_EQ(cut.size(), 160u);
    EXPECT_EQ(cut.substr(157), "...");
    // A two-byte character at bytes 156 and 157 is dropped whole.
    std::string straddle = event_summary(event_of(170, std::string(150, 'b') + "\xC3\xA9"));
    // The frame's first 6 bytes and 150 letters end at byte 156. Keeping 157 bytes would split the
    // character, so the result is 159 bytes long, one less than the limit.
    EXPECT_EQ(straddle, "{\"k\":\"" + std::string(150, 'b') + "...");
}

TEST(CtlJson, FieldsFromWords)
{
    // Returns the fields as compact JSON, so that the order of members and the type of each value
    // show in one comparison.
    auto fields = [](std::vector<std::string> words) {
        rapidjson::Document doc;
        fields_from_words(words, doc);
        return to_json_text(doc, false);
    };
    EXPECT_EQ(fields({}), "{}");
    // A single word that starts with a brace, after any blanks, is taken as the whole JSON object.
    EXPECT_EQ(fields({R"({"a":1,"b":[true]})"}), R"({"a":1,"b":[true]})");
    EXPECT_EQ(fields({R"(  {"a":1})"}), R"({"a":1})");
    // The word is split at the first equals sign, and a value that is complete JSON keeps its
    // type; anything else becomes text, such as 12abc. The last word gives "a" the value "1=2",
    // which is no JSON, and replaces the earlier 1 without moving the member.
    EXPECT_EQ(fields({"a=1", "b=true", "c=x", "e=", "f=[1,2]", "g=\"q\"", "h=12abc", "a=1=2"}),
              R"({"a":1,"b":true,"c":"x","e":"","f":[1,2],"g":"q","h":"12abc","a":"1=2"})");
    // JSON knows neither of these as a number, so they are sent as text.
    EXPECT_EQ(fields({"n=nan", "i=Infinity"}), R"({"n":"nan","i":"Infinity"})");
    // An empty key is refused. With a second word present, the object in the last case is no
    // longer read as JSON but held to the KEY=VALUE form, which it fails.
    const std::pair<std::vector<std::string>, const char*> bad[] = {
        {{"{oops"}, "invalid JSON"},
        {{"{\"a\":1} trailing"}, "invalid JSON"},
        {{"=1"}, "expected KEY=VALUE, got '=1'"},
        {{"a"}, "expected KEY=VALUE, got 'a'"},
        {{""}, "expected KEY=VALUE, got ''"},
        {{"{\"a\":1}", "b=2"}, "expected KEY=VALUE, got '{\"a\":1}'"},
    };
    for (const auto& [words, text] : bad) {
        try {
            fields(words);
            ADD_FAILURE() << text;
        } catch (const CtlError& e) {
            EXPECT_EQ(std::string(e.what()), text);
            EXPECT_EQ(e.code, 2);
        }
    }
}

TEST(CtlTable, PadsAllButTheLastColumn)
{
    EXPECT_EQ(format_table({{"1", "Cam A"}}, {"KEY", "NAME"}), "KEY  NAME\n1    Cam A\n");
    EXPECT_EQ(format_table({}, {"KEY", "NAME"}), "KEY  NAME\n");
    // A column is as wide as its longest cell plus two blanks: "long key" has 8 characters, so KEY
    // is padded to 10. The cell "y" has no heading and is dropped, and a short row ends after its
    // last cell without trailing blanks.
    EXPECT_EQ(format_table({{"long key", "x", "y"}, {"k"}}, {"KEY", "NAME"}), "KEY       NAME\nlong key  x\nk\n");
}

TEST(CtlVisible, EscapesControlsAndBrokenUtf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain name", "plain name"},
        {"C:\\Photos", "C:\\Photos"},
        {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"csi\xC2\x9b" "31m", "csi\\u009b31m"},
        {"\xC2\x80", "\\u0080"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
        {"raw\x9b", "raw\\x9b"},
        {"\xC0\x9b", "\\xc0\\x9b"},
        {"cut\xE2\x82", "cut\\xe2\\x82"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(visible_text(in), out) << out;
    // The accented letter takes bytes 2 and 3, so a limit of 3 drops it whole and a limit of 4
    // keeps it.
    EXPECT_EQ(utf8_prefix("ab\xC3\xA9z", 3), "ab");
    EXPECT_EQ(utf8_prefix("ab\xC3\xA9z", 4), "ab\xC3\xA9");
    EXPECT_EQ(utf8_prefix("abc", 200), "abc");
}

// Runs the body with HOME/USERPROFILE set as given (null: unset) and the
// current folder at dir, restoring all three afterwards.
class CtlDownloadPath : public ::testing::Test {
protected:
    // Saves the folder and both variables before changing any of them, and gives every test the
    // same start: HOME set, USERPROFILE unset, the current folder empty.
    void SetUp() override
    {
        old_cwd = std::filesystem::current_path();
        save("HOME", old_home, had_home);
        save("USERPROFILE", old_profile, had_profile);
        dir = std::filesystem::temp_directory_path() / ("ctl_path_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        setenv("HOME", "/home/me", 1);
        unsetenv("USERPROFILE");
    }
    // Leaves the folder before deleting it, so that the process does not remain in a folder that
    // is gone.
    void TearDown() override
    {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        restore("HOME", old_home, had_home);
        restore("USERPROFILE", old_profile, had_profile);
    }
    // Copies the value, because a later setenv may invalidate what getenv returned. The flag is
    // needed to tell an unset variable from an empty one.
    static void save(const char* name, std::string& value, bool& had)
    {
        const char* v = getenv(name);
        had = v != nullptr;
        value = v ? v : "";
    }
    // Removes the variable if it was unset before; setting it to an empty string would not be the
    // same state, since an empty HOME counts as set.
    static void restore(const char* name, const std::string& value, bool had)
    {
        if (had)
            setenv(name, value.c_str(), 1);
        else
            unsetenv(name);
    }
    std::filesystem::path old_cwd, dir;
    std::string old_home, old_profile;
    bool had_home = false, had_profile = false;
};

TEST_F(CtlDownloadPath, ResolvesPosixPaths)
{
    const std::string local = "tcp://127.0.0.1:54544";
    // Read back from the system and not taken from dir: when the temporary folder is reached
    // through a symbolic link, the system reports the real path.
    const std::string cwd = std::filesystem::current_path().generic_string();
    // Relative paths are joined to the current folder and cleaned up, so "photos/../other/" loses
    // its detour and its last slash. Absolute paths keep even doubled slashes.
    const std::pair<const char*, std::string> cases[] = {
        {"/srv/photos/", "/srv/photos/"},     // absolute: untouched
        {"//srv//x", "//srv//x"},
        {"~", "/home/me"},
        {"~/x", "/home/me/x"},
        {"~x", cwd + "/~x"},                  // a user name is not expanded
        {"~\\x", cwd + "/~\\x"},              // a backslash is an ordinary byte
        {"photos", cwd + "/photos"},
        {"photos/../other/", cwd + "/other"},
        {"./a//b/.", cwd + "/a/b"},
        {"", cwd},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(resolve_download_path(in, local), out) << in;

    setenv("HOME", "", 1);
    // The empty value replaces the tilde, and what remains is "/x".
    EXPECT_EQ(resolve_download_path("~/x", local), "/x") << "an empty HOME counts as set";
    unsetenv("HOME");
    setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(resolve_download_path("~", local), "/profile");
    unsetenv("USERPROFILE");
    // With no home folder known, the tilde is an ordinary name in the current folder.
    EXPECT_EQ(resolve_download_path("~", local), cwd + "/~");
}

TEST_F(CtlDownloadPath, RelativePathNeedsALocalApp)
{
    EXPECT_EQ(resolve_download_path("/abs", "tcp://192.168.1.5:54544"), "/abs");
    // Expanding the tilde gives an absolute path, so it is accepted for a remote app even though
    // the home folder is the one on this computer.
    EXPECT_EQ(resolve_download_path("~/x", "tcp://192.168.1.5:54544"), "/home/me/x");
    // An endpoint that cannot be parsed counts as remote, and so does the upper-case host name.
    for (const char* endpoint : {"tcp://192.168.1.5:54544", "tcp://LOCALHOST:1", "garbage"}) {
        try {
            resolve_download_path("photos", endpoint);
            ADD_FAILURE() << endpoint;
        } catch (const CtlError& e) {
            EXPECT_EQ(std::string(e.what()), "the path must be absolute when the app is on another computer");
            EXPECT_EQ(e.code, 2);
        }
    }
}

TEST_F(CtlDownloadPath, VanishedCurrentFolderIsAUsageError)
{
    std::filesystem::path gone = dir / "gone";
    std::filesystem::create_directories(gone);
    std::filesystem::current_path(gone);
    // POSIX allows a process to remove the folder it stands in; after that the current path can no
    // longer be determined.
    std::filesystem::remove(gone);
    try {
        resolve_download_path("photos", "tcp://127.0.0.1:1");
        ADD_FAILURE() << "no error";
    } catch (const CtlError& e) {
        EXPECT_EQ(e.code, 2);
        // Only the tool's own part of the message is compared, so the test does not depend on any
        // wording that comes with it. A filesystem exception let through unchanged would not be
        // caught here and would fail the test.
        EXPECT_NE(std::string(e.what()).find("cannot resolve the path 'photos'"), std::string::npos) << e.what();
    }
}

} // namespace
