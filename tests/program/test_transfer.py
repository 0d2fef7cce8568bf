"""Black-box test of photo copies between computers: three headless programs ("--cli --grid --api"),
each with two simulated cameras, copy every photo the others take (networkTransferMode All, 64 KiB
chunks); one of them is killed with SIGKILL while copies run and restarted on its HOME, and in the end
every node holds every photo once, saved, byte for byte the holder's file, and nothing else.

The programs run in network namespaces made here (the plumbing of test_grid.py); each External API
listens on loopback inside its node's namespace and is reached by a one-request client run there too.
Without root or the ip tool the test reports itself skipped with the reason.

Usage: test_transfer.py PATH_TO_Quillary6 [unittest arguments...]"""

import glob
import json
import os
import sqlite3
import sys
import time
import unittest

import commands
import test_grid

# The tree's own copies of camera JPEGs (the photos need only differ).
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "photos", "samples")
CAMERAS_PER_NODE = 2
SHOTS = 3
PHOTOS = 3 * CAMERAS_PER_NODE * SHOTS
SAMPLE_BYTES = 4 * 1024 * 1024
# About 5 s in a normal build. Sanitizer builds are far slower, the more so while the rest of the suite
# runs beside them: under ThreadSanitizer the copies after the kill took over 120 s in a full run.
SETTLE_LIMIT_S = 240 if os.environ.get("QX_SANITIZE") else 120
# The node timeout while large copies run: short, unless the environment asks for a longer one (slow
# sanitizer builds), which the copies then must keep as well.
LIVENESS_TIMEOUT_S = max(2, test_grid.NODE_TIMEOUT_S if test_grid.NODE_TIMEOUT_S > 3 else 2)

# One External API request from inside a namespace; prints the reply (bounded wait).
CLIENT = r"""
import sys, zmq
ctx = zmq.Context()
s = ctx.socket(zmq.REQ)
s.setsockopt(zmq.RCVTIMEO, 60000)
s.setsockopt(zmq.SNDTIMEO, 60000)
s.setsockopt(zmq.LINGER, 0)
s.connect(sys.argv[1])
s.send(sys.argv[2].encode())
print(s.recv().decode())
"""


class TransferNode(test_grid.Node):
    def start(self):
        super().start()
        if os.environ.get("QX_SANITIZE"):
            # A sanitized program runs everything many times slower: the camera commands' time limits
            # (how late one may come, how long a computer has to show it took one) with it.
            self.case.assertTrue(self.ask("SetConfig", ConfigKey="qxgrid.timing_scale", ConfigValue="3")["msg_result"])

    def __init__(self, case, index, sample_bytes=None):
        super().__init__(case, index)
        sample_bytes = sample_bytes or SAMPLE_BYTES
        self.photos = os.path.join(self.root, "photos")
        self.samples = os.path.join(self.root, "samples")
        os.makedirs(self.samples)
        self.api = self.set_options(networkTransferMode="All", networkTransferSize=65536, photoPath=self.photos)
        # Every sample differs from every other node's: a copy must never be taken for another photo.
        # Whole photos only: a sample whose multi-picture index points past its bytes (a fixture cut
        # short for the tests of such photos) would come down "short" and stay on the card each time.
        jpegs = []
        for source in sorted(glob.glob(os.path.join(SAMPLES, "*.jpg"))):
            with open(source, "rb") as f:
                data = f.read()
            if b"MPF\0" not in data:
                jpegs.append(data)
        jpegs = jpegs[:4]
        case.assertEqual(len(jpegs), 4, "whole sample JPEGs in " + SAMPLES)
        for n, data in enumerate(jpegs):
            tail = (b"node %d sample %d " % (index, n)) * (sample_bytes // 16 + 1)
            with open(os.path.join(self.samples, "s%d.jpg" % n), "wb") as f:
                f.write(data + tail[:max(0, sample_bytes - len(data))])

    def set_options(self, **values):
        """Adds the values to the node's options file; returns its External API endpoint."""
        path = os.path.join(self.data_dir, "quillary6_options.json")
        with open(path) as f:
            options = json.load(f)
        options.update(values)
        with open(path, "w") as f:
            json.dump(options, f)
        return options["apiServerEndpoint"]

    def ask(self, msg_id, **fields):
        request = json.dumps(dict(msg_type="Request", msg_id=msg_id, **fields))
        out = commands.run(["ip", "netns", "exec", self.netns, sys.executable, "-c", CLIENT, self.api, request], 120,
                           text=True)
        self.case.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def add_cameras(self, prefix, count):
        """Gives the node `count` simulated cameras named from `prefix`, serving its own samples."""
        for key, value in (("qxcamera.test_photo_path", self.samples), ("qxcamera.test_device_prefix", prefix),
                           ("qxcamera.num_test_devices", str(count))):
            self.case.assertTrue(self.ask("SetConfig", ConfigKey=key, ConfigValue=value)["msg_result"])

    def query(self, sql):
        try:
            db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data_dir, "quillary6_db.sqlite"),
                                 uri=True, timeout=5)
            try:
                return db.execute(sql).fetchall()
            finally:
                db.close()
        except sqlite3.Error:
            return []

    def files(self):
        found = []
        for folder, _, names in os.walk(self.photos):
            found += [os.path.join(folder, n) for n in names]
        return found


