// The shell's line input backed by the line editor: lines are edited on a
// terminal, read plainly otherwise; history and completion live in the editor.
#pragma once

#include "ctl_input.h"

#include <memory>

namespace ctl {

struct EditorInput : LineInput {
    int read_line(const std::string& prompt, std::string& line) override;
    bool add_history(const std::string& line) override;
    bool set_history_max_len(size_t count) override;
    bool load_history(const std::string& path) override;
    bool save_history(const std::string& path) override;
    void set_completion(CompletionHook hook) override;

private:
    PlainInput plain_;  // reads when the editor cannot take the terminal
};

std::unique_ptr<LineInput> make_editor_input();

} // namespace ctl
