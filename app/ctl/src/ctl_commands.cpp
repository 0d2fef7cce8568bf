/*
 * Turns the words of a command line into a call of one table row's handler, and serves help and
 * completion from the same table. run_one_shot clears the interrupt flag and calls run_command,
 * which has match_command pick the row and split off the arguments, checks their count and calls
 * the handler with the Session. Failures travel up as CtlError, which run_one_shot turns into a
 * message and an exit status. Completion walks the table on a path of its own and may ask the app
 * for option names through the session's connection.
 */
#include "ctl_commands.h"

#include "ctl_error.h"
#include "ctl_text.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace ctl {

std::vector<std::string> init_event_names()
{
    return {"CameraUpdated", "LiveviewUpdated", "NodeUpdated", "OptionsUpdated", "PhotoUpdated", "RelayCustomText"};
}

// Used as completion candidates. cmd_send does not check its msg_id against this list, so a
// request missing here can still be sent by typing it out.
std::vector<std::string> init_request_names()
{
    return {"Autofocus", "CancelLatch", "CancelTrigger", "CheckClocks", "Connect", "Delete", "DetectCameras",
            "Disconnect", "Download", "EnableLiveview", "EnableLiveviewDOF", "EnableLiveviewZoom", "EnableVideo",
            "EngageLatch", "EngageTrigger", "Format", "GetCamera", "Identify", "IncrementProperty", "LiveviewFPS",
            "LiveviewFocus", "LiveviewPosition", "PowerZoomDirection", "PowerZoomPosition", "PowerZoomStop",
            "ReleaseLatch", "ReleaseTrigger", "RenameCamera", "RenameNode", "RenamePhoto", "Reshoot",
            "SetActiveCamera", "SetBatchNum", "SetCameraGroup", "SetCameraTriggerIndex", "SetConfig", "SetOptions",
            "SetProperty", "SetSequenceNum", "SetShutterButton", "Shoot", "Shutdown", "SyncBatchNum", "SyncClocks",
            "Synchronise", "Transfer"};
}

// Filled at program start, before the entry runs.
const std::vector<std::string> event_names = init_event_names();
const std::vector<std::string> request_names = init_request_names();

// Built on the first call and constant from then on, so the rows that match_command returns by
// reference stay valid. Names must be lower-case with single words as parts, because typed words
// are lower-cased before they are compared. The row order is the order help prints.
const std::vector<Command>& commands()
{
    static const std::vector<Command> table = {
        {"status", "", "Show the app's version, uptime and counts", cmd_status, 0, 0, nullptr, ""},
        {"options list", "", "Show all options", cmd_options_list, 0, 0, nullptr, ""},
        {"options get", "<name>", "Show one option", cmd_options_get, 1, 1, complete_option_names, ""},
        {"options set", "<name> <value>", "Change an option", cmd_options_set, 2, 2, complete_option_names,
         "Option names are case-insensitive. The value is converted to the option's\n"
         "type: true/false options also accept yes/no, on/off and 1/0."},
        {"download-dir", "[<path>]", "Show or change the photo download folder", cmd_download_dir, 0, 1, nullptr,
         "A relative path is resolved against the current folder when the app is on\nthis computer."},
        {"config set", "<key> <value>", "Change an internal config value", cmd_config_set, 2, 2, nullptr, ""},
        {"cameras list", "", "List cameras", cmd_cameras_list, 0, 0, nullptr, ""},
        {"cameras detect", "", "Ask the app to look for connected cameras", cmd_cameras_detect, 0, 0, nullptr, ""},
        {"shutdown", "", "Quit the app", cmd_shutdown, 0, 0, nullptr, ""},
        {"send", "<msg_id> [<json> | KEY=VALUE...]", "Send any External API request", cmd_send, 1, -1,
         complete_request_names,
         "Fields are given as one JSON object, or as KEY=VALUE pairs where VALUE is\n"
         "read as JSON when it can be (true, 42, \"text\") and as text otherwise.\n"
         "The requests and their fields are listed in external_api.rst, installed\n"
         "with the app.\n"
         "Example: send SetSequenceNum PhotoSequenceNum=10"},
        {"watch", "[<event>...]", "Print events from the app until Ctrl-C", cmd_watch, 0, -1, complete_event_names,
         "Events: CameraUpdated, LiveviewUpdated, NodeUpdated, OptionsUpdated,\n"
         "PhotoUpdated, RelayCustomText. A unique prefix is enough. LiveviewUpdated\n"
         "is only shown when asked for by name."},
        {"help", "[<command>]", "Show help", cmd_help, 0, -1, complete_command_names, ""},
    };
    return table;
}

