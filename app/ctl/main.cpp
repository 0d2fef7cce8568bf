// quillary6ctl: drives a running app through its External API.
#include "ctl_main.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    try {
        return ctl::main_entry(argc, argv);
    } catch (const std::exception& e) {
        // Only errors of the tool's own type are expected; anything else
        // (exhausted memory, for one) still ends with a message, not a crash.
        std::fflush(stdout);
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
