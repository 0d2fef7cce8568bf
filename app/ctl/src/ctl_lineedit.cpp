// The line editor's edit loop, key map and editing operations.
#include "ctl_lineedit.h"

#include "ctl_history.h"
#include "ctl_paste.h"
#include "ctl_render.h"
#include "ctl_terminal.h"
#include "ctl_unicode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <poll.h>

namespace linenoise {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\n'; }

// How many continuation bytes a UTF-8 lead byte announces (0 for none).
size_t tail_length(unsigned char lead)
{
    // Each mask keeps one bit more than the marker: 0xE2 & 0xE0 is 0xE0 and fails here, then 0xE2
    // & 0xF0 is 0xE0 and gives 2. ASCII and continuation bytes reach the final 0.
    if ((lead & 0xE0) == 0xC0)
        return 1;
    if ((lead & 0xF0) == 0xE0)
        return 2;
    if ((lead & 0xF8) == 0xF0)
        return 3;
    return 0;
}

void move_to(State& st, size_t to)
{
    if (st.cursor != to) {
        st.cursor = to;
        refresh(st);
    }
}

void move_back_unit(State& st)
{
    if (st.cursor > 0) {
        st.cursor -= prev_unit_length(st, st.cursor);
        refresh(st);
    }
}

void move_forward_unit(State& st)
{
    if (st.cursor < st.buffer.size()) {
        st.cursor += next_unit_length(st, st.cursor);
        refresh(st);
    }
}

void delete_unit_after(State& st)
{
    if (st.cursor < st.buffer.size()) {
        delete_bytes(st, st.cursor, next_unit_length(st, st.cursor));
        refresh(st);
    }
}

void backspace(State& st)
{
    if (st.cursor > 0 && !st.buffer.empty()) {
        size_t n = prev_unit_length(st, st.cursor);
        // The cursor moves first because delete_bytes() leaves it alone and needs the start of the
        // unit.
        st.cursor -= n;
        delete_bytes(st, st.cursor, n);
        refresh(st);
    }
}

// Skips separators, then the word before them: in "ls  foo " the offset goes from 8 to 7 and then
// to 4. Stepping by units keeps it out of the middle of a cluster or paste region.
size_t word_left_offset(const State& st)
{
    size_t at = st.cursor;
    while (at > 0 && is_separator(st.buffer[at - 1]))
        at -= prev_unit_length(st, at);
    while (at > 0 && !is_separator(st.buffer[at - 1]))
        at -= prev_unit_length(st, at);
    return at;
}

// Mirror of word_left_offset(): separators first, then the word, so the result is the end of a
// word and not the start of the next.
size_t word_right_offset(const State& st)
{
    size_t at = st.cursor, size = st.buffer.size();
    while (at < size && is_separator(st.buffer[at]))
        at += next_unit_length(st, at);
    while (at < size && !is_separator(st.buffer[at]))
        at += next_unit_length(st, at);
    return at;
}

// Arrows move inside a multi-line text first; history is stepped only when there is no line to go
// to in that direction.
void history_or_line(State& st, bool up)
{
    if (up ? !line_up(st) : !line_down(st))
        history_step(st, up);
}

// Runs the action of the escape sequence whose ESC byte has just been read.
void handle_escape_body(State& st, char c);

void handle_escape(State& st)
{
    char c;
    if (read_key(st.in_fd, c) == 1)
        handle_escape_body(st, c);
}

// The action of ESC followed by c.
void handle_escape_body(State& st, char c)
{
    switch (c) {
    // Alt+Enter adds a line break where plain Enter would accept the line.
    case '\r': insert_typed(st, "\n", 1); return;
    case 'b': case 'B': word_left(st); return;
    case 'f': case 'F': word_right(st); return;
    case 'd': case 'D': delete_next_word(st); return;
    case 127: case 8: delete_prev_word(st); return;
    case 'O':
        if (read_key(st.in_fd, c) != 1)
            return;
        if (c == 'F')
            move_to(st, st.buffer.size());
        else if (c == 'H')
            move_to(st, 0);
        return;
    case '[':
        break;
    default:
        // An unassigned Alt key swallows the next byte as well.
        read_key(st.in_fd, c);
        return;
    }
    if (read_key(st.in_fd, c) != 1)
        return;
    std::string params;
    // Collects the parameters and leaves the final byte in c. ESC [ 1 ; 5 C gives "1;5" and 'C',
    // which moves by a word; ESC [ C has no parameters and moves by one unit.
    if (c >= '0' && c <= '9') {
        params += c;
        for (;;) {
            if (read_key(st.in_fd, c) != 1)
                return;
            if ((c >= '0' && c <= '9') || c == ';') {
                params += c;
                if (params.size() == 8)
                    return;  // too long: what follows is read as keys
                continue;
            }
            break;
        }
    }
    bool modified = !params.empty();
    switch (c) {
    case 'A': history_or_line(st, true); return;
    case 'B': history_or_line(st, false); return;
    case 'C': modified ? word_right(st) : move_forward_unit(st); return;
    case 'D': modified ? word_left(st) : move_back_unit(st); return;
    case 'F': move_to(st, st.buffer.size()); return;
    case 'H': move_to(st, 0); return;
    case '~':
        // 3 is the Delete key, and 200 opens a bracketed paste, whose content read_paste() takes
        // over.
        if (params == "3")
            delete_unit_after(st);
        else if (params == "200")
            read_paste(st);
        else if (params == "1" || params == "7")
            move_to(st, 0);  // Home as Linux consoles and rxvt send it
        else if (params == "4" || params == "8")
            move_to(st, st.buffer.size());
        return;
    default:
        return;
    }
}

// True when another byte is already waiting: the rest of an escape sequence.
bool input_pending(int fd)
{
    // Waits up to 30 ms, so bytes of the same key that arrive slightly late still count.
    struct pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, 30) == 1 && (p.revents & POLLIN);
}

}  // namespace

