"""Black-box test of the GRID network: headless programs ("--cli --grid --api") that find each other by
broadcast, connect, and get through a peer that is killed and restarted.

Every node runs in a network namespace made here, wired by a veth pair into a bridge that lives in a
namespace of its own, on a private subnet that exists only inside them: no datagram or connection of
the programs can reach the machine's own interfaces. Every namespace is removed at the end, also when
the test fails; leftovers of an earlier run of this test whose process is gone are removed first.
Without root or the ip tool the test reports itself skipped with the reason.

Usage: test_grid.py PATH_TO_Quillary6 [unittest arguments...]
With QX_GRID_KEEP=1 the nodes' folders and consoles are kept for a look after a failure."""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import commands

PROGRAM = None

PREFIX = "qxtest-"
SUBNET = "10.213.0."
GRID_PORT = 54442
# Short, so that a killed node is dropped soon. A sanitizer build sets a longer one: its nodes, slowed
# many times on a loaded machine, can stay silent for over 3 s while starting and then flap.
NODE_TIMEOUT_S = int(os.environ.get("QX_GRID_NODE_TIMEOUT", "3"))
# Hang guards only: each wait returns as soon as what it waits for has happened.
CONNECT_LIMIT_S = 120
START_LIMIT_S = 60
EXIT_LIMIT_S = 300
STEP_S = 0.05

LISTENER = r"""
import socket, sys, time
port, seconds, out = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", port))
s.settimeout(0.2)
end = time.time() + seconds
with open(out, "a") as f:
    while time.time() < end:
        try:
            data, (host, _) = s.recvfrom(65536)
        except socket.timeout:
            continue
        f.write("%f %s %d\n" % (time.time(), host, len(data)))
        f.flush()
"""


def ip(*args, check=True):
    return commands.run(["ip"] + list(args), EXIT_LIMIT_S, check=check, text=True)


def namespaces():
    out = ip("netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def remove_leftovers(owner_pid=None):
    """Namespaces of this test: those of owner_pid, or of earlier runs whose process is gone."""
    for name in namespaces():
        m = re.match(r"^%s(\d+)-" % re.escape(PREFIX), name)
        if not m:
            continue
        pid = int(m.group(1))
        if pid == owner_pid or (owner_pid is None and not os.path.exists("/proc/%d" % pid)):
            # Killing the namespace's processes first lets the namespace (and its veth ends) go.
            pids = ip("netns", "pids", name, check=False).stdout.split()
            for p in pids:
                try:
                    os.kill(int(p), 9)
                except (ProcessLookupError, ValueError):
                    pass
            ip("netns", "del", name, check=False)


def namespaces_unavailable():
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if shutil.which("ip") is None:
        return "the ip tool is not installed"
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    if ip("netns", "add", probe, check=False).returncode != 0:
        return "network namespaces cannot be created here"
    ip("netns", "del", probe, check=False)
    return None


class Node:
    def __init__(self, case, index):
        self.case = case
        self.index = index
        self.address = SUBNET + str(10 + index)
        self.endpoint = "tcp://%s:%d" % (self.address, GRID_PORT)
        self.netns = case.netns_name(str(index))
        self.root = os.path.join(case.root, "node%d" % index)
        self.data_dir = os.path.join(self.root, "data", "Quillary 6")
        for d in ("home", "run", "tmp"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        os.makedirs(self.data_dir, mode=0o700)
        api = case.next_port()
        with open(os.path.join(self.data_dir, "quillary6_options.json"), "w") as f:
            json.dump({"apiServerEndpoint": "tcp://127.0.0.1:%d" % api,
                       "apiPublisherEndpoint": "tcp://127.0.0.1:%d" % (api + 1),
                       "nodeTimeout": NODE_TIMEOUT_S, "networkPort": GRID_PORT}, f)
        self.proc = None
        self.console = None
        self.runs = 0
        case.add_namespace(self.netns, self.address)

    def start(self):
        self.runs += 1
        self.console = os.path.join(self.root, "console%d.txt" % self.runs)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QX_", "XDG_", "QUILLARY6CTL_"))}
        env.update(HOME=os.path.join(self.root, "home"), XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_RUNTIME_DIR=os.path.join(self.root, "run"), TMPDIR=os.path.join(self.root, "tmp"),
                   QT_QPA_PLATFORM="offscreen")
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen(["ip", "netns", "exec", self.netns, PROGRAM, "--cli", "--grid", "--api"],
                                         env=env, cwd=self.root, stdout=out, stderr=subprocess.STDOUT)
        self.case.wait_for(lambda: "waiting for GRID client connection on: " + self.endpoint in self.log(),
                           START_LIMIT_S, "node %d did not bind its GRID socket" % self.index, self)

    def log(self):
        with open(self.console, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=EXIT_LIMIT_S)

    def node_status(self):
        """address -> status of the network nodes in this node's database."""
        try:
            db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data_dir, "quillary6_db.sqlite"),
                                 uri=True, timeout=5)
            try:
                return dict(db.execute("SELECT address, status FROM nodes WHERE is_network = 1").fetchall())
            finally:
                db.close()
        except sqlite3.Error:
            return {}

    def sessions_with(self, other):
        return len(re.findall(r"established new node session: \d+ -> \d+, %s " % re.escape(other.endpoint),
                              self.log()))


