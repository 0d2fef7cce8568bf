// Shared by the file tests: a private temporary folder and a capture of the File log lines.
#pragma once

#include "qx/core/context.h"
#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace qxtest {

struct LoggedLine {
    uint32_t level;
    std::string text;
    bool operator==(const LoggedLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LoggedLine& l)
{
    return os << "{" << log_level_name(l.level) << ", \"" << l.text << "\"}";
}

// Every line of one category written while the capture lives (all levels enabled for it).
class LogCapture {
public:
    explicit LogCapture(LogCategory category) : m_category(category)
    {
        log_enable(LOGLEVEL_Trace | LOGLEVEL_Verbose | LOGLEVEL_Warning | LOGLEVEL_Error, category, true);
        log_set_test_sink(&LogCapture::sink, this);
    }
    ~LogCapture() { log_set_test_sink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_lines);
    }
    // Lines at the given levels only.
    std::vector<LoggedLine> take(uint32_t levels)
    {
        std::vector<LoggedLine> out;
        for (LoggedLine& l : take())
            if (l.level & levels)
                out.push_back(std::move(l));
        return out;
    }

private:
    static void sink(void* user, const logline_t* line)
    {
        auto* self = static_cast<LogCapture*>(user);
        if (line->category != self->m_category)
            return;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.push_back({line->level, std::string(line->text, line->text_length)});
    }

    LogCategory m_category;
    std::mutex m_mutex;
    std::vector<LoggedLine> m_lines;
};

class FileLogCapture : public LogCapture {
public:
    FileLogCapture() : LogCapture(LOGCATEGORY_File) {}
};

// Failed assertions are reported at Error in category General, as "<file>:<line>: ASSERT: <expr>".
inline size_t count_asserts(const std::vector<LoggedLine>& lines)
{
    size_t n = 0;
    for (const LoggedLine& l : lines)
        n += l.level == LOGLEVEL_Error && l.text.find(": ASSERT: ") != std::string::npos;
    return n;
}

// Core context plus a fresh folder below the system temporary folder, removed afterwards.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context_acquire();
        std::string templ = (std::filesystem::temp_directory_path() / "qxfiles-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        context_release();
    }

    std::string at(const std::string& name) const { return m_dir + "/" + name; }

    static void write_raw(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read_raw(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Names in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(m_dir))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string m_dir;
};

}  // namespace qxtest
