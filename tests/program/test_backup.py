"""Black-box test of a backup asked of another computer: two headless programs ("--cli --grid --api")
that copy no photos from each other, so the first node's catalogue lists the second's photos without
their files. The first node's External API asks for backups of the second node's photos; automatic
backup stays off on both, and nobody opens the holder's backup by hand:

- while the holder has no backup folder, it refuses with the reason, and the asking node marks the
  photo Failed at once and logs why instead of waiting for a copy nobody will make;
- restarted with a backup folder, the holder opens its backup when asked and backs up what it is
  asked, and the asking node ends with Complete for the photo it asked again and for a new one, the
  files in the holder's backup folder.

A holder lost while its copy waits is pinned down by the in-process grid tests. The programs run in
network namespaces made here (the plumbing of test_grid.py and test_transfer.py). Without root or the
ip tool the test reports itself skipped with the reason.

Usage: test_backup.py PATH_TO_Quillary6 [unittest arguments...]"""

import os
import sys
import unittest

import test_grid
import test_transfer

# Hang guards only: every wait ends as soon as what it waits for is there.
SETTLE_LIMIT_S = 120


class BackupNode(test_transfer.TransferNode):
    def __init__(self, case, index):
        super().__init__(case, index)
        self.backups = os.path.join(self.root, "backups")
        self.set_options(networkTransferMode="None", backupPath="", autoBackup=False)

    def status(self, uuid):
        rows = self.query("SELECT backup_status FROM photos WHERE uuid = '%s'" % uuid)
        return rows[0][0] if rows else None


class RemoteBackup(test_transfer.PhotoTransfer):
    # The bases' own tests run in program_GridDiscovery and program_GridTransfer.
    test_every_node_ends_with_every_photo_after_a_kill = None
    test_large_copies_keep_the_holder_connected = None

    def add_node(self):
        node = BackupNode(self, len(self.nodes) + 1)
        self.nodes.append(node)
        return node

    def wait_status(self, node, uuid, wanted, seconds=SETTLE_LIMIT_S):
        self.wait_for(lambda: node.status(uuid) == wanted, seconds,
                      "node %d: backup of %s is %s, not %s" % (node.index, uuid, node.status(uuid), wanted), node)

    def test_a_remote_backup_ends(self):
        asker, holder = self.add_node(), self.add_node()
        for n in (asker, holder):
            n.start()
        self.wait_ready(asker, [holder])
        self.wait_ready(holder, [asker])
        holder.add_cameras("H", 1)
        self.wait_for(lambda: holder.query("SELECT COUNT(*) FROM cameras WHERE status = 'Ready'") == [(1,)],
                      SETTLE_LIMIT_S,
                      "the holder's camera is not Ready")
        listed = "SELECT uuid FROM photos WHERE location = 'Local Disk' ORDER BY id"
        for shot in (1, 2):
            self.assertTrue(holder.ask("Shoot", CameraSelection="All")["msg_result"])
            self.wait_for(lambda: len(asker.query(listed)) >= shot and len(holder.query(listed)) >= shot,
                          SETTLE_LIMIT_S,
                          "shot %d did not reach both catalogues" % shot)
        first, second = [row[0] for row in holder.query(listed)]
        self.assertEqual(asker.query("SELECT SUM(is_saved) FROM photos"), [(0,)], "the asker copied a photo")

        # No backup folder on the holder: it refuses, and the photo fails here at once with the reason.
        self.assertIs(asker.ask("Backup", PhotoSelection="Single", PhotoKey=first)["msg_result"], False)
        self.wait_status(asker, first, "Failed")
        self.wait_for(lambda: "(no backup folder is set here)" in asker.log(), SETTLE_LIMIT_S,
                      "the asker did not log the holder's reason", asker)
        self.assertEqual(holder.status(first), "None")

        # Back with a backup folder, it opens its backup when asked and backs up what it is asked, the
        # failed photo again included.
        holder.kill()
        self.wait_for(lambda: asker.node_status().get(holder.address) != "Ready", SETTLE_LIMIT_S,
                      "the asker did not drop the killed holder")
        holder.set_options(backupPath=holder.backups)
        holder.start()
        self.wait_ready(asker, [holder], SETTLE_LIMIT_S)
        for uuid in (first, second):
            self.assertTrue(asker.ask("Backup", PhotoSelection="Single", PhotoKey=uuid)["msg_result"])
            self.wait_status(holder, uuid, "Complete")
            self.wait_status(asker, uuid, "Complete")
        copied = [f for _, _, names in os.walk(holder.backups) for f in names]
        self.assertEqual(len(copied), 2, copied)


if __name__ == "__main__":
    test_grid.PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
