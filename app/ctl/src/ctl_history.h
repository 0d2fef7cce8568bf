// The process-wide history list with its file, and what the editor does with
// it: Up/Down recall, Tab completion and reverse incremental search.
#pragma once

#include "ctl_lineedit.h"

namespace linenoise {

// A history list: oldest first, newest last, at most max_len entries; a line
// equal to the newest entry is not added again.
struct HistoryList {
    std::vector<std::string> entries;
    size_t max_len = 100;

    bool add(const std::string& line);
    bool set_max_len(size_t count);
    // File: one entry per line ended by LF, a LF inside an entry stored as CR;
    // CRLF line ends are read as LF.
    bool load(const std::string& path);
    bool save(const std::string& path) const;
};

// The process-wide list, shared by the editor and the plain reader.
bool add_history(const std::string& line);
bool set_history_max_len(size_t length);
bool load_history(const char* path);
bool save_history(const char* path);

// The list itself (oldest first) and its maximum, for the editor and tests.
std::vector<std::string>& history();
size_t history_max_len();
void clear_history();

void history_step(State& st, bool older);

// Returns the key the edit loop continues with, 0 when the key is consumed.
int handle_completion(State& st, int key);
bool has_completion_callback();

void start_search(State& st);
bool search_key(State& st, char key);
void search_history(State& st, int from);
void refresh_search_prompt(State& st);
void end_search(State& st, bool restore);

}  // namespace linenoise
