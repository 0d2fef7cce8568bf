/*
 * Puts the line editor behind the shell's LineInput interface: reads go to the editor on a capable
 * console and to the plain reader otherwise, and history calls go to the shared process-wide list.
 */
#include "ctl_lineedit_input.h"

#include "ctl_history.h"
#include "ctl_lineedit.h"
#include "ctl_terminal.h"

namespace ctl {

int EditorInput::read_line(const std::string& prompt, std::string& line)
{
    line.clear();
    bool console = linenoise::is_console(0) || linenoise::assume_tty();
    if (!console || linenoise::vt_output_unsupported())
        return plain_.read_line(prompt, line);
    // The result needs no conversion, as EditResult and ReadResult use the same values 1 to 4.
    return linenoise::readline(0, 1, prompt.c_str(), line);
}

bool EditorInput::add_history(const std::string& line) { return linenoise::add_history(line); }

bool EditorInput::set_history_max_len(size_t count) { return linenoise::set_history_max_len(count); }

bool EditorInput::load_history(const std::string& path) { return linenoise::load_history(path.c_str()); }

bool EditorInput::save_history(const std::string& path) { return linenoise::save_history(path.c_str()); }

void EditorInput::set_completion(CompletionHook hook)
{
    // Wrapping an empty hook would make has_completion_callback() true and the call on Tab throw.
    if (!hook) {
        linenoise::set_completion_callback(nullptr);
        return;
    }
    linenoise::set_completion_callback(
        [hook = std::move(hook)](const char* buffer, size_t cursor, std::vector<linenoise::detail::Completion>& out) {
            // The two Completion types have the same fields but are distinct, so the candidates
            // are carried over one by one.
            std::vector<Completion> found;
            hook(buffer, cursor, found);
            for (Completion& c : found)
                out.push_back({std::move(c.text), c.start, c.end});
        });
}

std::unique_ptr<LineInput> make_editor_input() { return std::make_unique<EditorInput>(); }

} // namespace ctl