std::string usage_line(const Command& row)
{
    std::string line = row.name;
    if (row.synopsis[0] != '\0') {
        line += ' ';
        line += row.synopsis;
    }
    return line;
}

// Lets a bare group word stand for its list command. The result has to be the full name of a table
// row, since match_command looks it up there again; null means the word has no default.
const char* default_subcommand(const std::string& word)
{
    std::string w = to_lower(word);
    if (w == "options")
        return "options list";
    if (w == "cameras")
        return "cameras list";
    return nullptr;
}

// The row whose name words lead the given lower-cased words, the longest
// name winning; null when none does.
static const Command* longest_match(const std::vector<std::string>& lowered, size_t& taken)
{
    const Command* best = nullptr;
    taken = 0;
    for (const Command& row : commands()) {
        std::vector<std::string> name = split_words(row.name);
        // The size test must come first: std::equal reads as many words as the name has. For
        // "options get x" the name "options get" passes with its two words, while "options" alone
        // is too short for it.
        if (lowered.size() < name.size() || !std::equal(name.begin(), name.end(), lowered.begin()))
            continue;
        if (!best || name.size() > taken) {
            best = &row;
            taken = name.size();
        }
    }
    return best;
}

// Picks the row and leaves the remaining words in args. Tries a full name first, then the default
// of a lone group word, and otherwise throws a usage error, so a returned row is a real match. An
// empty words list ends as an unknown command.
const Command& match_command(const std::vector<std::string>& words, Args& args)
{
    std::vector<std::string> lowered;
    for (const std::string& w : words)
        lowered.push_back(to_lower(w));
    size_t taken = 0;
    const Command* row = longest_match(lowered, taken);
    if (row) {
        // Taken from words and not from lowered, so arguments keep their case: "SEND Shoot" finds
        // the row "send" and passes on "Shoot".
        args.assign(words.begin() + static_cast<long>(taken), words.end());
        return *row;
    }
    // The default applies to a single word only. "options" becomes "options list", but "options
    // foo" falls through to the usage text below.
    if (words.size() == 1) {
        if (const char* name = default_subcommand(words[0])) {
            row = longest_match(split_words(name), taken);
            if (row) {
                args.clear();
                return *row;
            }
        }
    }
    // When the first word is known but the rest is not, the rows sharing that word are listed:
    // "config" alone reports the usage of "config set".
    std::string usage;
    for (const Command& r : commands()) {
        std::vector<std::string> name = split_words(r.name);
        if (!lowered.empty() && name[0] == lowered[0])
            usage += "\n  " + usage_line(r);
    }
    if (!usage.empty())
        throw CtlError("usage:" + usage, EXIT_Usage);
    throw CtlError(format_string("unknown command '%s' (try 'help')", words.empty() ? "" : words[0].c_str()),
                   EXIT_Usage);
}

int run_command(Session& session, const std::vector<std::string>& words)
{
    Args args;
    const Command& row = match_command(words, args);
    int n = static_cast<int>(args.size());
    // Handlers index args without checking, so the count has to be right before the call. "options
    // set x" has one argument where two are needed and stops here; a negative max_args leaves the
    // upper end open.
    if (n < row.min_args || (row.max_args >= 0 && n > row.max_args))
        throw CtlError("usage: " + usage_line(row), EXIT_Usage);
    return row.handler(session, args);
}

int run_one_shot(Session& session, const std::vector<std::string>& words)
{
    // wait_socket throws as long as this flag is set and does not reset it, so an earlier Ctrl-C
    // would otherwise end this command at its first wait.
    interrupted.exchange(false);
    try {
        return run_command(session, words);
    } catch (const CtlError& e) {
        // Output printed before the failure is flushed first, so that it comes ahead of the error
        // when both streams go to one terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", e.what());
        std::fflush(stderr);
        return e.code;
    }
}

