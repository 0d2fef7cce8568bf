// Command-line parsing. No core service exists yet, so texts go straight to standard output.
#include "app/cmdline.h"

#include "app/productinfo.h"

#include <cstdio>
#include <cstring>

// The result of the parse. The texts are pointers into argv, not copies, so argv has to stay valid
// as long as they are read.
struct cmdline_t {
    int argc = 0;
    char** argv = nullptr;
    bool cli = false;
    bool grid = false;
    bool api = false;
    bool minimised = false;
    bool test = false;
    const char* run_file = nullptr;
    const char* screenshot = nullptr;
    int exit_code = 0;  // when the parse says the process ends now
};

// Written only by app_parse_command_line while the process has one thread.
static cmdline_t g_cmdline;

enum CmdAction { CMD_Flag, CMD_Value, CMD_Version, CMD_Help };

// One option in both spellings. The action decides which member pointer the parser follows: flag
// for CMD_Flag, value for CMD_Value, neither for the other two. It follows them without a null
// test, so a row's pointer must match its action.
struct cmdoption_t {
    const char* short_form;
    const char* long_form;
    CmdAction action;
    bool cmdline_t::*flag;
    const char* cmdline_t::*value;
};

// In the order they are tried.
static const cmdoption_t k_options[] = {
    {"-c", "--cli", CMD_Flag, &cmdline_t::cli, nullptr},
    {"-g", "--grid", CMD_Flag, &cmdline_t::grid, nullptr},
    {"-a", "--api", CMD_Flag, &cmdline_t::api, nullptr},
    {"-m", "--minimised", CMD_Flag, &cmdline_t::minimised, nullptr},
    {"-t", "--test", CMD_Flag, &cmdline_t::test, nullptr},
    {"-r", "--run", CMD_Value, nullptr, &cmdline_t::run_file},
    {"-s", "--screenshot", CMD_Value, nullptr, &cmdline_t::screenshot},
    {"-v", "--version", CMD_Version, nullptr, nullptr},
    {"-h", "--help", CMD_Help, nullptr, nullptr},
};

// A printf format whose single %s takes the product identifier; a literal percent sign would have
// to be doubled. The text is kept by hand, apart from k_options.
static const char k_usage[] =
    "Usage: %s [options]\n"
    "Options:\n"
    "  -c, --cli        Run in CLI mode\n"
    "  -g, --grid       Enable GRID networking\n"
    "  -a, --api        Enable External API\n"
    "  -m, --minimised  Start minimised to System Tray\n"
    "  -r, --run        Specifies a script file to run immediately\n"
    "  -v, --version    Print version number and exit\n"
    "  -h, --help       Show this help message and exit\n";

// Falls back to k_productinfo when no record is set, so help and version can be printed in either
// case.
static const productinfo_t* cmdline_product()
{
    const productinfo_t* info = productinfo_get();
    return info ? info : &k_productinfo;
}

void app_print_usage()
{
    printf(k_usage, string_cstr(&cmdline_product()->identifier));
    fflush(stdout);
}

static void app_print_version()
{
    const productinfo_t* info = cmdline_product();
    printf("%s (%s) " QX_PLATFORM_TOKEN " %s\n", string_cstr(&info->display_name),
           string_cstr(&info->bundle_identifier), string_cstr(&info->version));
    fflush(stdout);
}

// Only a whole-word match counts: "-cg" and "--run=x" both give null and end up as unknown
// parameters.
static const cmdoption_t* cmdline_find(const char* arg)
{
    for (const cmdoption_t& opt : k_options)
        if (strcmp(arg, opt.short_form) == 0 || strcmp(arg, opt.long_form) == 0)
            return &opt;
    return nullptr;
}

// Starts at 1, because argv[0] is the program. For "prog -c -r a.txt", i = 1 sets cli, i = 2
// stores argv[3] as run_file and moves i to 3, and the loop ends at 4. A repeated value option
// keeps its last value.
bool app_parse_command_line(int argc, char** argv)
{
    // Resets the whole record, so exit_code is 0 unless an error below sets it; the version and
    // help cases rely on that.
    g_cmdline = cmdline_t{};
    g_cmdline.argc = argc;
    g_cmdline.argv = argv;
    if (argc <= 0 || !argv)
        return true;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i] ? argv[i] : "";
        const cmdoption_t* opt = cmdline_find(arg);
        if (!opt) {
            printf("Unknown parameter: %s\n", arg);
            fflush(stdout);
            g_cmdline.exit_code = 2;
            return false;
        }
        switch (opt->action) {
        case CMD_Flag:
            g_cmdline.*(opt->flag) = true;
            break;
        case CMD_Value:
            // The next argument is taken as the value whatever it looks like: "-r -c" stores "-c"
            // as the script and leaves cli false.
            if (i + 1 >= argc || !argv[i + 1]) {
                printf("No value specified for parameter: %s\n", arg);
                fflush(stdout);
                g_cmdline.exit_code = 2;
                return false;
            }
            g_cmdline.*(opt->value) = argv[++i];
            break;
        case CMD_Version:
            app_print_version();
            return false;
        case CMD_Help:
            app_print_usage();
            return false;
        }
    }
    return true;
}

int app_command_line_exit_code() { return g_cmdline.exit_code; }
int& app_argc() { return g_cmdline.argc; }
char** app_argv() { return g_cmdline.argv; }
bool app_is_cli() { return g_cmdline.cli; }
bool app_is_grid() { return g_cmdline.grid; }
bool app_is_api() { return g_cmdline.api; }
bool app_is_minimised() { return g_cmdline.minimised; }
bool app_is_test() { return g_cmdline.test; }
const char* app_run_file() { return g_cmdline.run_file; }
const char* app_screenshot() { return g_cmdline.screenshot; }
