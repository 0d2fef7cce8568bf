"""Black-box test of who may speak on the GRID: headless programs ("--cli --grid --api") in network
namespaces made here (the plumbing of test_grid.py), and a hostile computer of its own namespace on the
same private bridge that pushes crafted GRID requests (grid_inject).

- A computer that writes another node's address into its messages is refused: its Delete of every
  photo, files included, in that node's name leaves every file and row as it was.
- With a studio key, nodes holding the same key find each other and shoot together; a node with another
  key, or none, never joins, and a request from a computer without the key is never read. The node
  names such a computer in its log, with why, once a minute however often it tries.

Usage: test_gridtrust.py PATH_TO_Quillary6 PATH_TO_grid_inject [unittest arguments...]"""

import os
import re
import subprocess
import sys
import time
import unittest

import commands
import test_grid
import test_transfer

INJECT = None
HOSTILE = test_grid.SUBNET + "66"
READY = "SELECT COUNT(*) FROM cameras WHERE status = 'Ready'"
ON_DISK = "SELECT uuid, location, filename FROM photos ORDER BY uuid"


class GridTrust(test_grid.GridDiscovery):
    # The base's own test runs in program_GridDiscovery.
    test_nodes_find_each_other_and_survive_a_restart = None

    def add_node(self, **options):
        node = test_transfer.TransferNode(self, len(self.nodes) + 1)
        node.set_options(networkTransferMode="None", **options)
        self.nodes.append(node)
        return node

    def cameras(self, node, count=2):
        for key, value in (("qxcamera.test_photo_path", node.samples), ("qxcamera.test_device_prefix", "N%d" % node.index),
                           ("qxcamera.num_test_devices", str(count))):
            self.assertTrue(node.ask("SetConfig", ConfigKey=key, ConfigValue=value)["msg_result"])

    def inject(self, target, claimed, count=64, expect_sent=True, key=None):
        """count Delete requests (every photo, files too) from the hostile computer to target, naming claimed;
        with key, over CURVE with that studio key's keys."""
        netns = self.netns_name("66")
        if netns not in test_grid.namespaces():
            self.add_namespace(netns, HOSTILE)
        out = commands.run(["ip", "netns", "exec", netns, INJECT, target.endpoint, claimed, str(test_grid.GRID_PORT),
                            str(count)] + ([key] if key else []), 60, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(out.returncode, 0, out.stdout)
        if expect_sent:
            self.assertIn("sent %d" % count, out.stdout)

    def shoot_and_wait(self, shooter, holder, photos):
        self.assertTrue(shooter.ask("Shoot", CameraSelection="All")["msg_result"])
        def saved():
            rows = holder.query(ON_DISK)
            return (len(holder.files()) >= photos and len(rows) >= photos and
                    all(location == "Local Disk" for _, location, _ in rows))
        self.wait_for(saved, 60, "node %d did not get its photos" % holder.index)

    def test_a_computer_naming_another_node_changes_nothing(self):
        a, b = self.add_node(), self.add_node()
        a.start()
        b.start()
        self.wait_ready(a, [b])
        self.wait_ready(b, [a])
        self.cameras(a)
        self.wait_for(lambda: a.query(READY) == [(2,)], 60, "the cameras are not Ready")
        self.shoot_and_wait(a, a, 2)
        files, rows = sorted(a.files()), a.query(ON_DISK)

        self.inject(a, b.address)
        line = "refused GRID message naming node %s, from: %s" % (b.address, HOSTILE)
        self.wait_for(lambda: line in a.log(), 60, "the forged requests were not refused", a)
        time.sleep(2.0)  # a Delete that got through would show by now
        self.assertEqual(sorted(a.files()), files)
        self.assertEqual(a.query(ON_DISK), rows)
        self.assertNotIn("network request: Delete", a.log())
        self.assertEqual(a.log().count(line), 1, "refusals are logged once a minute per peer")
        self.assertEqual(a.node_status().get(b.address), "Ready")
        self.assertNotIn(HOSTILE, a.node_status())

    def test_only_computers_with_the_studio_key_join(self):
        a = self.add_node(networkStudioKey="blue studio")
        b = self.add_node(networkStudioKey="blue studio")
        c = self.add_node(networkStudioKey="red studio")
        d = self.add_node()
        for n in (a, b, c, d):
            n.start()
        self.wait_ready(a, [b])
        self.wait_ready(b, [a])
        self.cameras(b)
        self.wait_for(lambda: a.query(READY) == [(2,)], 60, "a does not see b's cameras Ready")
        self.shoot_and_wait(a, b, 2)

        # Several discovery rounds: the others announce themselves all the while.
        time.sleep(12.0)
        for keyed in (a, b):
            status = keyed.node_status()
            for outsider in (c, d):
                self.assertNotEqual(status.get(outsider.address), "Ready", keyed.log()[-4000:])
                self.assertFalse(re.search(r"established new node session: \d+ -> \d+, %s " %
                                           re.escape(outsider.endpoint), keyed.log()))
            for outsider in (c, d):
                self.assertIn("refused discovery datagram without the studio key, from: " + outsider.address,
                              keyed.log())
            self.assertNotIn("the GRID accepts every computer", keyed.log())
        for outsider in (c, d):
            self.assertNotEqual(outsider.node_status().get(a.address), "Ready")
        self.assertEqual(d.log().count("the GRID accepts every computer on the network"), 1)

        # A computer without the key that sends a request under its own name is not read either.
        files = sorted(b.files())
        self.inject(b, HOSTILE, count=16, expect_sent=False)
        time.sleep(2.0)
        self.assertNotIn("network request: Delete", b.log())
        self.assertEqual(sorted(b.files()), files)
        # b names the computers its handshake turned away, with why: none (b sees the mismatch, or the
        # computer breaking off when it read b's greeting first), then another studio's key.
        prefix = "refused GRID connection from %s: " % HOSTILE
        for key, whys in ((None, ("it has no studio key", "it broke off the handshake")),
                          ("red studio", ("it holds another studio key",))):
            def named():
                return [why for why in whys if prefix + why in b.log()]
            # The peer's address is read as the connection comes in; a connection refused faster than
            # that is counted without it, so the computer tries again until it is named (the minute only
            # guards against a hang).
            deadline = time.monotonic() + 60
            while not named() and time.monotonic() < deadline:
                self.inject(b, HOSTILE, count=16, expect_sent=False, key=key)
                time.sleep(1.0)  # the line is written by another thread of b
            self.wait_for(named, 60, "no refusal naming the computer: %s" % (whys,), b)
            for why in named():
                self.assertEqual(b.log().count(prefix + why), 1, "refusals are logged once a minute per computer")
        self.assertNotIn("network request: Delete", b.log())
        self.assertEqual(sorted(b.files()), files)


if __name__ == "__main__":
    test_grid.PROGRAM = os.path.abspath(sys.argv[1])
    INJECT = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
