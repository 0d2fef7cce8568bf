// Keeps a test's HTTP transfers on this machine: every address but 127.0.0.1 goes through a proxy
// at a closed loopback port (so fails at once), whatever proxies the environment names.
#pragma once

#include <cstdlib>

namespace qxtest {

inline void route_transfers_to_loopback()
{
    // libcurl prefers the scheme's own variable to all_proxy, so each one is replaced.
    for (const char* name : {"all_proxy", "http_proxy", "https_proxy", "ALL_PROXY", "HTTPS_PROXY"})
        setenv(name, "http://127.0.0.1:1", 1);
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
}

}  // namespace qxtest