class GridDiscovery(unittest.TestCase):
    def setUp(self):
        reason = namespaces_unavailable()
        if reason:
            self.skipTest(reason)
        remove_leftovers()
        self.pid = os.getpid()
        self.root = tempfile.mkdtemp(prefix="qx_grid_")
        self.port = 41000 + (self.pid % 2000) * 8
        self.nodes = []
        self.listeners = []
        self.bridge = self.netns_name("br")
        try:
            ip("netns", "add", self.bridge)
            ip("-n", self.bridge, "link", "add", "br0", "type", "bridge")
            ip("-n", self.bridge, "link", "set", "br0", "up")
        except Exception:
            self.tearDown()
            raise

    def tearDown(self):
        for node in getattr(self, "nodes", []):
            try:
                node.kill()
            except Exception:
                pass
        for p in getattr(self, "listeners", []):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=EXIT_LIMIT_S)
        remove_leftovers(self.pid)
        left = [n for n in namespaces() if n.startswith("%s%d-" % (PREFIX, self.pid))]
        if not os.environ.get("QX_GRID_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)
        self.assertEqual(left, [], "namespaces left behind")

    # ---- plumbing -------------------------------------------------------------------------------

    def netns_name(self, suffix):
        return "%s%d-%s" % (PREFIX, self.pid, suffix)

    def next_port(self):
        self.port += 2
        return self.port

    def add_namespace(self, netns, address):
        """A namespace with one veth into the bridge: eth0 with address, loopback up."""
        veth = "v" + netns.rsplit("-", 1)[1]
        ip("netns", "add", netns)
        ip("-n", self.bridge, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", netns)
        ip("-n", self.bridge, "link", "set", veth, "master", "br0", "up")
        ip("-n", netns, "addr", "add", address + "/24", "dev", "eth0")
        ip("-n", netns, "link", "set", "eth0", "up")
        ip("-n", netns, "link", "set", "lo", "up")
        # The broadcast address 255.255.255.255 needs a route; it stays inside the namespace.
        ip("-n", netns, "route", "add", "default", "dev", "eth0")

    def add_node(self):
        node = Node(self, len(self.nodes) + 1)
        self.nodes.append(node)
        return node

    def start_listener(self, seconds):
        """Counts the datagrams on the GRID port from a namespace of its own on the same bridge."""
        netns = self.netns_name("99")
        self.add_namespace(netns, SUBNET + "99")
        out = os.path.join(self.root, "datagrams.txt")
        open(out, "w").close()
        self.listeners.append(subprocess.Popen(
            ["ip", "netns", "exec", netns, sys.executable, "-c", LISTENER, str(GRID_PORT), str(seconds), out]))
        time.sleep(0.5)
        return out

    @staticmethod
    def datagrams(path):
        with open(path) as f:
            return [(float(t), host) for t, host, _ in (line.split() for line in f if line.strip())]

    def wait_for(self, condition, seconds, what, node=None):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                tail = node.log()[-4000:] if node else "\n".join(n.log()[-2000:] for n in self.nodes)
                self.fail("%s within %.0f s:\n%s" % (what, seconds, tail))
            for n in self.nodes:
                if n.proc and n.proc.poll() not in (None, -9):
                    self.fail("node %d ended early:\n%s" % (n.index, n.log()[-4000:]))
            time.sleep(STEP_S)

    def wait_ready(self, node, others, seconds=CONNECT_LIMIT_S):
        self.wait_for(lambda: all(node.node_status().get(o.address) == "Ready" for o in others), seconds,
                      "node %d does not hold %s Ready" % (node.index, [o.address for o in others]))

    # ---- the test -------------------------------------------------------------------------------

    def test_nodes_find_each_other_and_survive_a_restart(self):
        a, b = self.add_node(), self.add_node()
        c = self.add_node()
        a.start()
        b.start()
        self.wait_ready(a, [b])
        self.wait_ready(b, [a])
        for x, y in ((a, b), (b, a)):
            self.assertGreaterEqual(x.sessions_with(y), 1, x.log()[-4000:])

        # A connected pair stays silent; a third node announces itself and is taken in.
        time.sleep(1.0)
        datagrams = self.start_listener(40)
        time.sleep(6.0)
        c.start()
        self.wait_ready(c, [a, b])
        self.wait_ready(a, [c])
        self.wait_ready(b, [c])
        got = self.datagrams(datagrams)
        self.assertEqual([d for d in got if d[1] in (a.address, b.address)], [], "the connected pair announced itself")
        self.assertTrue([d for d in got if d[1] == c.address], "the third node did not announce itself")

        # A killed node is dropped as unresponsive within nodeTimeout + 2 s.
        before = {x.index: x.sessions_with(b) for x in (a, c)}
        b.kill()
        killed = time.monotonic()
        line = "disconnecting unresponsive node: " + b.endpoint
        self.wait_for(lambda: line in a.log() and line in c.log(), NODE_TIMEOUT_S + 2,
                      "the others did not drop the killed node")
        self.assertLessEqual(time.monotonic() - killed, NODE_TIMEOUT_S + 2 + 0.5)

        # Restarted on its HOME it is Ready again, with one new session on each side.
        b.start()
        self.wait_ready(b, [a, c])
        self.wait_ready(a, [b])
        self.wait_ready(c, [b])
        time.sleep(3.0)
        for x in (a, c):
            self.assertEqual(x.sessions_with(b) - before[x.index], 1, x.log()[-4000:])
            self.assertEqual(b.sessions_with(x), 1, b.log()[-4000:])


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