def start_with_cameras(case, nodes, per_node):
    """Starts the nodes, waits until each holds the others Ready, and gives each `per_node` simulated
    cameras named after it ("N1", "N2", ...), waiting until every node sees all of them Ready."""
    for n in nodes:
        n.start()
    for n in nodes:
        case.wait_ready(n, [o for o in nodes if o is not n])
    for n in nodes:
        n.add_cameras("N%d" % n.index, per_node)
    ready = "SELECT COUNT(*) FROM cameras WHERE status = 'Ready'"
    case.wait_for(lambda: all(n.query(ready) == [(len(nodes) * per_node,)] for n in nodes), 60,
                  "the cameras are not all Ready")


class PhotoTransfer(test_grid.GridDiscovery):
    # The base's own test runs in program_GridDiscovery.
    test_nodes_find_each_other_and_survive_a_restart = None

    def add_node(self, sample_bytes=None):
        node = TransferNode(self, len(self.nodes) + 1, sample_bytes)
        self.nodes.append(node)
        return node

    def test_every_node_ends_with_every_photo_after_a_kill(self):
        nodes = [self.add_node() for _ in range(3)]
        start_with_cameras(self, nodes, CAMERAS_PER_NODE)

        on_disk = "SELECT COUNT(DISTINCT uuid) FROM photos WHERE location = 'Local Disk'"
        for shot in range(1, SHOTS + 1):
            self.assertTrue(nodes[0].ask("Shoot", CameraSelection="All")["msg_result"])
            self.wait_for(lambda: all(n.query(on_disk)[0][0] >= shot * 3 * CAMERAS_PER_NODE for n in nodes), 60,
                          "shot %d did not reach every holder's disk" % shot)
        # Killed at once, while the last shot's copies run (the in-process tests pin the interruption down
        # step by step; here what counts is that everything is whole in the end).
        victim = nodes[1]
        self.assertIn("initiated photo network transfer", victim.log())
        victim.kill()
        victim.start()

        saved = "SELECT COUNT(*), COUNT(DISTINCT uuid), SUM(is_saved) FROM photos"
        self.wait_for(lambda: all(n.query(saved) == [(PHOTOS, PHOTOS, PHOTOS)] for n in nodes), SETTLE_LIMIT_S,
                      "not every node holds every photo saved")
        time.sleep(1.0)  # a late duplicate would show now
        copies = {}
        for n in nodes:
            self.assertEqual(n.query(saved), [(PHOTOS, PHOTOS, PHOTOS)])
            files = n.files()
            self.assertEqual(len(files), PHOTOS, "node %d: %s" % (n.index, sorted(files)))
            for uuid, filename in n.query("SELECT uuid, filename FROM photos"):
                self.assertIn(filename, files)
                with open(filename, "rb") as f:
                    copies.setdefault(uuid, []).append(f.read())
        self.assertEqual(len(copies), PHOTOS)
        for uuid, contents in copies.items():
            self.assertEqual(len(contents), 3)
            self.assertTrue(contents[0] == contents[1] == contents[2], "copies of %s differ" % uuid)

    def test_large_copies_keep_the_holder_connected(self):
        """Four copies of 48 MiB at once, asked with the default 50 MiB chunk size, while a node that
        stays silent for LIVENESS_TIMEOUT_S is dropped: neither node may drop the other, and every copy
        completes without starting again."""
        holder, copier = self.add_node(48 * 1024 * 1024), self.add_node()
        for n in (holder, copier):
            n.set_options(networkTransferMode="None", networkTransferSize=52428800, nodeTimeout=LIVENESS_TIMEOUT_S)
            n.start()
        self.wait_ready(holder, [copier])
        self.wait_ready(copier, [holder])
        holder.add_cameras("L", CAMERAS_PER_NODE)
        ready = "SELECT COUNT(*) FROM cameras WHERE status = 'Ready'"
        self.wait_for(lambda: holder.query(ready) == [(CAMERAS_PER_NODE,)], 60, "the cameras are not Ready")
        on_disk = "SELECT COUNT(*) FROM photos WHERE location = 'Local Disk'"
        for shot in (1, 2):
            self.assertTrue(holder.ask("Shoot", CameraSelection="All")["msg_result"])
            self.wait_for(lambda: (copier.query(on_disk) or [(0,)])[0][0] >= shot * CAMERAS_PER_NODE, 60,
                          "shot %d did not reach the holder's disk" % shot)
        self.assertTrue(copier.ask("Transfer", PhotoSelection="All")["msg_result"])
        saved = "SELECT COUNT(*) FROM photos WHERE is_saved = 1"
        self.wait_for(lambda: copier.query(saved) == [(4,)] and "] photo transfer complete\n" in copier.log(),
                      SETTLE_LIMIT_S, "the four copies did not complete")
        for n in (holder, copier):
            dropped = [line for line in n.log().splitlines()
                       if any(text in line for text in ("disconnecting unresponsive node", "reset pending transfer",
                                                          "queued again", "photo transfer failed"))]
            self.assertEqual(dropped, [], "node %d" % n.index)
        self.assertEqual(len(copier.files()), 4, sorted(copier.files()))
        held = dict(holder.query("SELECT uuid, filename FROM photos"))
        for uuid, filename in copier.query("SELECT uuid, filename FROM photos"):
            with open(filename, "rb") as mine, open(held[uuid], "rb") as theirs:
                self.assertTrue(mine.read() == theirs.read(), "the copy of %s differs" % uuid)

if __name__ == "__main__":
    test_grid.PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
