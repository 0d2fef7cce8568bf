// POSIX terminal layer: termios raw mode, restored at exit and on fatal
// termination signals so an interrupted edit leaves the terminal usable.
#include "ctl_terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace linenoise {

namespace {

struct TerminalState {
    bool raw_active = false;
    bool exit_handler = false;
    int exit_fd = 0;
    int raw_output = 1;
    struct termios saved {};
};

TerminalState g_term;

const char kPasteOn[] = "\x1b[?2004h";
const char kPasteOff[] = "\x1b[?2004l";

void restore_at_exit() { disable_raw_mode(g_term.exit_fd); }

// Async-signal-safe: only tcsetattr and write, then the default action.
void restore_on_signal(int sig)
{
    if (g_term.raw_active) {
        (void)!::write(g_term.raw_output, kPasteOff, sizeof kPasteOff - 1);
        tcsetattr(g_term.exit_fd, TCSAFLUSH, &g_term.saved);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_handlers()
{
    std::atexit(restore_at_exit);
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction sa {};
            sa.sa_handler = restore_on_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
    }
}

}  // namespace

bool assume_tty() { return std::getenv("LINENOISE_ASSUME_TTY") != nullptr; }

bool is_console(int fd) { return isatty(fd) == 1; }

void set_raw_output(int fd) { g_term.raw_output = fd; }

bool raw_mode_active() { return g_term.raw_active; }

int enable_raw_mode(int fd)
{
    if (assume_tty()) {
        g_term.raw_active = true;
        return 0;
    }
    if (!is_console(fd)) {
        errno = ENOTTY;
        return -1;
    }
    struct termios saved {};
    if (tcgetattr(fd, &saved) == -1) {
        errno = ENOTTY;
        return -1;
    }
    struct termios raw = saved;
    raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INLCR | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~tcflag_t(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_term.saved = saved;
    g_term.exit_fd = fd;
    if (!g_term.exit_handler) {
        g_term.exit_handler = true;
        install_handlers();
    }
    // TCSADRAIN, not TCSAFLUSH: keys typed ahead while a command ran (or
    // between two lines) must reach the editor, not be discarded.
    if (tcsetattr(fd, TCSADRAIN, &raw) == -1) {
        errno = ENOTTY;
        return -1;
    }
    g_term.raw_active = true;
    write_out(g_term.raw_output, kPasteOn, sizeof kPasteOn - 1);
    return 0;
}

void disable_raw_mode(int fd)
{
    if (assume_tty()) {
        g_term.raw_active = false;
        return;
    }
    if (!g_term.raw_active || !is_console(fd))
        return;
    write_out(g_term.raw_output, kPasteOff, sizeof kPasteOff - 1);
    tcsetattr(fd, TCSADRAIN, &g_term.saved);
    g_term.raw_active = false;
}

int read_key(int fd, char& byte)
{
    for (;;) {
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return int(n);
    }
}

long write_out(int fd, const char* bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += size_t(n);
    }
    return long(length);
}

size_t terminal_columns(int fd)
{
    if (const char* env = std::getenv("LINENOISE_COLS")) {
        int cols = std::atoi(env);
        if (cols > 0)
            return size_t(cols);
    }
    struct winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

void beep()
{
    std::fprintf(stderr, "\x07");
    std::fflush(stderr);
}

// Every terminal here interprets VT sequences; what cannot is an output that
// is no terminal at all (a pipe or a file), which would receive the drawing
// sequences as text. Such a run reads at a plain prompt instead.
bool vt_output_unsupported() { return !assume_tty() && !is_console(1); }

void clear_screen() { write_out(1, "\x1b[H\x1b[2J", 7); }

}  // namespace linenoise
