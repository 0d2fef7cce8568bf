// Shared helpers of the database tests: the core context, a private folder per test, and the log lines
// written while a capture lives.
#pragma once

#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace dbtest {

// A unique folder per test (tests run in parallel), removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    std::string file(const char* name) const { return (path / name).string(); }
};

struct LogLine {
    uint32_t level;
    LogCategory category;
    std::string text;
};

// Every line written (on any thread) while the capture lives.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    std::vector<LogLine> lines();
    std::vector<std::string> texts(uint32_t level, LogCategory category);
    // Lines whose text contains the fragment.
    size_t count(const std::string& fragment);
    bool has(const std::string& fragment) { return count(fragment) != 0; }
    // The assertion lines (their expression text follows "ASSERT: ").
    std::vector<std::string> asserts();
    void clear();

private:
    static void sink(void* user, const logline_t* line);
    std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

// Runs a shell command and returns its standard output with the final line feed removed.
std::string shell(const std::string& command);
// The sqlite3 command-line shell's answer to one SQL text on a file.
std::string sqlite3_cli(const std::string& file, const std::string& sql);

} // namespace dbtest
