/*
 * Turns the argument list into settings, wires up Ctrl-C and hands over to one of three modes.
 * Environment values are read first, options then overwrite them, and the event endpoint is
 * derived last from whatever endpoint won. The first word that is not an option ends option
 * parsing, and everything from there on is the command. The connection and session built here live
 * for the whole run, and the chosen mode's result becomes the exit status.
 */
#include "ctl_main.h"

#include "ctl_commands.h"
#include "ctl_connection.h"
#include "ctl_error.h"
#include "ctl_shell.h"
#include "ctl_text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace ctl {

static const char default_endpoint[] = "tcp://127.0.0.1:54544";
static const double default_timeout = 5.0;

void print_usage()
{
    std::printf("usage: %s [-h] [-V] [-e URL] [--events URL] [-t SECONDS] [--json] [command ...]\n\n"
                "Control a running %s 6 through its External API. With no command, starts\n"
                "an interactive shell; with commands piped in, runs them as a script.\n\n"
                "options:\n"
                "  -h, --help            show this help and exit\n"
                "  -V, --version         show the version and exit\n"
                "  -e, --endpoint URL    the app's request endpoint (default: %s,\n"
                "                        or %s if set)\n"
                "  --events URL          the app's event endpoint (default: port %s on the\n"
                "                        endpoint's host, or %s if set)\n"
                "  -t, --timeout SECONDS how long to wait for a reply (default: %g)\n"
                "  --json                print the app's replies as JSON\n\n"
                "Exit status: 0 success, 1 the app reported a failure, 2 usage error,\n"
                "3 cannot reach the app.\n\n"
                "Run '%s help' for the list of commands.\n",
                tool_name, app_name, default_endpoint, "QUILLARY6CTL_ENDPOINT", "54543", "QUILLARY6CTL_EVENTS",
                default_timeout, tool_name);
}

// Runs in signal context, where very little is allowed, so it only raises a flag and leaves the
// reaction to ordinary code.
void on_sigint(int)
{
    interrupted.exchange(true);
}

// Returns the text after '=' when there was one, otherwise takes the next argument and moves index
// onto it, so the caller's loop does not read it again as an option. With no argument left it ends
// the process with the usage status instead of returning.
std::string read_option_value(const std::string& word, bool has_value, const std::string& value, int argc,
                              char** argv, int& index)
{
    if (has_value)
        return value;
    if (index + 1 >= argc) {
        std::fprintf(stderr, "%s: error: %s needs a value\n", tool_name, word.c_str());
        std::exit(EXIT_Usage);
    }
    ++index;
    return argv[index];
}

// A variable that is set but empty counts as unset and gives the fallback.
static std::string env_or(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

int main_entry(int argc, char** argv)
{
    std::string endpoint = env_or("QUILLARY6CTL_ENDPOINT", default_endpoint);
    std::string events = env_or("QUILLARY6CTL_EVENTS", "");
    double timeout = default_timeout;
    bool json = false;

    int i = 1;
    for (; i < argc; ++i) {
        std::string word = argv[i];
        // Options end at the first word without a dash; a lone "-" is too short to be an option
        // and ends them too.
        if (word.size() < 2 || word[0] != '-')
            break;
        std::string value;
        bool has_value = false;
        if (word.compare(0, 2, "--") == 0) {
            // Splits the long form: "--timeout=10" becomes word "--timeout" and value "10". Short
            // options take their value from the next argument only.
            size_t eq = word.find('=');
            if (eq != std::string::npos) {
                value = word.substr(eq + 1);
                word = word.substr(0, eq);
                has_value = true;
            }
        }
        if (word == "-e" || word == "--endpoint") {
            endpoint = read_option_value(word, has_value, value, argc, argv, i);
        } else if (word == "--events") {
            events = read_option_value(word, has_value, value, argc, argv, i);
        } else if (word == "-t" || word == "--timeout") {
            std::string text = read_option_value(word, has_value, value, argc, argv, i);
            char* end = nullptr;
            double t = text.empty() ? 0 : std::strtod(text.c_str(), &end);
            // The whole text must be a number: "10s" stops at 's' and is refused. Writing !(t > 0)
            // rather than t <= 0 also refuses NaN, for which each comparison is false.
            if (text.empty() || end == text.c_str() || *end != '\0' || !(t > 0)) {
                std::fprintf(stderr, "%s: error: invalid timeout: '%s'\n", tool_name, text.c_str());
                return EXIT_Usage;
            }
            timeout = t;
        } else if (word == "--json") {
            json = true;
        } else if (word == "-V" || word == "--version") {
            std::printf("%s %s\n", tool_name, tool_version);
            return 0;
        } else if (word == "-h" || word == "--help") {
            print_usage();
            return 0;
        } else {
            std::fprintf(stderr, "%s: error: unknown option: %s (see --help)\n", tool_name, word.c_str());
            return EXIT_Usage;
        }
    }
    std::vector<std::string> words(argv + i, argv + argc);
    // Must wait until the options are parsed, so that a host given with -e also moves the event
    // endpoint.
    if (events.empty())
        events = events_endpoint_for(endpoint);

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a blocked read must see the interrupt
    sigaction(SIGINT, &action, nullptr);

    Connection connection(endpoint, events, timeout);
    Session session{connection, json};
    int status;
    // Command words win over piped input; without them, a terminal on standard input selects the
    // shell and anything else the script runner.
    if (!words.empty())
        status = run_one_shot(session, words);
    else if (isatty(0))
        status = run_shell(session);
    else
        status = run_script(session);
    std::fflush(stdout);
    return status;
}

} // namespace ctl