// Relies on the temporary entry being the last one. Clearing the flag makes a second call do
// nothing, which matters because both process_key() and edit_stop() call this.
void remove_temporary_entry(State& st)
{
    if (st.temporary_entry) {
        if (!history().empty())
            history().pop_back();
        st.temporary_entry = false;
    }
}

std::string read_utf8_tail(State& st, char lead)
{
    std::string out(1, lead);
    size_t n = tail_length(static_cast<unsigned char>(lead));
    for (size_t i = 0; i < n; ++i) {
        char c;
        if (read_key(st.in_fd, c) != 1)
            break;
        out += c;
    }
    return out;
}

// The regions are adjusted before the erase, while their offsets still match the text. The cursor
// is left to the caller.
void delete_bytes(State& st, size_t at, size_t n)
{
    drop_paste_regions(st, at, n);
    st.buffer.erase(at, n);
}

void insert_typed(State& st, const char* bytes, size_t n)
{
    if (st.cursor == st.buffer.size()) {
        bool breaks = std::memchr(bytes, '\n', n) || std::memchr(bytes, '\r', n);
        if (!insert_text(st, bytes, n))
            return;
        // Text added at the end of a line that still fits on one row is simply echoed, which saves
        // a redraw. The widths include the new bytes, and the strict comparison keeps the last
        // column free: with 80 columns and a prompt of 5, the text may be 74 wide.
        if (!breaks && st.paste_regions.empty() &&
            string_width(st.buffer.data(), st.buffer.size()) +
                    string_width(st.prompt.data(), st.prompt.size()) <
                st.columns)
            write_out(st.out_fd, bytes, n);
        else
            refresh(st);
        return;
    }
    if (insert_text(st, bytes, n))
        refresh(st);
}

void word_left(State& st)
{
    if (st.cursor == 0)
        return;
    st.cursor = word_left_offset(st);
    refresh(st);
}

void word_right(State& st)
{
    if (st.cursor == st.buffer.size())
        return;
    st.cursor = word_right_offset(st);
    refresh(st);
}

void delete_prev_word(State& st)
{
    size_t old = st.cursor;
    st.cursor = word_left_offset(st);
    // At the start of the line the range is empty and nothing is removed.
    delete_bytes(st, st.cursor, old - st.cursor);
    refresh(st);
}

void delete_next_word(State& st)
{
    size_t to = word_right_offset(st);
    if (to > st.cursor) {
        delete_bytes(st, st.cursor, to - st.cursor);
        refresh(st);
    }
}

