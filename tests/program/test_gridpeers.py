"""Black-box test of GRID nodes that learn of each other through a peer, and of node changes asked by a
peer: headless programs ("--cli --grid --api") in network namespaces made here (the plumbing of
test_grid.py), removed at the end.

- Three nodes without discovery, A told of B and C by hand: B and C come to hold each other Ready, B
  lists C's cameras, a Shoot of every camera sent to B fires C's cameras and C's photos are copied into
  B's catalogue; an address A was told of that never answers is forgotten by B.
- From A in P2P mode, RenameNode and SetNetworkMode of B change B itself, and both succeed.

Usage: test_gridpeers.py PATH_TO_Quillary6 [unittest arguments...]"""

import os
import signal
import sqlite3
import sys
import unittest

import commands
import test_grid
import test_transfer

# Only a guard against a hang: every wait ends as soon as what it waits for is there.
HANG_S = 240
SILENT = test_grid.SUBNET + "77"  # on the bridge's subnet, and nothing there answers


def cameras_of(node, owner):
    return node.query("SELECT COUNT(*) FROM cameras c JOIN nodes n ON c.node_id = n.id "
                      "WHERE n.address = '%s' AND c.status = 'Ready'" % owner.address)


class GridPeers(test_grid.GridDiscovery):
    # The base's own test runs in program_GridDiscovery.
    test_nodes_find_each_other_and_survive_a_restart = None

    def add_node(self, **options):
        node = test_transfer.TransferNode(self, len(self.nodes) + 1)
        node.set_options(**options)
        self.nodes.append(node)
        return node

    def stop(self, node):
        node.proc.send_signal(signal.SIGTERM)
        commands.wait(node.proc, HANG_S, node.console)

    def tell(self, node, addresses):
        """Adds network nodes by hand to the stopped node's catalogue, as its Add Node action does."""
        db = sqlite3.connect(os.path.join(node.data_dir, "quillary6_db.sqlite"), timeout=30)
        try:
            with db:
                db.executemany("INSERT INTO nodes (address, is_network, is_manual) VALUES (?, 1, 1)",
                               [(address,) for address in addresses])
        finally:
            db.close()

    def test_nodes_told_of_by_hand_join_up_through_the_peer(self):
        a, b, c = (self.add_node(networkDiscoveryMode="Manual", networkTransferMode="All") for _ in range(3))
        a.start()  # makes its catalogue
        self.stop(a)
        self.tell(a, [b.address, c.address, SILENT])
        a.start()
        b.start()
        c.start()
        self.wait_ready(a, [b, c], HANG_S)
        self.wait_ready(b, [a, c], HANG_S)
        self.wait_ready(c, [a, b], HANG_S)
        # Whichever of the two heard of the other from a first connects, and the other then knows it
        # by that connection: one of them, not a given one, has learned the other's address.
        learned = "learned of GRID node from another node: "
        self.assertTrue(learned + c.address in b.log() or learned + b.address in c.log(),
                        "neither b nor c learned of the other through a")

        c.add_cameras("C", 2)
        self.wait_for(lambda: cameras_of(b, c) == [(2,)], HANG_S, "b does not list c's cameras Ready")
        self.assertTrue(b.ask("Shoot", CameraSelection="All")["msg_result"])
        taken = "SELECT uuid FROM photos WHERE is_saved = 1 ORDER BY uuid"
        self.wait_for(lambda: len(c.query(taken)) == 2, HANG_S, "c's cameras did not fire")
        self.wait_for(lambda: b.query(taken) == c.query(taken), HANG_S, "c's photos did not reach b's catalogue")

        # Named by a, tried by b and c, and forgotten there as discovery forgets a node; a keeps it.
        line = "forgetting GRID node that never answered: " + SILENT
        for n in (b, c):
            self.wait_for(lambda: line in n.log() and SILENT not in n.node_status(), HANG_S,
                          "node %d kept the silent node" % n.index)
        self.assertIn(SILENT, a.node_status())

    def test_a_peer_renames_a_node_and_sets_its_mode(self):
        a, b = self.add_node(), self.add_node()
        a.start()
        b.start()
        self.wait_ready(a, [b], HANG_S)
        self.wait_ready(b, [a], HANG_S)
        own = "SELECT name, network_mode FROM nodes WHERE address = 'local'"

        reply = a.ask("RenameNode", NodeSelection="Single", NodeKey=b.address, NodeName="Booth B")
        self.assertTrue(reply["msg_result"], reply)
        self.wait_for(lambda: b.query(own) == [("Booth B", "P2P")], HANG_S, "b did not take its new name")
        row_of_b = "SELECT name, network_mode FROM nodes WHERE address = '%s'" % b.address
        self.wait_for(lambda: a.query(row_of_b) == [("Booth B", "P2P")], HANG_S, "a's row of b disagrees")

        reply = a.ask("SetNetworkMode", NodeSelection="Single", NodeKey=b.address, NodeNetworkMode="Master")
        self.assertTrue(reply["msg_result"], reply)
        self.wait_for(lambda: b.query(own) == [("Booth B", "Master")], HANG_S, "b did not take its new mode")
        self.assertIn("GRID network mode set to: Master", b.log())
        self.wait_for(lambda: a.query(row_of_b) == [("Booth B", "Master")], HANG_S, "a's row of b disagrees")
        self.assertNotIn("node change refused", b.log())


if __name__ == "__main__":
    test_grid.PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
