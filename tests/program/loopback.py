"""Loopback ports for a program a test starts and tells where to listen.

The program binds its port a while after the test chose it, and the tests run side by side: a port
from the range the system hands out for connections and for binds to port 0
(net.ipv4.ip_local_port_range) may by then be another process's, whose every client connection takes
one. Ports are chosen below that range, at random, and only one nobody holds now."""
import random
import socket

LOWEST = 10000


def ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    chooser = random.SystemRandom()
    below = ephemeral_start()
    for _ in range(200 if below > LOWEST + 1000 else 0):
        port = chooser.randrange(LOWEST, below)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    # No room below the range: one from it, as the system gives it.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
