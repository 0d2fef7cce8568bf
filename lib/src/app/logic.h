// The controller: starts the services, runs one mode and stops everything again.
#pragma once

namespace qx {

class Logic {
public:
    Logic() = default;
    ~Logic() = default;
    Logic(const Logic&) = delete;
    Logic& operator=(const Logic&) = delete;

    // The process exit code of the mode that ran. No mode can run yet: logs that and returns 1, the
    // code for a mode whose application object cannot be created.
    int run();
};

}  // namespace qx
