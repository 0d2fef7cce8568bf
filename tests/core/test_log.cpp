// Logging: masks, the line format, the log file with its history, the flush policy and assertions.
#include "qx/core/context.h"
#include "qx/core/hooks.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/string.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& content)
{
    std::ofstream f(p, std::ios::binary);
    f << content;
}

std::atomic<uint64_t> g_clock_ns{0};
uint64_t test_clock()
{
    return g_clock_ns.load();
}

class Log : public ::testing::Test {
public:
    fs::path dir;
    std::vector<std::string> texts;
    std::vector<std::string> lines;

    static void sink(void* user, const logline_t* l)
    {
        auto* self = static_cast<Log*>(user);
        self->texts.emplace_back(l->text, l->text_length);
        self->lines.emplace_back(l->line, l->length);
    }
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("qx_log_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        context_acquire();
        log_set_test_sink(&Log::sink, this);
    }
    void TearDown() override
    {
        log_set_test_sink(nullptr, nullptr);
        log_set_test_clock(nullptr);
        if (context_ref_count() > 0)
            context_release();
        fs::remove_all(dir);
    }
    int count(const std::string& text) const
    {
        int n = 0;
        for (const std::string& t : texts)
            n += t == text;
        return n;
    }
};

}  // namespace

TEST_F(Log, MasksDecideWhatIsWritten)
{
    log_printf(LOGLEVEL_Debug, LOGCATEGORY_App, "debug %d", 1);
    EXPECT_TRUE(texts.empty());
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_App));
    log_enable(LOGLEVEL_Debug, LOGCATEGORY_App, true);
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_App));
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_Camera));
    log_printf(LOGLEVEL_Debug, LOGCATEGORY_App, "debug %d", 2);
    log_enable(LOGLEVEL_Debug | LOGLEVEL_Info, LOGCATEGORY_App, false);
    log_printf(LOGLEVEL_Debug, LOGCATEGORY_App, "debug %d", 3);
    log_write(LOGLEVEL_Info, LOGCATEGORY_App, "info off");
    log_write(LOGLEVEL_Warning, LOGCATEGORY_App, "warning on");
    log_printf(LOGLEVEL_Error, LogCategory(LOGCATEGORY_Count), "no such category");
    EXPECT_EQ(texts, (std::vector<std::string>{"debug 2", "warning on"}));
    // Defaults: Info, Error and Warning in every category.
    for (uint32_t c = 0; c < LOGCATEGORY_Count; c++) {
        for (uint32_t level = 1; level <= LOGLEVEL_Verbose; level <<= 1) {
            bool on = level == LOGLEVEL_Error || level == LOGLEVEL_Warning || (level == LOGLEVEL_Info && c != LOGCATEGORY_App);
            EXPECT_EQ(log_is_enabled(level, LogCategory(c)), on) << c << " " << level;
        }
    }
}

TEST_F(Log, LinePrefixNamesAndThreadNumbers)
{
    struct Case {
        uint32_t level;
        LogCategory category;
        const char* expect;  // category and level as the prefix prints them
    } cases[] = {
        {LOGLEVEL_Info, LOGCATEGORY_General, " General     Info:"},
        {LOGLEVEL_Warning, LOGCATEGORY_Graphics, "Graphics  Warning:"},
        {LOGLEVEL_Error, LOGCATEGORY_DB, "      DB    Error:"},
        {LOGLEVEL_Verbose, LOGCATEGORY_File, "    File  Verbose:"},
        {LOGLEVEL_Perf, LOGCATEGORY_Test, "    Test     Perf:"},
        {LOGLEVEL_Trace | LOGLEVEL_Debug, LOGCATEGORY_Message, " Message         :"},
    };
    for (const Case& c : cases) {
        log_enable(c.level, c.category, true);
        lines.clear();
        log_printf(c.level, c.category, "x%sx", "y");
        ASSERT_EQ(lines.size(), 1u) << c.expect;
        std::regex re(std::string("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ") + c.expect + "  0\\] xyx\n$");
        EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
    }
    EXPECT_STREQ(log_level_name(LOGLEVEL_Trace | LOGLEVEL_Debug), "");
    EXPECT_STREQ(log_level_name(128), "");
    EXPECT_STREQ(log_category_name(LOGCATEGORY_Count), "");

    // Thread numbers come from the records; above 999 the prefix widens.
    std::string last;
    for (int i = 0; i < 1000; i++)
        std::thread([&] {
            if (tls_id(get_tls()) == 1000) {
                lines.clear();
                log_write(LOGLEVEL_Info, LOGCATEGORY_Test, "thousand");
                last = lines.empty() ? "" : lines[0];
            }
        }).join();
    EXPECT_NE(last.find(" Test     Info:1000] thousand\n"), std::string::npos) << last;
}

