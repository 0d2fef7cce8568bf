// How the shell reads its lines: a small interface (read a line with a
// prompt, keep a history, offer completions) so that a line editor can take
// the place of the plain prompt without touching the shell. The plain
// reader here prompts only when standard input is a terminal (or
// LINENOISE_ASSUME_TTY is set) and reads whole lines.
#pragma once

#include "ctl_history.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ctl {

// Results of LineInput::read_line.
enum ReadResult : int {
    READ_Line = 1,        // a line was entered
    READ_End = 2,         // end of input
    READ_Interrupted = 3, // Ctrl-C dropped the line
    READ_Unavailable = 4  // the console cannot be used
};

// One completion: text replacing the line's bytes [start, end).
struct Completion {
    std::string text;
    size_t start = 0;
    size_t end = 0;
};

// Called with the line, the cursor's byte offset and the list to fill.
using CompletionHook = std::function<void(const char* line, size_t cursor, std::vector<Completion>& out)>;

// The history list type; the readers themselves share the editor's
// process-wide list.
using History = linenoise::HistoryList;

struct LineInput {
    virtual ~LineInput() = default;
    virtual int read_line(const std::string& prompt, std::string& line) = 0;
    virtual bool add_history(const std::string& line) = 0;
    virtual bool set_history_max_len(size_t count) = 0;
    virtual bool load_history(const std::string& path) = 0;
    virtual bool save_history(const std::string& path) = 0;
    virtual void set_completion(CompletionHook hook) = 0;
};

// Line reading without editing; completion is kept but never asked for.
struct PlainInput : LineInput {
    CompletionHook completion;

    int read_line(const std::string& prompt, std::string& line) override;
    bool add_history(const std::string& line) override { return linenoise::add_history(line); }
    bool set_history_max_len(size_t count) override { return linenoise::set_history_max_len(count); }
    bool load_history(const std::string& path) override { return linenoise::load_history(path.c_str()); }
    bool save_history(const std::string& path) override { return linenoise::save_history(path.c_str()); }
    void set_completion(CompletionHook hook) override { completion = std::move(hook); }
};

// Reads one line of standard input without its line feed: READ_Line,
// READ_End at end of input, READ_Interrupted when a signal cut the read.
int read_stdin_line(std::string& line);

// The reader the shell uses.
std::unique_ptr<LineInput> make_line_input();

} // namespace ctl
