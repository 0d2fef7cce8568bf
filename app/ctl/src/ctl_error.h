// The control tool's one error type and its exit statuses.
#pragma once

#include <stdexcept>
#include <string>

namespace ctl {

// Process exit statuses of the tool.
enum ExitStatus : int {
    EXIT_Ok = 0,
    EXIT_Failed = 1,       // the app reported a failure or answered invalidly
    EXIT_Usage = 2,        // bad command line, unknown command, bad value
    EXIT_Unreachable = 3,  // connect, send, reply time-out, poll failure
    EXIT_Interrupted = 130 // Ctrl-C while waiting on a socket
};

// Every error of the tool; the runner that catches it prints "error: %s" and
// turns it into the process exit status.
struct CtlError : std::runtime_error {
    int code;
    CtlError(const std::string& text, int exit_code) : std::runtime_error(text), code(exit_code) {}
};

// Names of the tool and of the program it drives.
inline constexpr const char* tool_name = "quillary6ctl";
inline constexpr const char* tool_version = "v6.8";
inline constexpr const char* app_name = "Quillary";

} // namespace ctl
