// Shared by the core tests: constant strings to pass by pointer, captures of the log's lines, and
// fixtures holding the core context, the message names and a message writer.
#pragma once

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace qxtest {

// A constant string referring to s (no copy).
inline string_t text(const char* s)
{
    return string_t{s, nullptr, strlen(s), 0, 0, 0, 0, STRINGSTORAGE_ConstReference};
}

// A constant string to pass by pointer.
struct T : string_t {
    explicit T(const char* s) : string_t(text(s)) {}
    explicit T(const std::string& s) : T(s.c_str()) {}
    operator const string_t*() const { return this; }
};

inline std::string str(const string_t* s)
{
    return std::string(s->cstr, size_t(s->length));
}
inline std::string str(const string_t& s)
{
    return str(&s);
}

// The text of every line the log writes while this is its test sink. The sink runs under the log's
// mutex on the writing thread; the lock here lets a test read while other threads still write.
class LogLines {
public:
    void install() { log_set_test_sink(&LogLines::sink, this); }
    static void remove() { log_set_test_sink(nullptr, nullptr); }

    std::string last() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines.empty() ? std::string() : m_lines.back();
    }
    // Lines containing needle.
    int count(const std::string& needle) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int n = 0;
        for (const std::string& l : m_lines)
            n += l.find(needle) != std::string::npos;
        return n;
    }
    bool saw(const std::string& needle) const { return count(needle) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    static void sink(void* user, const logline_t* line)
    {
        auto* self = static_cast<LogLines*>(user);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_lines.emplace_back(line->text, size_t(line->text_length));
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Collects the assertion reports ("<file>:<line>: ASSERT: <expr>") written while it lives.
class AssertLog {
public:
    AssertLog() { m_log.install(); }
    ~AssertLog() { LogLines::remove(); }
    AssertLog(const AssertLog&) = delete;
    AssertLog& operator=(const AssertLog&) = delete;

    int count(const char* expr) const { return m_log.count(std::string("ASSERT: ") + expr); }
    int total() const { return m_log.count("ASSERT: "); }

private:
    LogLines m_log;
};

// Holds the core context from a program's first test to its last, for programs of plain TEST()s:
//   const auto* const g_core = ::testing::AddGlobalTestEnvironment(new qxtest::ContextEnvironment);
class ContextEnvironment : public ::testing::Environment {
public:
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

// Holds the core context for each test.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

// The core context and the log's lines for each test.
class LogContextTest : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        log.install();
    }
    void TearDown() override
    {
        LogLines::remove();
        ContextTest::TearDown();
    }

    LogLines log;
};

// The core context with the message and field names registered afresh, and the log's lines.
class MsgNamesTest : public ContextTest {
protected:
    void SetUp() override
    {
        ContextTest::SetUp();
        msg_names_clear();
        msg_register_names();
        log.install();
    }
    void TearDown() override
    {
        LogLines::remove();
        msg_names_clear();
        ContextTest::TearDown();
    }

    LogLines log;
};

// Adds a message writer, unlocked and freed after the test.
class MsgWriterTest : public MsgNamesTest {
protected:
    void SetUp() override
    {
        MsgNamesTest::SetUp();
        msgwriter_init(w);
    }
    void TearDown() override
    {
        if (w.is_locked)
            msgwriter_unlock(w);
        msgwriter_free(w);
        MsgNamesTest::TearDown();
    }

    msgwriter_t w;
};

}  // namespace qxtest