// Swaps the units on both sides of the cursor and steps past them: "abcd" with the cursor at 2
// becomes "acbd" with the cursor at 3. Does nothing at either end of the line.
void transpose(State& st)
{
    if (st.cursor == 0 || st.cursor >= st.buffer.size())
        return;
    size_t p = prev_unit_length(st, st.cursor);
    size_t n = next_unit_length(st, st.cursor);
    // Moving bytes into or out of a region would leave its offsets wrong, so such a swap is
    // refused.
    if (overlaps_paste_region(st, st.cursor - p, p + n)) {
        beep();
        return;
    }
    std::string after = st.buffer.substr(st.cursor, n);
    st.buffer.erase(st.cursor, n);
    st.buffer.insert(st.cursor - p, after);
    st.cursor += n;
    refresh(st);
}

// Moves to the same display column one line up: in "abc\ndef" offset 6 is column 2, which gives
// offset 2. False means there was no move, and history_or_line() then recalls an entry.
bool line_up(State& st)
{
    // The test for 0 also keeps cursor - 1 below from wrapping around.
    if (!st.paste_regions.empty() || st.cursor == 0)
        return false;
    size_t nl = st.buffer.rfind('\n', st.cursor - 1);
    if (nl == std::string::npos)
        return false;
    const char* b = st.buffer.data();
    size_t column = string_width(b + nl + 1, st.cursor - nl - 1);
    size_t prev_start = 0;
    // A line feed at offset 0 means the line above is empty and starts at 0; nl - 1 would wrap.
    if (nl > 0) {
        size_t before = st.buffer.rfind('\n', nl - 1);
        prev_start = before == std::string::npos ? 0 : before + 1;
    }
    st.cursor = column_to_offset(b, prev_start, nl, column);
    refresh(st);
    return true;
}

// Counterpart of line_up(), with the same use of the result. On the last line no line feed follows
// the cursor, so it returns false.
bool line_down(State& st)
{
    if (!st.paste_regions.empty() || st.cursor >= st.buffer.size())
        return false;
    size_t nl = st.buffer.find('\n', st.cursor);
    if (nl == std::string::npos)
        return false;
    const char* b = st.buffer.data();
    size_t line_start = st.cursor == 0 ? std::string::npos : st.buffer.rfind('\n', st.cursor - 1);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    size_t column = string_width(b + line_start, st.cursor - line_start);
    // The last line has no line feed of its own and ends with the buffer.
    size_t next_end = st.buffer.find('\n', nl + 1);
    if (next_end == std::string::npos)
        next_end = st.buffer.size();
    st.cursor = column_to_offset(b, nl + 1, next_end, column);
    refresh(st);
    return true;
}

// Resets the State for a new line, enters raw mode and writes the prompt. A descriptor of -1
// stands for standard input or output. It can fail after raw mode is on and the temporary entry is
// added, so the caller has to undo both.
bool edit_start(State& st, int in_fd, int out_fd, const char* prompt)
{
    st.completion_active = false;
    st.buffer.clear();
    st.in_fd = in_fd == -1 ? 0 : in_fd;
    st.out_fd = out_fd == -1 ? 1 : out_fd;
    st.prompt = prompt ? prompt : "";
    st.cursor = 0;
    st.paste_regions.clear();
    set_raw_output(st.out_fd);
    if (enable_raw_mode(st.in_fd) == -1)
        return false;
    st.columns = terminal_columns(st.out_fd);
    st.rows = 0;
    st.cursor_row = 1;
    st.history_index = 0;
    std::vector<std::string>& h = history();
    // The temporary entry may take the list one past its maximum: dropping
    // the oldest entry for it would lose that entry for good whenever the
    // line is not stored (Ctrl-C, a blank line).
    if (history_max_len() != 0 && (h.empty() || !h.back().empty()))
        h.emplace_back();
    // An empty newest entry already in the list is used as the temporary one instead of adding
    // another.
    st.temporary_entry = !h.empty();
    return write_out(st.out_fd, st.prompt.data(), st.prompt.size()) != -1;
}

static int process_key(State& st, char c, std::string& line);

// Handles one key press. 0 means that editing goes on, which includes a read that found no data
// yet; other values are an EditResult.
int edit(State& st, std::string& line)
{
    char c;
    int got = read_key(st.in_fd, c);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : kCannotEdit;
    if (got == 0)
        return kEndOfInput;
    return process_key(st, c, line);
}

