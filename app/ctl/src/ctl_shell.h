// The interactive shell and the script runner.
#pragma once

#include "ctl_connection.h"
#include "ctl_input.h"

#include <string>
#include <vector>

namespace ctl {

int run_shell(Session& session);
int run_shell(Session& session, LineInput& input);
int run_script(Session& session);
std::string history_path();
void complete_callback(Session& session, const char* line, size_t cursor, std::vector<Completion>& out);

} // namespace ctl