TEST_F(Log, LongLinesAndMultiLineTextsAreWrittenWhole)
{
    std::string big(5000, 'q');
    {
        // Leave freed text behind for the grown line buffer to land on.
        qx::String junk;
        string_set_cstr(&junk, std::string(20000, 'J').c_str());
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "%s|%s", big.c_str(), big.c_str());
    log_write(LOGLEVEL_Info, LOGCATEGORY_Test, big.c_str());
    string_t multi = qx_STRING_LITERAL("first\nsecond");
    log_write_string(LOGLEVEL_Info, LOGCATEGORY_Test, &multi);
    ASSERT_EQ(texts.size(), 3u);
    // The line buffer grows past its reserve: the prefix must survive the move to the larger block,
    // even when that block reuses memory that still holds other text.
    for (const std::string& line : lines) {
        ASSERT_GE(line.size(), 38u);
        EXPECT_EQ(line[0], '[');
        EXPECT_NE(line.find("     Test     Info:"), std::string::npos) << line.substr(0, 40);
    }
    EXPECT_EQ(texts[0], big + "|" + big);
    EXPECT_EQ(texts[1], big);
    EXPECT_EQ(texts[2], "first\nsecond");
}

TEST_F(Log, LogFileIdentityAndLeakReport)
{
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    context_set_app("Quillary 6", "v6.8", APPFLAG_LogFile);
    fs::path log_path = dir / "Quillary 6" / "quillary6_log.txt";
    void* leak = memory_alloc(12, 8, qx_tag("str"), 0);
    context_release();
    std::string text = read_all(log_path);
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    const std::string prefix = "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}  General     Info:  0\\] ";
    std::regex first("^" + prefix + "log file opened: " + log_path.string() + "\n" + prefix +
                     "date: \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\n" + prefix + "Quillary 6 " +
                     QX_PLATFORM_TOKEN + " v6.8\n");
    EXPECT_TRUE(std::regex_search(text.substr(3), first, std::regex_constants::match_continuous)) << text;
    char leak_line[200];
    snprintf(leak_line, sizeof leak_line, "General    Error:  0] memory leak: tag=str seq=%u size=12, ptr=%p\n",
             ((const memheader_t*)((char*)leak - HEADER_SIZE))->seq, leak);
    EXPECT_NE(text.find(leak_line), std::string::npos) << text;
    EXPECT_NE(text.find("] 1 unfreed memory allocations\n"), std::string::npos);
    EXPECT_NE(text.find(", 1 leaks\n"), std::string::npos);
    memory_aligned_free((char*)leak - HEADER_SIZE);  // the core has forgotten it
}

TEST_F(Log, FileStartsWithTheByteOrderMarkEvenWhenEmpty)
{
    log_enable(LOGLEVEL_Info, LOGCATEGORY_General, false);
    fs::path p = dir / "a_log.txt";
    ASSERT_TRUE(log_open(p.c_str(), (dir / "a_history.txt").c_str()));
    log_flush();
    EXPECT_EQ(read_all(p), "\xEF\xBB\xBF");
    EXPECT_FALSE(log_open((dir / "missing" / "b_log.txt").c_str(), nullptr));
    EXPECT_EQ(count("failed to open file: " + (dir / "missing" / "b_log.txt").string()), 1);
}

TEST_F(Log, HistoryRotationAtEightMebibytes)
{
    const uint64_t limit = 8388608;
    struct Case {
        uint64_t history, log;  // sizes before the open; 0 = file missing
        bool history_kept, log_appended;
    } cases[] = {
        {limit + 1, 100, false, true},  // too large history is deleted, the previous log starts a new one
        {limit, 100, true, true},
        {100, limit, true, false},      // a previous log of 8 MiB is not kept
        {100, limit - 1, true, true},
        {0, 100, false, true},          // the history is created
        {100, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.history) + " " + std::to_string(c.log));
        fs::path log = dir / "r_log.txt", history = dir / "r_history.txt";
        fs::remove(log);
        fs::remove(history);
        if (c.history) {
            write_file(history, "H");
            fs::resize_file(history, c.history);
        }
        if (c.log) {
            write_file(log, "\xEF\xBB\xBFL");
            fs::resize_file(log, c.log);
        }
        ASSERT_TRUE(log_open(log.c_str(), history.c_str()));
        log_flush();
        uint64_t expect = (c.history_kept ? c.history : 0) + (c.log_appended ? c.log : 0);
        EXPECT_EQ(fs::exists(history) ? fs::file_size(history) : 0, expect);
        if (c.history_kept && c.history) {
            EXPECT_EQ(read_all(history).substr(0, 1), "H");
        }
        if (c.log_appended) {
            EXPECT_EQ(read_all(history).substr(c.history_kept ? c.history : 0, 4), "\xEF\xBB\xBFL");
        }
        std::string now = read_all(log);
        EXPECT_EQ(now.substr(0, 3), "\xEF\xBB\xBF");
        EXPECT_NE(now.find("log file opened: " + log.string()), std::string::npos);
        EXPECT_LT(now.size(), 1000u);  // replaced, not appended to
        // Both are the owner's alone, also when an earlier run left them readable by everyone.
        const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
        EXPECT_EQ(fs::status(log).permissions(), owner_only);
        if (fs::exists(history)) {
            EXPECT_EQ(fs::status(history).permissions(), owner_only);
        }
    }
}

