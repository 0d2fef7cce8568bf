// The line editor driven through a fake terminal: keys are fed through a pipe
// (LINENOISE_ASSUME_TTY makes the editor take it for a terminal) and what it
// draws is collected from a memory file.
#include "ctl_history.h"
#include "ctl_lineedit.h"
#include "ctl_paste.h"
#include "ctl_terminal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <pty.h>
#include <termios.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace linenoise;

namespace {

// What one call of readline gave back: its result code, the line as the call left it and the bytes
// it drew.
struct EditRun {
    int result;
    std::string line;
    std::string out;
};

// Runs the editor without a real terminal. The history and the completion callback are shared by
// the whole process, so they are reset before and after each test.
class LineEdit : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("LINENOISE_ASSUME_TTY", "1", 1);
        // A fixed width keeps the drawn output the same whatever window the tests run in.
        setenv("LINENOISE_COLS", "80", 1);
        clear_history();
        set_completion_callback(nullptr);
    }
    void TearDown() override
    {
        clear_history();
        set_completion_callback(nullptr);
    }

    // Feeds keys to one line edit; the input ends after the keys.
    EditRun run(const std::string& keys, const char* prompt = "> ")
    {
        int in[2];
        EXPECT_EQ(pipe(in), 0);
        int out = memfd_create("lineedit-out", 0);
        // Pipe capacity is ample for the inputs used here except the 1 MiB
        // ones, which go through a memory file instead.
        int in_fd = in[0];
        // Nobody reads while the keys are being written, so a write larger than the pipe's buffer
        // would block for good. The memory file has no such limit, but it must be rewound before
        // the editor reads it.
        if (keys.size() > 60000) {
            close(in[0]);
            in_fd = memfd_create("lineedit-in", 0);
            EXPECT_EQ(write(in_fd, keys.data(), keys.size()), ssize_t(keys.size()));
            lseek(in_fd, 0, SEEK_SET);
        } else {
            EXPECT_EQ(write(in[1], keys.data(), keys.size()), ssize_t(keys.size()));
        }
        // Closing the write end is what lets the editor see the end of input after the last key;
        // left open, a test without Enter would hang.
        close(in[1]);
        EditRun r;
        // A marker that shows whether readline left the caller's line alone, as it should unless
        // the line is accepted.
        r.line = "keep";
        r.result = readline(in_fd, out, prompt, r.line);
        close(in_fd);
        r.out = slurp(out);
        close(out);
        return r;
    }

    // Rewinds first, because the editor's writes left the shared file offset at the end.
    static std::string slurp(int fd)
    {
        std::string s;
        lseek(fd, 0, SEEK_SET);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, size_t(n));
        return s;
    }

    // For keys that must end in an accepted line; returns just that line.
    std::string accepted(const std::string& keys)
    {
        EditRun r = run(keys);
        EXPECT_EQ(r.result, kLineAccepted) << keys;
        return r.line;
    }
};

// Three four-byte emoji held together by two zero-width joiners of three bytes: 18 bytes that
// appear as one character and have to be edited as one.
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

// Wraps the text in the markers a terminal sends around pasted text once bracketed paste is
// switched on.
std::string paste(const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; }

}  // namespace

