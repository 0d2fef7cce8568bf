/*
 * Sets up the core context for the test program and gives database tests private folders, a record
 * of log lines and answers from the sqlite3 shell. A LogCapture registers itself as the log's test
 * sink; writing threads append under its mutex, and the queries work on a copy taken by lines().
 */
#include "support/dbtest.h"

#include "qx/core/context.h"

#include "../../core/support/core_fixture.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace dbtest {

namespace {

// Static initialisation registers the environment before the tests run; GoogleTest owns and
// deletes it.
const auto* const g_core = ::testing::AddGlobalTestEnvironment(new qxtest::ContextEnvironment);

} // namespace

TempDir::TempDir()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    static std::atomic<uint32_t> serial{0};
    // The process id separates programs running in parallel, the serial number several folders
    // within one program.
    std::string name = "qx_db_" + std::to_string(getpid()) + "_" + std::to_string(serial++) + "_";
    name += info ? std::string(info->test_suite_name()) + "_" + info->name() : "fixture";
    // Names of parameterised tests contain slashes, which would make nested folders.
    for (char& c : name)
        if (c == '/')
            c = '_';
    path = std::filesystem::temp_directory_path() / name;
    // A process id can come round again, so a folder left by an earlier run may be in the way.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

LogCapture::LogCapture()
{
    log_set_test_sink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
    // Runs before the mutex and the lines are destroyed.
    log_set_test_sink(nullptr, nullptr);
}

void LogCapture::sink(void* user, const logline_t* line)
{
    LogCapture* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_lines.push_back(LogLine{line->level, line->category, std::string(line->text, line->text_length)});
}

std::vector<LogLine> LogCapture::lines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::texts(uint32_t level, LogCategory category)
{
    std::vector<std::string> out;
    // lines() locks and releases the mutex itself; holding it here as well would deadlock, as it
    // is not recursive.
    for (const LogLine& l : lines())
        if (l.level == level && l.category == category)
            out.push_back(l.text);
    return out;
}

size_t LogCapture::count(const std::string& fragment)
{
    size_t n = 0;
    for (const LogLine& l : lines())
        if (l.text.find(fragment) != std::string::npos)
            n++;
    return n;
}

std::vector<std::string> LogCapture::asserts()
{
    std::vector<std::string> out;
    for (const LogLine& l : lines()) {
        const size_t at = l.text.find("ASSERT: ");
        if (at != std::string::npos) {
            // Skips the 8 characters of "ASSERT: ".
            std::string expr = l.text.substr(at + 8);
            while (!expr.empty() && expr.back() == '\n')
                expr.pop_back();
            out.push_back(expr);
        }
    }
    return out;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

std::string shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // The exit status is dropped, so callers see a failure only through the output.
    pclose(pipe);
    // Removes all trailing line feeds, not just one.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string sqlite3_cli(const std::string& file, const std::string& sql)
{
    // Single quotes cannot appear inside a single-quoted shell word: close, escape, reopen.
    auto quote = [](const std::string& s) {
        std::string q = "'";
        // it's becomes 'it'\''s'.
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    // Error messages join the answer, so a failing statement shows up in the comparison.
    return shell("sqlite3 " + quote(file) + " " + quote(sql) + " 2>&1");
}

} // namespace dbtest