int cmd_help(Session&, const Args& args)
{
    const auto& table = commands();
    if (args.empty()) {
        size_t width = 0;
        for (const Command& row : table)
            width = std::max(width, usage_line(row).size());
        std::printf("Commands:\n");
        for (const Command& row : table)
            std::printf("  %-*s  %s\n", static_cast<int>(width), usage_line(row).c_str(), row.summary);
        std::printf("\nRun 'help <command>' for details. In the shell, 'exit' or Ctrl-D quits.\n"
                    "Run '%s --help' for the global options.\n",
                    tool_name);
        return 0;
    }
    // A topic matches a whole name or its leading whole words. "options" shows the list, get and
    // set rows; "options g" shows none, because the blank added after the topic rules out part of
    // a word.
    std::string topic = to_lower(join(args, " "));
    bool shown = false;
    for (const Command& row : table) {
        std::string name = row.name;
        if (name != topic && !istarts_with(name, topic + " "))
            continue;
        shown = true;
        std::printf("%s\n    %s\n", usage_line(row).c_str(), row.summary);
        if (row.details[0] != '\0') {
            std::printf("\n");
            std::string details = row.details;
            size_t start = 0;
            while (true) {
                size_t nl = details.find('\n', start);
                // On the last line nl is npos, and substr cuts the huge length down to what is
                // left. With "ab\ncd" the first turn prints "ab" and moves start to 3, the second
                // prints "cd" and leaves the loop.
                std::printf("    %s\n", details.substr(start, nl - start).c_str());
                if (nl == std::string::npos)
                    break;
                start = nl + 1;
            }
        }
    }
    if (!shown)
        throw CtlError(format_string("unknown command '%s'", visible_text(topic).c_str()), EXIT_Usage);
    return 0;
}

// Offers candidates for word, given the text before it. If the words before it are a complete
// command name, the row's completer supplies them, so just the first argument is completed; if
// they only begin a name, its next word is offered. Several rows can offer the same word, and the
// set keeps it once.
std::vector<std::string> complete_line(Session& session, const std::string& before, const std::string& word)
{
    std::vector<std::string> typed;
    try {
        typed = tokenize(before);
    } catch (const CtlError&) {
        // Text that cannot be split into words gives no candidates, rather than an error while the
        // line is still being edited.
        return {};
    }
    for (std::string& w : typed)
        w = to_lower(w);
    std::set<std::string> found;
    for (const Command& row : commands()) {
        std::vector<std::string> name = split_words(row.name);
        if (typed.size() == name.size() && std::equal(name.begin(), name.end(), typed.begin())) {
            if (row.completer) {
                // A completer may talk to the app. If that fails, its candidates are dropped and
                // the other rows are still used.
                try {
                    for (const std::string& c : row.completer(session))
                        found.insert(c);
                } catch (const CtlError&) {
                }
            }
        } else if (typed.size() < name.size() && std::equal(typed.begin(), typed.end(), name.begin())) {
            found.insert(name[typed.size()]);
        }
    }
    if (typed.empty()) {
        found.insert("exit");
        found.insert("quit");
    }
    std::vector<std::string> out;
    for (const std::string& c : found)
        if (istarts_with(c, word))
            out.push_back(c);
    // The set is ordered by byte value; this puts the result in iless order, and names it holds as
    // equal keep their set order.
    std::stable_sort(out.begin(), out.end(), iless);
    return out;
}

// First words only, each once: "options" appears a single time for its three rows, and cmd_help
// accepts it as a topic for all of them.
std::vector<std::string> complete_command_names(Session&)
{
    std::set<std::string> names;
    for (const Command& row : commands())
        names.insert(split_words(row.name)[0]);
    return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> complete_event_names(Session&)
{
    return event_names;
}

std::vector<std::string> complete_option_names(Session& session)
{
    // The app is asked only while no names are held, so later completions reuse the list from the
    // last synchronise. If the request fails the list stays empty and the next completion tries
    // again.
    if (session.connection.option_names.empty()) {
        try {
            session.connection.synchronise();
        } catch (const CtlError&) {
        }
    }
    // The names come from the app: a candidate is drawn on the line being edited, so it is shown the
    // way every other text from the app is, never with its control bytes.
    std::vector<std::string> shown;
    for (const std::string& name : session.connection.option_names)
        shown.push_back(visible_text(name));
    return shown;
}

std::vector<std::string> complete_request_names(Session&)
{
    return request_names;
}

} // namespace ctl
