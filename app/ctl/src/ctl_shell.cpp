/*
 * Reads lines from a person or a pipe, splits each into words and runs it as a one-shot command on
 * the shared session. The interactive loop reports errors and carries on, saving the history when
 * it leaves, while the script loop stops at the first failure and returns its code. Both skip
 * empty lines and end on "exit" or "quit" in any letter case.
 */
#include "ctl_shell.h"

#include "ctl_commands.h"
#include "ctl_error.h"
#include "ctl_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ctl {

static const char prompt[] = "quillary> ";

// Empty when neither variable is set; run_shell then neither loads nor saves a history.
std::string history_path()
{
    const char* home = std::getenv("HOME");
    if (!home)
        home = std::getenv("USERPROFILE");
    if (!home)
        return std::string();
    return std::string(home) + "/." + tool_name + "_history";
}

// Completes the word the cursor stands in, ignoring text after it. For "get na" with the cursor at
// 6, the last blank is at 3, so "get " is the context, "na" the word, and offsets 4 and 6 go with
// each candidate.
void complete_callback(Session& session, const char* line, size_t cursor, std::vector<Completion>& out)
{
    std::string head(line, std::min(cursor, std::strlen(line)));
    size_t blank = head.find_last_of(" \t");
    size_t start = blank == std::string::npos ? 0 : blank + 1;
    std::vector<std::string> candidates = complete_line(session, head.substr(0, start), head.substr(start));
    for (const std::string& c : candidates)
        out.push_back(Completion{c + " ", start, head.size()});
}

int run_shell(Session& session)
{
    std::unique_ptr<LineInput> input = make_line_input();
    return run_shell(session, *input);
}

// The hook keeps a reference to session, so session must stay alive as long as input can call it.
int run_shell(Session& session, LineInput& input)
{
    std::string path = history_path();
    input.set_history_max_len(1000);
    if (!path.empty())
        input.load_history(path);
    input.set_completion([&session](const char* line, size_t cursor, std::vector<Completion>& out) {
        complete_callback(session, line, cursor, out);
    });
    std::printf("%s %s - talking to %s at %s. Type 'help' for commands.\n", tool_name, tool_version, app_name,
                session.connection.endpoint.c_str());
    std::fflush(stdout);

    // Leaving returns 0 even if earlier commands failed.
    auto leave = [&]() {
        if (!path.empty())
            input.save_history(path);
        return 0;
    };
    while (true) {
        std::string line;
        int result = input.read_line(prompt, line);
        // Ctrl-C drops the line being typed and prompts again; it does not end the shell.
        if (result == READ_Interrupted)
            continue;
        if (result != READ_Line) {
            std::printf("\n");
            std::fflush(stdout);
            return leave();
        }
        std::vector<std::string> words;
        try {
            words = tokenize(line);
        } catch (const CtlError& e) {
            // Standard output is flushed first so the error appears after the output that preceded
            // it.
            std::fflush(stdout);
            std::fprintf(stderr, "error: %s\n", e.what());
            std::fflush(stderr);
            continue;
        }
        if (words.empty())
            continue;
        // Recorded before running, so failed commands can be recalled too; a line with an unclosed
        // quote never gets here.
        input.add_history(line);
        if (iequals(words[0], "exit") || iequals(words[0], "quit"))
            return leave();
        run_one_shot(session, words);
        std::fflush(stdout);
    }
}

int run_script(Session& session)
{
    std::string line;
    int number = 0;
    while (true) {
        int result = read_stdin_line(line);
        if (result == READ_Interrupted) {
            std::fflush(stdout);
            std::fprintf(stderr, "error: interrupted\n");
            return EXIT_Interrupted;
        }
        if (result != READ_Line)
            return 0;
        // Blank and comment lines count as well, so the number in an error matches the input.
        ++number;
        // The '\r' makes an empty line with CR LF ends count as blank. Comments are skipped before
        // tokenize, where an apostrophe in them would be an unclosed quote.
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::vector<std::string> words;
        try {
            words = tokenize(line);
        } catch (const CtlError& e) {
            std::fflush(stdout);
            std::fprintf(stderr, "error: line %d: %s\n", number, e.what());
            return e.code;
        }
        if (words.empty())
            continue;
        if (iequals(words[0], "exit") || iequals(words[0], "quit"))
            return 0;
        int code = run_one_shot(session, words);
        if (code != 0)
            return code;
    }
}

} // namespace ctl
