// Terminal layer of the line editor: raw mode through termios, byte-wise key
// reads, whole writes, the width and the bell. Everything above it sees only
// bytes and descriptors.
#pragma once

#include <cstddef>

namespace linenoise {

// LINENOISE_ASSUME_TTY set (to any value): treat the descriptors as a terminal
// without touching any terminal mode.
bool assume_tty();

bool is_console(int fd);

// The output descriptor of the edit in progress; the bracketed-paste switch
// sequences are written there.
void set_raw_output(int fd);

// 0 on success; -1 with errno ENOTTY when fd is no terminal or refuses raw mode.
int enable_raw_mode(int fd);
void disable_raw_mode(int fd);
bool raw_mode_active();

// 1 when a byte was stored, 0 at end of input, -1 on error (errno set).
int read_key(int fd, char& byte);

// The length on success (0 for an empty write), -1 on failure.
long write_out(int fd, const char* bytes, size_t length);

size_t terminal_columns(int fd);

void beep();

// True when standard output cannot take the editor's drawing: it is no
// terminal (and LINENOISE_ASSUME_TTY is unset).
bool vt_output_unsupported();

void clear_screen();

}  // namespace linenoise
