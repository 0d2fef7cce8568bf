"""Black-box test of a backup asked of another computer: two headless programs ("--cli --grid --api")
that copy no photos from each other, so the first node's catalogue lists the second's photos without
their files. The first node's External API asks for backups of the second node's photos:

- while the holder has no backup folder open, the photo waits (Pending on both sides); the holder is
  killed and the asking node marks the photo Failed instead of waiting for good;
- restarted with automatic backup on, the holder finishes the copy it had queued and the asking node
  takes Complete from the holder's records;
- a backup asked of the running holder ends Complete on both sides, with the file in the holder's
  backup folder.

The programs run in network namespaces made here (the plumbing of test_grid.py and test_transfer.py).
Without root or the ip tool the test reports itself skipped with the reason.

Usage: test_backup.py PATH_TO_Quillary6 [unittest arguments...]"""

import os
import sys
import unittest

import test_grid
import test_transfer

SETTLE_LIMIT_S = 60


class BackupNode(test_transfer.TransferNode):
    def __init__(self, case, index):
        super().__init__(case, index)
        self.backups = os.path.join(self.root, "backups")
        self.set_options(networkTransferMode="None", backupPath=self.backups, autoBackup=False)

    def status(self, uuid):
        rows = self.query("SELECT backup_status FROM photos WHERE uuid = '%s'" % uuid)
        return rows[0][0] if rows else None


class RemoteBackup(test_transfer.PhotoTransfer):
    # The bases' own tests run in program_GridDiscovery and program_GridTransfer.
    test_every_node_ends_with_every_photo_after_a_kill = None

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
        for key, value in (("qxcamera.test_photo_path", holder.samples), ("qxcamera.test_device_prefix", "H"),
                           ("qxcamera.num_test_devices", "1")):
            self.assertTrue(holder.ask("SetConfig", ConfigKey=key, ConfigValue=value)["msg_result"])
        self.wait_for(lambda: holder.query("SELECT COUNT(*) FROM cameras WHERE status = 'Ready'") == [(1,)], 20,
                      "the holder's camera is not Ready")
        listed = "SELECT uuid FROM photos WHERE location = 'Local Disk' ORDER BY id"
        for shot in (1, 2):
            self.assertTrue(holder.ask("Shoot", CameraSelection="All")["msg_result"])
            self.wait_for(lambda: len(asker.query(listed)) >= shot and len(holder.query(listed)) >= shot, 20,
                          "shot %d did not reach both catalogues" % shot)
        first, second = [row[0] for row in holder.query(listed)]
        self.assertEqual(asker.query("SELECT SUM(is_saved) FROM photos"), [(0,)], "the asker copied a photo")

        # No backup folder open on the holder: the copy waits there, and here.
        self.assertTrue(asker.ask("Backup", PhotoSelection="Single", PhotoKey=first)["msg_result"])
        self.wait_status(holder, first, "Pending", 20)
        self.assertEqual(asker.status(first), "Pending")

        # The holder is lost: nothing is left to finish or report the backup.
        holder.kill()
        self.wait_status(asker, first, "Failed", test_grid.NODE_TIMEOUT_S + 10)

        # Back with automatic backup on, it finishes its queue, and its records bring Complete here.
        holder.set_options(autoBackup=True)
        holder.start()
        self.wait_status(holder, first, "Complete")
        self.wait_status(asker, first, "Complete")

        # A backup asked of the running holder ends Complete on both sides.
        self.assertTrue(asker.ask("Backup", PhotoSelection="Single", PhotoKey=second)["msg_result"])
        self.wait_status(holder, second, "Complete")
        self.wait_status(asker, second, "Complete")
        copied = [f for _, _, names in os.walk(holder.backups) for f in names]
        self.assertEqual(len(copied), 2, copied)


if __name__ == "__main__":
    test_grid.PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
