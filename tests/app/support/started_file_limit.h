// A test process that started with a low soft open files limit and raised it the way the program does,
// so that the limit a started program reports tells the starting limit from the raised one. The limit
// found before is put back at the end.
#pragma once

#include "app/logic.h"

#include <string>

#include <sys/resource.h>

// A shell command that prints how a program started: its soft open files limit, then "free" when
// neither SIGINT nor SIGTERM is blocked, else "held".
constexpr char k_report_start[] =
    "{ printf '%s ' \"$(ulimit -Sn)\"; m=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status); "
    "[ $((0x$m & 0x4002)) -eq 0 ] && echo free || echo held; }";

class StartedFileLimit {
public:
    // Below the hard limit of any usual system, and far from both 1,024 and the raised limit.
    static constexpr rlim_t k_starting = 700;

    StartedFileLimit()
    {
        if (getrlimit(RLIMIT_NOFILE, &m_original) != 0)
            return;
        if (m_original.rlim_max != RLIM_INFINITY && m_original.rlim_max <= k_starting)
            return;
        rlimit lowered = m_original;
        lowered.rlim_cur = k_starting;
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        m_set = true;
        m_raised = logic_raise_file_limit();
    }
    ~StartedFileLimit()
    {
        if (m_set)
            setrlimit(RLIMIT_NOFILE, &m_original);
    }
    StartedFileLimit(const StartedFileLimit&) = delete;
    StartedFileLimit& operator=(const StartedFileLimit&) = delete;

    // False when the hard limit leaves no room to raise the soft one: the test has nothing to tell.
    bool usable() const { return m_set && m_raised > k_starting; }
    static std::string starting() { return std::to_string(k_starting); }
    std::string raised() const { return std::to_string(m_raised); }

private:
    rlimit m_original{};
    bool m_set = false;
    uint64_t m_raised = 0;
};
