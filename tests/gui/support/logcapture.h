// Captures the log lines written while it lives, for tests that check what was logged.
#pragma once

#include "qx/core/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace qxtest {

class LogLines {
public:
    LogLines() { log_set_test_sink(&LogLines::sink, this); }
    ~LogLines() { log_set_test_sink(nullptr, nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Lines whose text contains the fragment.
    int count(const std::string& fragment)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const std::string& t : m_lines)
            n += t.find(fragment) != std::string::npos;
        return n;
    }

private:
    static void sink(void* user, const logline_t* l)
    {
        LogLines* self = static_cast<LogLines*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(l->text, l->text_length);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace qxtest
