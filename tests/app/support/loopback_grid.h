// Shared by the tests and benchmarks that bring the GRID network up on 127.0.0.1: the loopback adapter
// as the only one on offer (so nothing ever binds to a real interface or leaves the machine), and a
// free TCP port on it.
#pragma once

#include "app/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace qxtest {

// An interface lister for `network_set_interface_lister`.
inline std::vector<qx::NetworkInterfaceInfo> loopback_only()
{
    return {{"00:00:00:00:00:00", "lo", true, 1, {"127.0.0.1"}}};
}

// A TCP port on 127.0.0.1 that nobody listens on now; 0 when none could be found.
inline int32_t free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok ? int32_t(ntohs(addr.sin_port)) : 0;
}

}  // namespace qxtest