TEST_F(LineEdit, KeyMap)
{
    struct Case {
        const char* name;
        std::string keys;
        std::string line;
    };
    // Literals are split where a hex escape would otherwise take in a following letter such as b
    // or d. In "ab\x02\x14" "c" the cursor stands between a and b; the swap gives "ba" with the
    // cursor behind both, so c makes "bac". Only blanks end a word, so the second Ctrl-W removes
    // "a\tb,c " in one go. After the overlong parameters the digits vanish and the x is typed as
    // text.
    const Case cases[] = {
        {"plain", "abc\r", "abc"},
        {"ctrl-b inserts before", "abc\x02\x02X\r", "aXbc"},
        {"ctrl-a then ctrl-e", "ac\x01" "b\x05" "d\r", "bacd"},
        {"ctrl-f", "ab\x01\x06X\r", "aXb"},
        {"backspace", "abc\x7f\r", "ab"},
        {"ctrl-h", "abc\x08\r", "ab"},
        {"backspace removes a whole cluster", "x" + kFamily + "\x7f\r", "x"},
        {"ctrl-b steps over a whole cluster", "x" + kFamily + "\x02Y\r", "xY" + kFamily},
        {"ctrl-d deletes under the cursor", "abc\x01\x04\r", "bc"},
        {"ctrl-d at the end does nothing", "ab\x04\r", "ab"},
        {"ctrl-k", "abcdef\x02\x02\x02\x0b\r", "abc"},
        {"ctrl-u empties the whole buffer", "abc\x02\x15xy\r", "xy"},
        {"ctrl-t swaps and ends behind both", "ab\x02\x14" "c\r", "bac"},
        {"ctrl-t at the start does nothing", "ab\x01\x14\r", "ab"},
        {"ctrl-w", "foo bar baz\x17\r", "foo bar "},
        {"ctrl-w over blanks", "foo bar  \x17\r", "foo "},
        {"alt-b then alt-d", "foo bar\x1b" "b\x1b" "d\r", "foo "},
        {"alt-f", "foo bar\x01\x1b" "fX\r", "fooX bar"},
        {"alt-backspace", "foo bar\x1b\x7f\r", "foo "},
        {"tabs and punctuation belong to words", "a\tb,c d\x17\x17\r", ""},
        {"ctrl-right moves by words", "foo bar\x01\x1b[1;5CX\r", "fooX bar"},
        {"ctrl-left moves by words", "foo bar\x1b[1;5DX\r", "foo Xbar"},
        {"right moves by one cluster", "ab\x01\x1b[CX\r", "aXb"},
        {"left", "ab\x1b[DX\r", "aXb"},
        {"home CSI H", "ab\x1b[HX\r", "Xab"},
        {"home SS3 H", "ab\x1bOHX\r", "Xab"},
        {"home 1~", "ab\x1b[1~X\r", "Xab"},
        {"home 7~", "ab\x1b[7~X\r", "Xab"},
        {"end CSI F", "ab\x01\x1b[FX\r", "abX"},
        {"end SS3 F", "ab\x01\x1bOFX\r", "abX"},
        {"end 4~", "ab\x01\x1b[4~X\r", "abX"},
        {"end 8~", "ab\x01\x1b[8~X\r", "abX"},
        {"delete key", "ab\x01\x1b[3~\r", "b"},
        {"delete key on empty buffer", "\x1b[3~\r", ""},
        {"other ~ parameters ignored", "ab\x1b[5~\r", "ab"},
        {"ctrl-j inserts a newline", "a\nb\r", "a\nb"},
        {"alt-enter inserts a newline", "a\x1b\rb\r", "a\nb"},
        {"unassigned alt key swallows the next byte", "a\x1bxyb\r", "ab"},
        {"ctrl-v is inserted as a byte", "a\x16\r", "a\x16"},
        {"tab without completion is inserted", "a\tb\r", "a\tb"},
        {"overlong parameters are dropped", "\x1b[12345678x\r", "x"},
        {"two-byte UTF-8", "\xC3\xA9\r", "\xC3\xA9"},
        {"four-byte UTF-8 in the middle", "ab\x02\xF0\x9F\x98\x80\r", "a\xF0\x9F\x98\x80" "b"},
        {"up moves between lines", "ab\ncd\x1b[AX\r", "abX\ncd"},
        {"down moves between lines", "ab\ncd\x1b[A\x1b[BX\r", "ab\ncdX"},
        {"up keeps the column", "abcd\nxy\x02\x1b[AZ\r", "aZbcd\nxy"},
        {"up clamps to a shorter line", "a\nxyz\x1b[AZ\r", "aZ\nxyz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accepted(c.keys), c.line) << c.name;
}

TEST_F(LineEdit, Results)
{
    // Ctrl-D ends the input only on an empty line; with text it deletes under the cursor.
    EditRun r = run("\x04");
    EXPECT_EQ(r.result, kEndOfInput);
    EXPECT_EQ(r.line, "keep");

    r = run("abc\x03");
    EXPECT_EQ(r.result, kInterrupted);
    EXPECT_EQ(r.line, "keep");

    r = run("abc");  // input ends without Enter
    EXPECT_EQ(r.result, kEndOfInput);
    EXPECT_EQ(r.line, "keep");

    // No history entry is left behind by any of them.
    EXPECT_TRUE(history().empty());
}

TEST_F(LineEdit, NotATerminalCannotEdit)
{
    unsetenv("LINENOISE_ASSUME_TTY");
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    std::string line = "keep";
    // Without the override a pipe is no terminal, and readline has to return before it reads: the
    // pipe is empty and its write end is still open, so a read would wait for ever.
    EXPECT_EQ(readline(in[0], in[1], "> ", line), kCannotEdit);
    EXPECT_EQ(line, "keep");
    close(in[0]);
    close(in[1]);
    EXPECT_TRUE(history().empty());
}

TEST_F(LineEdit, TypingAtTheEndEchoesOnly)
{
    EditRun r = run("ab\r");
    // At the end of the line a typed character is simply sent out, which saves a redraw for each
    // key.
    EXPECT_EQ(r.out, "> ab\n");
    // Inside the line every change redraws.
    r = run("b\x02" "a\r");
    // A redraw returns to the first column, writes prompt and line, clears the rest and moves the
    // cursor right by prompt width plus position. After Ctrl-B that is 2 + 0, and after the
    // inserted a it is 2 + 1.
    EXPECT_EQ(r.out, "> b\r> b\x1b[0K\r\x1b[2C\r> ab\x1b[0K\r\x1b[3C\n");
}

TEST_F(LineEdit, ClearScreenGoesToStandardOutput)
{
    ::testing::internal::CaptureStdout();
    EditRun r = run("ab\x0c\r");
    // The clearing sequence goes to the process's standard output and not to the descriptor given
    // to readline, so it has to be captured here and is not looked for in r.out.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\x1b[H\x1b[2J");
    EXPECT_EQ(r.line, "ab");
}

TEST_F(LineEdit, HistoryRecall)
{
    add_history("first");
    add_history("second");
    // The Up key and Ctrl-P, which is \x10, both recall the next older entry.
    EXPECT_EQ(accepted("\x1b[A\r"), "second");
    EXPECT_EQ(accepted("\x10\x10\r"), "first");
    EXPECT_EQ(accepted("\x10\x10\x10\x10\r"), "first");          // Up on the oldest stays
    EXPECT_EQ(accepted("typed\x0e\r"), "typed");                  // Down on the typed line
    EXPECT_EQ(accepted("typed\x10\x0e\r"), "typed");              // the typed line is kept
    // An edited entry stays edited while browsing, and in the history.
    EXPECT_EQ(accepted("\x10\x10X\x0e\x10\r"), "firstX");
    // Editing a recalled entry changes the stored one, so "first" is now "firstX". Accepting a
    // line adds nothing: readline leaves it to the caller to store it.
    EXPECT_EQ(history(), (std::vector<std::string>{"firstX", "second"}));
}

TEST_F(LineEdit, FullHistoryLosesNothingToTheTemporaryEntry)
{
    add_history("a");
    add_history("b");
    // With a limit of 1 the history is full. The line being typed is kept as a temporary entry
    // during the edit, and neither an interrupt nor browsing may let it push out "b".
    set_history_max_len(1);
    EXPECT_EQ(history(), std::vector<std::string>{"b"});
    EXPECT_EQ(run("x\x03").result, kInterrupted);
    EXPECT_EQ(history(), std::vector<std::string>{"b"});
    EXPECT_EQ(accepted("x\x10\r"), "b");
}

TEST_F(LineEdit, RecalledLongEntryIsCollapsed)
{
    std::string entry(300, 'x');
    // Different ends prove that the head and the tail of the entry are both drawn.
    entry[0] = 'A';
    entry[299] = 'Z';
    add_history(entry);
    EditRun r = run("\x10\r");
    EXPECT_EQ(r.line, entry);
    // Eight characters stay visible at each end, so 300 - 16 = 284 are counted in the placeholder.
    // The accepted line is still the full entry.
    EXPECT_NE(r.out.find("Axxxxxxx[... 284 pasted chars ...]xxxxxxxZ"), std::string::npos) << r.out;
}

TEST_F(LineEdit, BracketedPaste)
{
    // A long single-line paste: one placeholder, accepted whole.
    std::string text(300, 'p');
    EditRun r = run(paste(text) + "\r");
    EXPECT_EQ(r.line, text);
    EXPECT_NE(r.out.find("[... 300 pasted chars ...]"), std::string::npos);
    // A run of the pasted letter would mean that the content was drawn beside its placeholder.
    EXPECT_EQ(r.out.find("pppppppppp"), std::string::npos);

    // Short single-line paste: ordinary typed text.
    std::string short_text(199, 's');
    // One line of 199 characters is still treated as typing, while the 300 above were collapsed.
    r = run(paste(short_text) + "\r");
    EXPECT_EQ(r.line, short_text);
    EXPECT_EQ(r.out.find("pasted"), std::string::npos);

    // Three lines pasted in the middle; one Backspace removes them all.
    r = run("ab\x02" + paste("1\r\n2\r3") + "\r");
    // Both "\r\n" and a lone "\r" from the paste become one newline, which makes three lines here.
    EXPECT_EQ(r.line, "a1\n2\n3b");
    EXPECT_NE(r.out.find("a[... 3 pasted lines ...]b"), std::string::npos);
    // The placeholder counts as one unit for Backspace, as a cluster does.
    EXPECT_EQ(accepted("ab\x02" + paste("1\n2\n3") + "\x7f\r"), "ab");

    // Marker look-alikes stay in the content; newlines do not accept.
    EXPECT_EQ(accepted(paste("x\x1b[201x\x1b\x1b[201y") + "\r"), "x\x1b[201x\x1b\x1b[201y");
}

TEST_F(LineEdit, PasteRefusals)
{
    // With 16 regions a further paste, even of one character, is refused.
    std::string keys;
    // Two lines are enough to make a region, so each of these short pastes uses up one of the 16.
    for (int i = 0; i < 16; ++i)
        keys += paste("a\nb");
    ::testing::internal::CaptureStderr();
    EditRun r = run(keys + paste("z") + "\r");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\x07");
    std::string expected;
    for (int i = 0; i < 16; ++i)
        expected += "a\nb";
    EXPECT_EQ(r.line, expected);

    // A paste beyond 1 MiB is refused whole and consumed up to its marker.
    ::testing::internal::CaptureStderr();
    // The input is larger than a pipe holds, so run feeds it from a memory file. The result "qr"
    // shows that neither the pasted text nor its end marker leaked into the line and that typing
    // goes on normally afterwards.
    r = run("q" + paste(std::string(kMaxLine, 'y')) + "r\r");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\x07");
    EXPECT_EQ(r.line, "qr");
}

TEST_F(LineEdit, TransposeNextToRegionRings)
{
    ::testing::internal::CaptureStderr();
    // Ctrl-B puts the cursor between the region and the b. Swapping them would tear the region
    // apart, so the key rings the bell and changes nothing.
    EXPECT_EQ(accepted("a" + paste("1\n2") + "b\x02\x14\r"), "a1\n2b");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\x07");
}

namespace {

// Completes the word that ends at the cursor and offers candidates in a fixed order, so the tests
// know which one each Tab shows. An empty word matches all three.
void complete_words(const char* buffer, size_t cursor, std::vector<detail::Completion>& out)
{
    std::string before(buffer, cursor);
    // The word starts behind the last blank or tab, or at 0 when there is none.
    size_t start = before.find_last_of(" \t");
    start = start == std::string::npos ? 0 : start + 1;
    std::string word = before.substr(start);
    for (const char* cand : {"status", "stop", "options"}) {
        if (std::string(cand).rfind(word, 0) == 0)
            out.push_back({std::string(cand) + " ", start, cursor});
    }
}

}  // namespace

TEST_F(LineEdit, Completion)
{
    set_completion_callback(complete_words);
    struct Case {
        const char* name;
        std::string keys;
        std::string line;
    };
    // The line as typed is one more stop in the cycle: for "st" the Tabs give status, stop, st and
    // then status again. In the last case the cursor is at 2, so bytes 0 to 2 become "status " and
    // the blank already there follows, which makes two.
    const Case cases[] = {
        {"first candidate with Enter", "st\t\r", "status "},
        {"second candidate", "st\t\t\r", "stop "},
        {"back to the line as typed", "st\t\t\t\r", "st"},
        {"round again", "st\t\t\t\t\r", "status "},
        {"printable key goes after the completion", "o\tx\r", "options x"},
        {"ESC restores the line as typed", "st\t\x1b" "x\r", "stx"},
        {"an arrow key ends cycling and moves", "st\t\x1b[DX\r", "sXt"},
        {"text after the cursor stays", "st rest\x1b" "b\x02\t\r", "status  rest"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accepted(c.keys), c.line) << c.name;

    ::testing::internal::CaptureStderr();
    // Without a candidate the Tab rings the bell and is not inserted, unlike a Tab with no
    // callback set.
    EXPECT_EQ(accepted("zz\t\r"), "zz");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\x07");
}

TEST_F(LineEdit, CompletionBeyondTheBufferAppends)
{
    set_completion_callback([](const char*, size_t, std::vector<detail::Completion>& out) {
        // The range 50 to 60 lies outside the two-byte line and has to be limited to its end. The
        // text is therefore appended although the cursor is at the start.
        out.push_back({"!", 50, 60});
    });
    EXPECT_EQ(accepted("ab\x01\t\r"), "ab!");
}

TEST_F(LineEdit, ReverseSearch)
{
    // Added from oldest to newest, so "options get bar" is the first entry a backward search
    // meets.
    for (const char* e : {"status", "options list", "set foo 1", "options get bar"})
        add_history(e);
    struct Case {
        const char* name;
        std::string keys;
        std::string line;
    };
    // The query may match anywhere in an entry. With "sta" shortened to "st" the search starts
    // again from the newest entry and stops at "options list", because "list" contains it. In the
    // "foo" case Alt-F moves to the end of that word, which shows that the cursor was left at the
    // match and not at the start of the line.
    const Case cases[] = {
        {"newest match", "\x12opt\r", "options get bar"},
        {"ctrl-r again finds an older one", "\x12opt\x12\r", "options list"},
        {"current match kept while it matches", "\x12op\x12t\r", "options list"},
        {"no match keeps the previous one", "\x12optq\r", "options get bar"},
        {"backspace searches again from the newest", "\x12sta\x7f\r", "options list"},
        {"ctrl-g restores the line", "typed\x12opt\x07\r", "typed"},
        {"ESC keeps the match and then acts", "\x12" "foo\x1b" "fX\r", "set fooX 1"},
        {"ctrl-a after a match edits it", "\x12" "foo\x01X\r", "Xset foo 1"},
        {"empty query only redraws", "\x12\x12\r", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accepted(c.keys), c.line) << c.name;

    // The input ends in the middle of the search, so only the drawn search prompt can be checked.
    EditRun r = run("\x12opt");
    EXPECT_NE(r.out.find("(reverse-i-search)`opt': options get bar"), std::string::npos);
}

// Adds a private temporary folder to the editor fixture, with helpers that read and write the
// history file as raw bytes.
class HistoryFile : public LineEdit {
protected:
    void SetUp() override
    {
        LineEdit::SetUp();
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
        char tmpl[] = "/tmp/ctl_history_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/history";
    }
    void TearDown() override
    {
        // The file goes first since rmdir removes only empty folders. The result is ignored, as
        // not every test creates the file.
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
        LineEdit::TearDown();
    }
    std::string read_file() const
    {
        // Binary mode and a plain copy keep carriage returns as they are, which the line end tests
        // depend on.
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_file(const std::string& text) const
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before a test loads it.
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string dir_, path_;
};

TEST_F(HistoryFile, AddingCollapsesNeighboursOnly)
{
    EXPECT_TRUE(add_history("a"));
    EXPECT_FALSE(add_history("a"));
    EXPECT_TRUE(add_history("b"));
    EXPECT_TRUE(add_history("a"));
    EXPECT_EQ(history(), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_FALSE(set_history_max_len(0));
    // The refused zero leaves the limit at 100, the value that applies after SetUp has cleared the
    // history.
    EXPECT_EQ(history_max_len(), 100u);
}

TEST_F(HistoryFile, NewestThousandKept)
{
    ASSERT_TRUE(set_history_max_len(1000));
    for (int i = 0; i < 1001; ++i)
        add_history("cmd " + std::to_string(i));
    ASSERT_TRUE(save_history(path_.c_str()));
    std::string text = read_file();
    // "cmd 0" to "cmd 1000" are 1001 entries, so only the first is dropped. Searching backwards
    // from position 0 tests whether the text begins with this line.
    EXPECT_EQ(text.rfind("cmd 1\n", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);

    std::string file;
    for (int i = 0; i < 1500; ++i)
        file += "line " + std::to_string(i) + "\n";
    write_file(file);
    clear_history();
    set_history_max_len(1000);
    ASSERT_TRUE(load_history(path_.c_str()));
    ASSERT_EQ(history().size(), 1000u);
    EXPECT_EQ(history().front(), "line 500");
    EXPECT_EQ(history().back(), "line 1499");
}

TEST_F(HistoryFile, LineEndsRoundTrip)
{
    add_history("two\nlines");
    add_history("plain");
    ASSERT_TRUE(save_history(path_.c_str()));
    // The inner newline is stored as a carriage return, which keeps one entry on each line of the
    // file.
    EXPECT_EQ(read_file(), "two\rlines\nplain\n");
    clear_history();
    ASSERT_TRUE(load_history(path_.c_str()));
    EXPECT_EQ(history(), (std::vector<std::string>{"two\nlines", "plain"}));

    write_file("crlf\r\nsame\r\nsame\r\n");
    clear_history();
    ASSERT_TRUE(load_history(path_.c_str()));
    EXPECT_EQ(history(), (std::vector<std::string>{"crlf", "same"}));

    clear_history();
    ASSERT_TRUE(save_history(path_.c_str()));
    // Saving an empty history still succeeds and leaves the file empty, so the old entries are
    // gone.
    EXPECT_EQ(read_file(), "");
    EXPECT_FALSE(load_history((dir_ + "/missing").c_str()));
    EXPECT_FALSE(save_history((dir_ + "/no/such/folder").c_str()));
}

TEST(Terminal, ColumnsFromEnvironmentWindowOrDefault)
{
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_col = 132;
    ws.ws_row = 40;
    // A pseudo-terminal supplies a real window size of 132 columns without needing a terminal to
    // run in.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    // A positive number in the variable wins everywhere. Zero, negative numbers and plain words
    // are ignored; then the window size counts, and a pipe, which has none, gets 80.
    const struct {
        const char* env;  // nullptr: unset
        size_t on_pipe;
        size_t on_terminal;
    } cases[] = {
        {nullptr, 80, 132}, {"0", 80, 132}, {"-5", 80, 132}, {"wide", 80, 132}, {"120", 120, 120},
    };
    for (const auto& c : cases) {
        if (c.env)
            setenv("LINENOISE_COLS", c.env, 1);
        else
            unsetenv("LINENOISE_COLS");
        EXPECT_EQ(terminal_columns(pipe_fds[1]), c.on_pipe) << (c.env ? c.env : "unset");
        EXPECT_EQ(terminal_columns(slave), c.on_terminal) << (c.env ? c.env : "unset");
    }
    unsetenv("LINENOISE_COLS");
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(master);
    close(slave);
}

TEST(Terminal, RawModeEntersAndLeavesOnce)
{
    // The override would let a pipe pass for a terminal, and the refusal below could not be seen.
    unsetenv("LINENOISE_ASSUME_TTY");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int out = memfd_create("raw-out", 0);
    struct termios before {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    errno = 0;
    EXPECT_EQ(enable_raw_mode(pipe_fds[0]), -1);
    EXPECT_EQ(errno, ENOTTY);

    // Sends the mode switch sequences to the memory file so that they can be counted at the end.
    set_raw_output(out);
    ASSERT_EQ(enable_raw_mode(slave), 0);
    struct termios raw {};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL | INLCR | BRKINT | INPCK | ISTRIP), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    // Together with the zero time-out this makes a read wait until one byte has arrived.
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    // Ctrl-C is a byte now, not a signal.
    ASSERT_EQ(write(master, "\x03", 1), 1);
    char key = 0;
    // Had signals stayed on, the terminal would have consumed the byte and read_key would not have
    // received it.
    EXPECT_EQ(read_key(slave, key), 1);
    EXPECT_EQ(key, '\x03');

    disable_raw_mode(slave);
    // The second call must have no effect; the switch-off sequence may therefore appear only once
    // in the output checked below.
    disable_raw_mode(slave);
    struct termios after {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);

    std::string written(64, '\0');
    // pread returns the number of bytes read, which cuts the buffer to what was really written.
    written.resize(size_t(pread(out, written.data(), written.size(), 0)));
    // Entering raw mode switches bracketed paste on and leaving it switches it off again.
    EXPECT_EQ(written, "\x1b[?2004h\x1b[?2004l");
    // The output descriptor is shared by the process, so it is set back to standard output before
    // the memory file is closed.
    set_raw_output(1);
    for (int fd : {master, slave, out, pipe_fds[0], pipe_fds[1]})
        close(fd);
}
