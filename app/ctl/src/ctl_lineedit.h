// Interactive line editor of the control tool: edits one line of UTF-8 text
// with control-key editing, arrows, word motion, history recall, completion,
// reverse search and bracketed paste. Positions are byte offsets; movement
// and deletion work on editing units (a grapheme cluster or a paste region).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace linenoise {

// Most bytes one line may hold.
constexpr size_t kMaxLine = 1048576;

// Results of a line edit.
enum EditResult : int {
    kLineAccepted = 1,
    kEndOfInput = 2,
    kInterrupted = 3,
    kCannotEdit = 4,
};

// Pasted (or recalled) bytes [start, end) drawn as one placeholder.
struct PasteRegion {
    size_t start;
    size_t end;
};

struct Placeholder {
    size_t start;
    size_t end;
    std::string text;
};

namespace detail {
// A completion candidate: accepting it replaces the bytes [start, end).
struct Completion {
    std::string text;
    size_t start;
    size_t end;
};
}  // namespace detail

// Called with the line (NUL-terminated), the cursor offset and the list to fill.
using CompletionCallback =
    std::function<void(const char* buffer, size_t cursor, std::vector<detail::Completion>& out)>;

struct State {
    bool completion_active = false;
    size_t completion_index = 0;
    int in_fd = 0;
    int out_fd = 1;
    std::string buffer;
    std::string prompt;
    size_t cursor = 0;
    size_t columns = 80;
    size_t rows = 0;       // rows used by the last multi-row drawing
    int cursor_row = 1;    // row of the cursor after the last multi-row drawing
    int history_index = 0;
    bool temporary_entry = false;
    std::vector<PasteRegion> paste_regions;
    bool searching = false;
    std::string search_query;
    int search_index = -1;
    std::string saved_buffer;
    size_t saved_cursor = 0;
    std::string saved_prompt;
};

// Reads a line from standard input: edited on a terminal, plain otherwise.
int get_line(const char* prompt, std::string& line);

// Edits one line on the given descriptors; only result 1 stores into line.
int readline(int in_fd, int out_fd, const char* prompt, std::string& line);

bool edit_start(State& st, int in_fd, int out_fd, const char* prompt);
int edit(State& st, std::string& line);
void edit_stop(State& st);

void set_completion_callback(CompletionCallback callback);

// Editing operations (also used by paste, history and search).
void insert_typed(State& st, const char* bytes, size_t n);
void delete_bytes(State& st, size_t at, size_t n);
void word_left(State& st);
void word_right(State& st);
void delete_prev_word(State& st);
void delete_next_word(State& st);
void transpose(State& st);
bool line_up(State& st);
bool line_down(State& st);

// Reads the continuation bytes of a UTF-8 sequence whose lead byte is given;
// returns the bytes read so far (lead included) when a read fails.
std::string read_utf8_tail(State& st, char lead);

// Drops the temporary history entry of the edit, when there is one.
void remove_temporary_entry(State& st);

}  // namespace linenoise