// A log that reaches 8 MiB while the program runs (a script printing without end) becomes the history
// and a new log starts: the two stay bounded as they are at a start, and no line is lost but the
// previous history.
TEST_F(Log, TheLogIsBoundedBySizeWhileItRuns)
{
    const uint64_t limit = 8388608;
    const fs::path log = dir / "s_log.txt", history = dir / "s_history.txt";
    ASSERT_TRUE(log_open(log.c_str(), history.c_str()));
    const std::string text(200, 'x');
    const int lines = int(2 * limit / text.size()) + 100;  // two and a bit of the bound
    testing::internal::CaptureStdout();  // the console's copy of the lines
    for (int i = 0; i < lines; ++i)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "%d %s", i, text.c_str());
    log_flush();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fs::exists(history));
    EXPECT_LT(fs::file_size(log), limit);
    EXPECT_GE(fs::file_size(history), limit);
    EXPECT_LT(fs::file_size(history), limit + 1024);
    // The newest lines are in the log, those just before them in the history, each file with its mark.
    const std::string now = read_all(log), before = read_all(history);
    EXPECT_EQ(now.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(before.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(now.find(std::to_string(lines - 1) + " x"), std::string::npos);
    const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(log).permissions(), owner_only);
    EXPECT_EQ(fs::status(history).permissions(), owner_only);
    EXPECT_GE(fcntl(log_file_fd(), F_GETFD), 0);  // the new file's, for a forked child to close
}

TEST_F(Log, FileIsFlushedByInfoErrorWarningAtMostOnceAMinute)
{
    log_set_test_clock(&test_clock);
    log_enable(LOGLEVEL_Debug, LOGCATEGORY_Test, true);
    const uint64_t s = 1000000000ull;
    g_clock_ns = 1000 * s;
    fs::path p = dir / "f_log.txt";
    ASSERT_TRUE(log_open(p.c_str(), nullptr));  // its Info line flushes and starts the minute
    EXPECT_NE(read_all(p).find("log file opened:"), std::string::npos);
    struct Step {
        uint64_t at_s;
        uint32_t level;
        const char* text;
        bool on_disk;  // the line has reached the file right after the call
    } steps[] = {
        {1030, LOGLEVEL_Error, "error within the minute", false},
        {1061, LOGLEVEL_Debug, "debug never flushes", false},
        {1062, LOGLEVEL_Error, "error after the minute", true},
        {1100, LOGLEVEL_Warning, "warning within the next minute", false},
        {1182, LOGLEVEL_Info, "info two minutes later", true},
    };
    for (const Step& st : steps) {
        g_clock_ns = st.at_s * s;
        log_write(st.level, LOGCATEGORY_Test, st.text);
        EXPECT_EQ(read_all(p).find(st.text) != std::string::npos, st.on_disk) << st.text;
    }
    log_write(LOGLEVEL_Verbose, LOGCATEGORY_Test, "not enabled");
    log_flush();
    std::string all = read_all(p);
    EXPECT_NE(all.find("warning within the next minute"), std::string::npos);
    EXPECT_EQ(all.find("not enabled"), std::string::npos);
}

TEST_F(Log, AssertionReportsOnceAndReturns)
{
    fs::path p = dir / "x_log.txt";
    ASSERT_TRUE(log_open(p.c_str(), nullptr));
    int after = 0;
    qx_ASSERT(1 + 1 == 3);
    after = 1;
    EXPECT_EQ(after, 1);
    std::string text = read_all(p);  // flushed by the assertion
    size_t at = text.find(": ASSERT: 1 + 1 == 3\n\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.rfind("General    Error:  0] ", at), std::string::npos);
    EXPECT_NE(text.rfind("test_log.cpp:", at), std::string::npos);

    // An assertion failing while another is being reported reaches the console only; a log call made
    // while this thread is writing a line is dropped.
    log_set_test_sink(
        [](void* user, const logline_t* l) {
            static_cast<Log*>(user)->texts.emplace_back(l->text, l->text_length);
            qx_ASSERT(l->text_length == 0);
            log_write(LOGLEVEL_Error, LOGCATEGORY_Test, "nested");
        },
        this);
    texts.clear();
    log_write(LOGLEVEL_Error, LOGCATEGORY_Test, "outer");
    qx_ASSERT(2 + 2 == 5);
    log_set_test_sink(nullptr, nullptr);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "outer");
    EXPECT_NE(texts[1].find(": ASSERT: 2 + 2 == 5\n"), std::string::npos);
    text = read_all(p);
    EXPECT_EQ(text.find("l->text_length"), std::string::npos);
    EXPECT_EQ(text.find("nested"), std::string::npos);
}

