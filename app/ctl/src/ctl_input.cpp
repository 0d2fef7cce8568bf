#include "ctl_input.h"
#include "ctl_lineedit_input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace ctl {

bool History::add(const std::string& line)
{
    if (max_len == 0)
        return false;
    if (!entries.empty() && entries.back() == line)
        return false;
    if (entries.size() >= max_len)
        entries.erase(entries.begin(), entries.begin() + static_cast<long>(entries.size() - max_len + 1));
    entries.push_back(line);
    return true;
}

bool History::set_max_len(size_t count)
{
    if (count == 0)
        return false;
    if (entries.size() > count)
        entries.erase(entries.begin(), entries.begin() + static_cast<long>(entries.size() - count));
    max_len = count;
    return true;
}

bool History::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        for (char& c : line)
            if (c == '\r')
                c = '\n';
        add(line);
    }
    return true;
}

bool History::save(const std::string& path) const
{
    std::string text;
    for (const std::string& entry : entries) {
        for (char c : entry)
            text += c == '\n' ? '\r' : c;
        text += '\n';
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return static_cast<bool>(out);
}

int read_stdin_line(std::string& line)
{
    line.clear();
    char* buffer = nullptr;
    size_t capacity = 0;
    errno = 0;
    ssize_t n = ::getline(&buffer, &capacity, stdin);
    int err = errno;
    if (n < 0) {
        std::free(buffer);
        bool cut = err == EINTR;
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
