/*
 * Reads whole lines from standard input and turns the outcome into a ReadResult, with a prompt for
 * consoles, while make_line_input() gives the shell the editing reader.
 */
#include "ctl_input.h"
#include "ctl_lineedit_input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace ctl {

int read_stdin_line(std::string& line)
{
    line.clear();
    char* buffer = nullptr;
    size_t capacity = 0;
    errno = 0;
    ssize_t n = ::getline(&buffer, &capacity, stdin);
    // Saved before free() and clearerr() run, so that the test for EINTR sees the error of the
    // read.
    int err = errno;
    if (n < 0) {
        std::free(buffer);
        bool cut = err == EINTR;
        // Clears the sticky end-of-file and error flags so that a later call can read again.
        clearerr(stdin);
        return cut ? READ_Interrupted : READ_End;
    }
    line.assign(buffer, static_cast<size_t>(n));
    std::free(buffer);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return READ_Line;
}

int PlainInput::read_line(const std::string& prompt, std::string& line)
{
    bool console = isatty(0) || std::getenv("LINENOISE_ASSUME_TTY") != nullptr;
    if (console) {
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
    }
    int result = read_stdin_line(line);
    if (result == READ_Interrupted) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    if (console)
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
    return result;
}

std::unique_ptr<LineInput> make_line_input()
{
    return make_editor_input();
}

} // namespace ctl
