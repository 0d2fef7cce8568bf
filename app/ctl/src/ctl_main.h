// The control tool's entry: global options, environment, Ctrl-C and the
// choice between one command, a piped script and the interactive shell.
#pragma once

#include <string>

namespace ctl {

int main_entry(int argc, char** argv);
std::string read_option_value(const std::string& word, bool has_value, const std::string& value, int argc,
                              char** argv, int& index);
void print_usage();
void on_sigint(int);

} // namespace ctl