// A key goes to the search first, then to completion, then to the key map. A key that ends the
// search or accepts a candidate falls through and acts on the resulting line.
static int process_key(State& st, char c, std::string& line)
{
    if (st.searching && search_key(st, c))
        return 0;
    // While candidates are cycled every key goes to completion. Without a callback Tab reaches the
    // default case and is inserted like text.
    if ((st.completion_active || c == '\t') && has_completion_callback()) {
        // Noted beforehand, because handle_completion() clears completion_active.
        bool was_esc = c == 27 && st.completion_active;
        int next = handle_completion(st, static_cast<unsigned char>(c));
        if (next == 0) {
            // ESC ended the cycling. When the rest of a key's sequence is
            // already waiting (an arrow key), run that key on the line as
            // typed; any other waiting byte is an ordinary key.
            if (was_esc && input_pending(st.in_fd) && read_key(st.in_fd, c) == 1) {
                if (c == '[' || c == 'O') {
                    handle_escape_body(st, c);
                    return 0;
                }
                return process_key(st, c, line);
            }
            return 0;
        }
        c = char(next);
    }
    auto key = static_cast<unsigned char>(c);
    switch (key) {
    case 1: move_to(st, 0); break;
    case 2: move_back_unit(st); break;
    case 3: remove_temporary_entry(st); return kInterrupted;
    case 4:
        // Ctrl-D ends the input only on an empty line; otherwise it deletes like the Delete key.
        if (st.buffer.empty()) {
            remove_temporary_entry(st);
            return kEndOfInput;
        }
        delete_unit_after(st);
        break;
    case 5: move_to(st, st.buffer.size()); break;
    case 6: move_forward_unit(st); break;
    case 8: case 127: backspace(st); break;
    // A line feed byte breaks the line, whereas carriage return (13) accepts it.
    case 10: insert_typed(st, "\n", 1); break;
    case 11:
        delete_bytes(st, st.cursor, st.buffer.size() - st.cursor);
        refresh(st);
        break;
    case 12:
        clear_screen();
        refresh(st);
        break;
    case 13:
        // Taken off before the result is returned, so a caller that stores the line has it
        // compared with the real newest entry.
        remove_temporary_entry(st);
        line = st.buffer;
        return kLineAccepted;
    case 14: history_step(st, false); break;
    case 16: history_step(st, true); break;
    case 18: start_search(st); break;
    case 20: transpose(st); break;
    case 21:
        st.buffer.clear();
        st.cursor = 0;
        st.paste_regions.clear();
        refresh(st);
        break;
    case 23: delete_prev_word(st); break;
    case 27: handle_escape(st); break;
    default:
        if (tail_length(key) > 0) {
            // The whole character is read first, so that it is inserted and drawn in one piece.
            std::string seq = read_utf8_tail(st, c);
            insert_typed(st, seq.data(), seq.size());
        } else {
            insert_typed(st, &c, 1);
        }
        break;
    }
    return 0;
}

// Leaves raw mode before the line feed that moves the output off the edited line.
void edit_stop(State& st)
{
    remove_temporary_entry(st);
    if (is_console(st.in_fd) || assume_tty()) {
        disable_raw_mode(st.in_fd);
        write_out(st.out_fd, "\n", 1);
    }
}

int readline(int in_fd, int out_fd, const char* prompt, std::string& line)
{
    State st;
    if (!edit_start(st, in_fd, out_fd, prompt)) {
        // A start that failed after raw mode was entered must leave it again.
        if (raw_mode_active())
            disable_raw_mode(st.in_fd);
        remove_temporary_entry(st);
        return kCannotEdit;
    }
    int result = 0;
    std::string accepted;
    // The accepted text goes to a separate string, so the caller's line stays untouched on any
    // other result.
    while (result == 0)
        result = edit(st, accepted);
    edit_stop(st);
    if (result == kLineAccepted)
        line = std::move(accepted);
    return result;
}

int get_line(const char* prompt, std::string& line)
{
    line.clear();
    // Input from a pipe or file is read without a prompt, and its carriage returns are kept.
    if (!is_console(0) && !assume_tty())
        return std::getline(std::cin, line) ? kLineAccepted : kEndOfInput;
    // A console that cannot take the editor's drawing still gets the prompt and plain line
    // reading.
    if (vt_output_unsupported()) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
        if (!std::getline(std::cin, line))
            return kEndOfInput;
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        return kLineAccepted;
    }
    return readline(0, 1, prompt, line);
}

}  // namespace linenoise
