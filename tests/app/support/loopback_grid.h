// Shared by the tests and benchmarks that bring the GRID network up on 127.0.0.1: the loopback adapter
// as the only one on offer (so nothing ever binds to a real interface or leaves the machine), and a
// free port on it.
#pragma once

#include "app/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace qxtest {

// An interface lister for `network_set_interface_lister`.
inline std::vector<qx::NetworkInterfaceInfo> loopback_only()
{
    return {{"00:00:00:00:00:00", "lo", true, 1, {"127.0.0.1"}}};
}

// The first port of the range the system hands out for connections and for binds to port 0.
inline int32_t ephemeral_port_start()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int32_t first = 0;
    return range >> first && first > 0 ? first : 32768;
}

// Whether a socket of the type binds to 127.0.0.1:port now; with port 0 the port the system gave.
inline bool loopback_bind(int type, int32_t& port)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof(addr);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0)
        ::close(fd);
    if (ok)
        port = int32_t(ntohs(addr.sin_port));
    return ok;
}

// A port on 127.0.0.1 that nobody holds now, for TCP and for its UDP twin; 0 when none could be found.
// The code under test binds it a while later, and the tests run side by side: a port from the range
// the system hands out may by then be another process's, whose every client connection takes one. So
// the port is chosen below that range, at random.
inline int32_t free_loopback_port()
{
    constexpr int32_t lowest = 10000;
    const int32_t below = ephemeral_port_start();
    std::mt19937 chooser(std::random_device{}());
    std::uniform_int_distribution<int32_t> pick(lowest, below - 1);
    for (int tries = below > lowest + 1000 ? 200 : 0; tries > 0; --tries) {
        int32_t tcp = pick(chooser), udp = tcp;
        if (loopback_bind(SOCK_STREAM, tcp) && loopback_bind(SOCK_DGRAM, udp))
            return tcp;
    }
    // No room below the range: one from it, as the system gives it.
    int32_t port = 0;
    return loopback_bind(SOCK_STREAM, port) ? port : 0;
}

}  // namespace qxtest
