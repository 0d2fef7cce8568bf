// The command table, the dispatcher, help and completion candidates, and
// the handlers of the commands.
#pragma once

#include "ctl_connection.h"

#include <string>
#include <vector>

namespace ctl {

using Args = std::vector<std::string>;
using Handler = int (*)(Session&, const Args&);
using Completer = std::vector<std::string> (*)(Session&);

struct Command {
    const char* name;     // one or two lower-case words
    const char* synopsis; // may be empty
    const char* summary;
    Handler handler;
    int min_args;
    int max_args; // -1: any number
    Completer completer;
    const char* details; // lines separated by '\n', may be empty
};

const std::vector<Command>& commands();
// The event names of watch and the request names that complete send's first argument.
extern const std::vector<std::string> event_names;
extern const std::vector<std::string> request_names;
std::vector<std::string> init_event_names();
std::vector<std::string> init_request_names();

std::string usage_line(const Command& row);
const Command& match_command(const std::vector<std::string>& words, Args& args);
const char* default_subcommand(const std::string& word);
int run_command(Session& session, const std::vector<std::string>& words);
int run_one_shot(Session& session, const std::vector<std::string>& words);
std::vector<std::string> complete_line(Session& session, const std::string& before, const std::string& word);

std::vector<std::string> complete_command_names(Session& session);
std::vector<std::string> complete_event_names(Session& session);
std::vector<std::string> complete_option_names(Session& session);
std::vector<std::string> complete_request_names(Session& session);

// Handlers.
int cmd_status(Session& session, const Args& args);
int cmd_options_list(Session& session, const Args& args);
int cmd_options_get(Session& session, const Args& args);
int cmd_options_set(Session& session, const Args& args);
int cmd_download_dir(Session& session, const Args& args);
int cmd_config_set(Session& session, const Args& args);
int cmd_cameras_list(Session& session, const Args& args);
int cmd_cameras_detect(Session& session, const Args& args);
int cmd_shutdown(Session& session, const Args& args);
int cmd_send(Session& session, const Args& args);
int cmd_watch(Session& session, const Args& args);
int cmd_help(Session& session, const Args& args);

// Helpers of the option commands.
const rapidjson::Value& options_info(const rapidjson::Value& reply);
std::string find_option_name(const rapidjson::Value& options, const std::string& typed);
int set_option(Session& session, const std::string& typed, const std::string& text);

} // namespace ctl
