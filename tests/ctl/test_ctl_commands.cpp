// Command matching, completion candidates and the shell's history list.
#include "ctl_commands.h"
#include "ctl_error.h"
#include "ctl_input.h"
#include "ctl_shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

using namespace ctl;

namespace {

using Words = std::vector<std::string>;

// Returns the text match_command throws, or an empty string when the words match. A wrongly
// accepted line therefore shows up as a mismatch with the expected message instead of passing
// unnoticed.
std::string error_of(const Words& words)
{
    Args args;
    try {
        match_command(words, args);
    } catch (const CtlError& e) {
        EXPECT_EQ(e.code, 2);
        return e.what();
    }
    return "";
}

TEST(CtlDispatch, MatchesLongestNameCaseInsensitively)
{
    struct Case {
        Words words;
        const char* row;
        Words args;
    };
    // The longest command name wins and the words behind it become the arguments, with their case
    // kept. "OPTIONS GET DownloadPath" uses two words for the name and leaves one argument, while
    // "options" alone ends up at "options list".
    const Case cases[] = {
        {{"OPTIONS", "GET", "DownloadPath"}, "options get", {"DownloadPath"}},
        {{"options"}, "options list", {}},
        {{"Cameras"}, "cameras list", {}},
        {{"send", "Shoot", "a=1"}, "send", {"Shoot", "a=1"}},
        {{"help", "options", "set"}, "help", {"options", "set"}},
    };
    for (const auto& c : cases) {
        Args args;
        const Command& row = match_command(c.words, args);
        EXPECT_STREQ(row.name, c.row);
        EXPECT_EQ(args, c.args);
    }
    // A known first word without a full match lists the usage of the commands that begin with it:
    // one row for config, three for options. An unknown first word is quoted as it was typed.
    EXPECT_EQ(error_of({"config"}), "usage:\n  config set <key> <value>");
    EXPECT_EQ(error_of({"options", "foo"}),
              "usage:\n  options list\n  options get <name>\n  options set <name> <value>");
    EXPECT_EQ(error_of({"Frobnicate", "x"}), "unknown command 'Frobnicate' (try 'help')");
}

TEST(CtlDispatch, ChecksArgumentCounts)
{
    // No app is needed: each case expects the usage text and not a connection failure, so the
    // count has to be checked before the command talks to the endpoint.
    Connection conn("tcp://127.0.0.1:1", "tcp://127.0.0.1:2", 0.1);
    Session session{conn, false};
    const std::pair<Words, const char*> cases[] = {
        {{"options", "get"}, "usage: options get <name>"},
        {{"status", "x"}, "usage: status"},
        {{"send"}, "usage: send <msg_id> [<json> | KEY=VALUE...]"},
        {{"options", "set", "a"}, "usage: options set <name> <value>"},
        {{"download-dir", "a", "b"}, "usage: download-dir [<path>]"},
    };
    for (const auto& [words, text] : cases) {
        try {
            run_command(session, words);
            ADD_FAILURE() << text;
        } catch (const CtlError& e) {
            EXPECT_STREQ(e.what(), text);
            EXPECT_EQ(e.code, 2);
        }
    }
}

TEST(CtlCompletion, OffersWordsThenFirstArgument)
{
    // An endpoint nobody listens on with a short time-out: option names
    // cannot be fetched and completion offers none.
    Connection conn("tcp://127.0.0.1:1", "tcp://127.0.0.1:2", 0.05);
    Session session{conn, false};
    // Each first word appears once, in sorted order, although options covers three commands.
    EXPECT_EQ(complete_line(session, "", ""),
              (Words{"cameras", "config", "download-dir", "exit", "help", "options", "quit", "send", "shutdown",
                     "status", "watch"}));
    EXPECT_EQ(complete_line(session, "options ", ""), (Words{"get", "list", "set"}));
    // The prefix matches without regard to case, and the candidate brings its own spelling.
    EXPECT_EQ(complete_line(session, "send ", "set"),
              (Words{"SetActiveCamera", "SetBatchNum", "SetCameraGroup", "SetCameraTriggerIndex", "SetConfig",
                     "SetOptions", "SetProperty", "SetSequenceNum", "SetShutterButton"}));
    EXPECT_EQ(complete_line(session, "watch CameraUpdated ", ""), Words{});
    EXPECT_EQ(complete_line(session, "WATCH ", "p"), Words{"PhotoUpdated"});
    EXPECT_EQ(complete_line(session, "help ", "c"), (Words{"cameras", "config"}));
    // The open quote cannot be split into words. Completion must answer with no candidates here,
    // not let the error out while the user is typing.
    EXPECT_EQ(complete_line(session, "send 'x ", ""), Words{});
    EXPECT_EQ(complete_line(session, "options get ", ""), Words{});
}

// Option names come from the app: their control bytes reach the edited line only as visible escapes.
TEST(CtlCompletion, OptionNamesAreEscaped)
{
    Connection conn("tcp://127.0.0.1:1", "tcp://127.0.0.1:2", 0.05);
    Session session{conn, false};
    conn.option_names = {"DownloadPath", "Dark\x1b]0;owned\x07", "Dim\x9b" "2J", "Dull\xc2\x9b"};
    EXPECT_EQ(complete_line(session, "options get ", "d"),
              (Words{"Dark\\x1b]0;owned\\x07", "Dim\\x9b2J", "DownloadPath", "Dull\\u009b"}));
    std::vector<Completion> out;
    // 14 is the length of the whole line, so the cursor stands right behind "da".
    complete_callback(session, "options set da", 14, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "Dark\\x1b]0;owned\\x07 ");
}

TEST(CtlCompletion, CallbackReplacesTheWordBeforeTheCursor)
{
    Connection conn("tcp://127.0.0.1:1", "tcp://127.0.0.1:2", 0.05);
    Session session{conn, false};
    std::vector<Completion> out;
    complete_callback(session, "opt", 3, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "options ");
    EXPECT_EQ(out[0].start, 0u);
    EXPECT_EQ(out[0].end, 3u);
    out.clear();
    // The cursor at 9 is just behind the l, which occupies bytes 8 up to 9. The text after the
    // cursor neither affects the match nor falls into the replaced range.
    complete_callback(session, "options l tail", 9, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "list ");
    EXPECT_EQ(out[0].start, 8u);
    EXPECT_EQ(out[0].end, 9u);
}

TEST(CtlHistory, AddKeepsNewestAndSkipsRepeats)
{
    History h;
    EXPECT_TRUE(h.add("a"));
    // A repeat is refused only directly after its twin; once "b" lies between them, "a" is stored
    // again.
    EXPECT_FALSE(h.add("a"));
    EXPECT_TRUE(h.add("b"));
    EXPECT_TRUE(h.add("a"));
    EXPECT_EQ(h.entries, (Words{"a", "b", "a"}));
    // A limit of zero is refused, while a smaller valid limit drops the oldest entries at once.
    EXPECT_FALSE(h.set_max_len(0));
    EXPECT_TRUE(h.set_max_len(2));
    EXPECT_EQ(h.entries, (Words{"b", "a"}));
    h.add("c");
    EXPECT_EQ(h.entries, (Words{"a", "c"}));
}

TEST(CtlHistory, FileRoundTrip)
{
    // The process id keeps test processes that run at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("ctl_hist_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "h").string();

    History h;
    h.set_max_len(1000);
    for (int i = 0; i < 1001; ++i)
        h.add("cmd " + std::to_string(i));
    h.add("two\nlines");
    ASSERT_TRUE(h.save(path));
    History back;
    back.set_max_len(1000);
    ASSERT_TRUE(back.load(path));
    ASSERT_EQ(back.entries.size(), 1000u);
    // "cmd 0" to "cmd 1000" and the two-line entry make 1002 entries, so a limit of 1000 drops the
    // two oldest.
    EXPECT_EQ(back.entries.front(), "cmd 2");
    EXPECT_EQ(back.entries.back(), "two\nlines");
    std::ifstream raw(path, std::ios::binary);
    std::stringstream text;
    text << raw.rdbuf();
    // The file holds one entry per line, so a newline inside an entry is written as a carriage
    // return.
    EXPECT_NE(text.str().find("two\rlines\n"), std::string::npos);

    {
        std::ofstream crlf(path, std::ios::binary | std::ios::trunc);
        crlf << "status\r\nstatus\r\nhelp\r\n";
    }
    History dos;
    ASSERT_TRUE(dos.load(path));
    // A carriage return right before the newline belongs to the line end and not to the entry, and
    // loading also drops repeated neighbours.
    EXPECT_EQ(dos.entries, (Words{"status", "help"}));
    EXPECT_FALSE(dos.load((dir / "missing").string()));
    std::filesystem::remove_all(dir);
}

TEST(CtlHistory, PathFromHomeOrProfile)
{
    const char* home = getenv("HOME");
    // Copied because the pointer from getenv may no longer be valid after setenv.
    std::string saved = home ? home : "";
    setenv("HOME", "/home/me", 1);
    EXPECT_EQ(history_path(), "/home/me/.quillary6ctl_history");
    unsetenv("HOME");
    setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(history_path(), "/profile/.quillary6ctl_history");
    unsetenv("USERPROFILE");
    EXPECT_EQ(history_path(), "");
    if (home)
        setenv("HOME", saved.c_str(), 1);
}

} // namespace
