// The command line: parsed once by main before the core context exists, read-only afterwards.
#pragma once

// Parses the arguments into the process-wide record. False means that the process ends now, with
// app_command_line_exit_code: 0 when help or version was printed, 2 when an argument was not
// understood (the reason is printed), so that a calling shell script sees the failure.
bool app_parse_command_line(int argc, char** argv);
int app_command_line_exit_code();
void app_print_usage();

// The stored count by reference: Qt's application objects keep a reference to it.
int& app_argc();
char** app_argv();
bool app_is_cli();
bool app_is_grid();
bool app_is_api();
bool app_is_minimised();
bool app_is_test();
// Null when not given.
const char* app_run_file();
// Null when not given; set means screenshot mode.
const char* app_screenshot();
