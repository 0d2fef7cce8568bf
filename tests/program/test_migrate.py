"""Black-box tests of the first start's import from earlier products: "--test" runs the controller's
start and stop, which copy an earlier database and import the earlier JSON files from the earlier
products' data folders beside the program's own.

Usage: test_migrate.py PATH_TO_Quillary6 [unittest arguments...]"""

import glob
import json
import os
import shutil
import sqlite3
import sys
import unittest

import commands
from program_test import ProgramCase

PROGRAM = None

CAMERAS = [
    # Trimmed and cleaned; "Canon" becomes "Canon.Inc"; the orientation name in any case.
    {"serial_number": " 000123 ", "name": " Cam A ", "group": "Front", "make": "Canon", "model": "EOS R5",
     "orientation": "rotate90", "trigger_index": 3, "timestamp": 1700000000123456},
    # Only zeros; "canon" kept; no name gives the model, no group gives no group rows.
    {"serial_number": "000", "make": "canon", "model": "X1"},
    # Members of other JSON types read as empty or 0; an unknown orientation gives "None".
    {"serial_number": "77", "name": 5, "group": ["Back"], "make": "Nikon", "model": "Z9",
     "orientation": "Sideways", "trigger_index": "7"},
    {"serial_number": "55", "make": "Fuji", "model": "X-T5", "group": "Front", "orientation": "FLIPX"},
    # Skipped: a missing serial, make or model, a make that trims to nothing, elements that are no objects.
    {"make": "Sony", "model": "A7"},
    {"serial_number": "9", "model": "A7"},
    {"serial_number": "9", "make": "Sony"},
    {"serial_number": "9", "make": "  ", "model": "A7"},
    5, "camera", [1],
]
NODES = [
    {"address": "10.0.0.2", "endpoint": "tcp://10.0.0.2:5555", "is_manual": True},
    {"address": "10.0.0.3", "is_manual": 1},
    {"address": ""}, {"endpoint": "tcp://10.0.0.4:5555"}, "node",
]
PRESETS = [
    {"name": "Studio", "aperture": "f/8", "iso": 100, "shutter_speed": "1/125", "bogus": "x", "quality": ""},
    {"name": ""}, {"aperture": "f/2"}, 7,
    {"name": "Night", "iso": "3200", "pixel_shift": "On"},
]


class MigrateCase(ProgramCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.data_home, mode=0o700)

    def earlier(self, folder, name, content, data_home=None):
        path = os.path.join(data_home or self.data_home, folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else json.dumps(content).encode())
        return path

    def run_program(self, args=(), env=None, log_dir=None):
        """Runs one start and stop; returns this run's log text."""
        r = commands.run([PROGRAM, "--test"] + list(args), 60, env=env or self.env, cwd=self.root)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(log_dir or self.data_dir, "quillary6_log.txt"), encoding="utf-8-sig") as f:
            log = f.read()
        run = log[log.rindex("identified OS: "):]
        self.assertIn("database closed", run, "the start went on to the end")
        self.assertRegex(run, r"memory usage: .* 0 leaks\n")
        return run

    def query(self, sql, db=None):
        con = sqlite3.connect(db or os.path.join(self.data_dir, "quillary6_db.sqlite"))
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def imported(self, db=None):
        """Every row the import writes, in a form that compares."""
        q = lambda sql: sorted(self.query(sql, db))
        return {
            "models": q("SELECT make, model FROM camera_models WHERE supported = 'UNKNOWN'"),
            "cameras": q("SELECT uuid, serial_number FROM cameras"),
            "metadata": q("SELECT c.uuid, m.name, m.orientation, m.trigger_index, m.group_name, m.notes "
                          "FROM camera_metadata m JOIN cameras c ON c.id = m.camera_id"),
            "groups": q("SELECT name FROM camera_groups"),
            "members": q("SELECT c.uuid, g.name FROM camera_group_memberships x JOIN cameras c ON c.id = x.camera_id "
                         "JOIN camera_groups g ON g.id = x.group_id"),
            "nodes": q("SELECT address, endpoint, is_manual FROM nodes"),
            "presets": q("SELECT p.name, s.setting_name, s.setting_value FROM camera_presets p "
                         "LEFT JOIN camera_preset_settings s ON s.preset_id = p.id"),
        }


class Import(MigrateCase):
    def write_earlier_files(self):
        self.camera_db = self.earlier("Lumquist 5", "lumquist5_db.json", {"cameras": CAMERAS, "nodes": NODES})
        self.presets = self.earlier("Lumquist 4", "lumquist4_presets.json", {"camerapresets": PRESETS})
        # Found after the version 4 file, so passed over.
        self.earlier("Lumquist 3", "lumquist3_presets.json", {"camerapresets": [{"name": "Old", "iso": "50"}]})

    def test_first_start_imports_and_later_starts_do_not(self):
        self.write_earlier_files()
        log = self.run_program()
        self.assertEqual(self.imported(), {
            "models": [("Canon.Inc", "EOS R5"), ("Fuji", "X-T5"), ("Nikon", "Z9"), ("canon", "X1")],
            "cameras": [("Canon.Inc|EOS R5|123", "123"), ("Fuji|X-T5|55", "55"), ("Nikon|Z9|77", "77"),
                        ("canon|X1|0", "0")],
            "metadata": [("Canon.Inc|EOS R5|123", "Cam A", "Rotate90", 3, None, None),
                         ("Fuji|X-T5|55", "X-T5", "FlipX", 0, None, None),
                         ("Nikon|Z9|77", "Z9", "None", 0, None, None),
                         ("canon|X1|0", "X1", "None", 0, None, None)],
            "groups": [("Front",)],
            "members": [("Canon.Inc|EOS R5|123", "Front"), ("Fuji|X-T5|55", "Front")],
            # The imported peers, and this computer's own row that the grid adds when it opens.
            "nodes": [("10.0.0.2", "tcp://10.0.0.2:5555", 1), ("10.0.0.3", "", 0), ("local", "", 0)],
            "presets": [("Night", "iso", "3200"), ("Night", "pixel_shift", "On"),
                        ("Studio", "aperture", "f/8"), ("Studio", "shutter_speed", "1/125")],
        })
        # The timestamp's whole seconds as a UTC date and time.
        self.assertEqual(self.query("SELECT m.last_modified FROM camera_metadata m JOIN cameras c ON c.id = m.camera_id "
                                    "WHERE c.uuid = 'Canon.Inc|EOS R5|123'"), [("2023-11-14 22:13:20",)])
        for line in ["migrated preset: Studio", "migrated preset: Night",
                     "migrated camera presets from: " + self.presets,
                     "migrated camera: Canon.Inc, EOS R5, SN: 123", "migrated camera: canon, X1, SN: 0",
                     "migrated node: 10.0.0.2", "migrated node: 10.0.0.3",
                     "migrated camera DB from: " + self.camera_db]:
            self.assertIn(line, log)
        self.assertLess(log.index("database opened: "), log.index("migrated camera presets from: "))
        self.assertLess(log.index("migrated camera presets from: "), log.index("migrated camera DB from: "))
        self.assertNotIn("Lumquist 3", log)
        self.assertNotIn("Lumquist 6", log)

        # The database file exists now: the next start imports nothing, even from changed files.
        first = self.imported()
        self.earlier("Lumquist 5", "lumquist5_db.json", {"cameras": [{"serial_number": "1", "make": "A", "model": "B"}]})
        log = self.run_program()
        self.assertNotIn("migrated", log)
        self.assertEqual(self.imported(), first)

    def test_screenshot_mode_imports_nothing(self):
        self.write_earlier_files()
        self.earlier("Lumquist 6", "lumquist6_db.sqlite", b"x" * 4096)
        # Screenshot mode keeps its files in the current folder.
        log = self.run_program(["-s", "shot"], log_dir=self.root)
        self.assertNotIn("migrated", log)
        db = os.path.join(self.root, "quillary6_db.sqlite")
        self.assertEqual(self.query("SELECT count(*) FROM cameras", db), [(0,)])
        self.assertEqual(self.query("SELECT count(*) FROM camera_presets", db), [(0,)])

    def test_files_that_cannot_be_read(self):
        cases = [
            # (presets file, camera file, lines expected in the log)
            (b"{}", b"{broken", ["migrated camera presets from: ", "unable to read previous camera database",
                                 "failed to migrate camera DB from: "]),
            (b"[1, 2]", b"", ["migrated camera presets from: ", "unable to read previous camera database"]),
            (b"{\"camerapresets\": {\"name\": \"X\"}", b"{\"cameras\": {\"serial_number\": \"1\"}, \"nodes\": 4}",
             ["unable to read previous camera presets", "failed to migrate camera presets from: ",
              "migrated camera DB from: "]),
        ]
        for presets, cameras, lines in cases:
            with self.subTest(presets=presets, cameras=cameras):
                shutil.rmtree(self.data_home)
                self.earlier("Lumquist 5", "lumquist5_presets.json", presets)
                self.earlier("Lumquist 5", "lumquist5_db.json", cameras)
                log = self.run_program()
                at = 0
                for line in lines:
                    found = log.find(line, at)
                    self.assertGreaterEqual(found, 0, "%r missing or out of order in:\n%s" % (line, log))
                    at = found + len(line)
                rows = self.imported()
                self.assertEqual(rows["cameras"], [])
                self.assertEqual(rows["presets"], [])


class Copy(MigrateCase):
    def seed_database(self):
        """A database in this program's own layout, as the earlier product kept it."""
        seed_home = os.path.join(self.root, "seed")
        env = dict(self.env, XDG_DATA_HOME=seed_home)
        self.run_program(env=env, log_dir=os.path.join(seed_home, "Quillary 6"))
        path = self.earlier("Lumquist 6", "lumquist6_db.sqlite", b"")
        shutil.copyfile(os.path.join(seed_home, "Quillary 6", "quillary6_db.sqlite"), path)
        return path

    def test_copied_database_keeps_its_wal_rows_and_its_values(self):
        source = self.seed_database()
        con = sqlite3.connect(source, isolation_level=None)
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("PRAGMA wal_autocheckpoint=0")
        con.execute("INSERT INTO camera_models (make, model) VALUES ('Fuji', 'X-T5')")
        con.execute("INSERT INTO cameras (camera_model_id, uuid, serial_number) "
                    "SELECT id, 'Fuji|X-T5|55', '55' FROM camera_models WHERE make = 'Fuji' AND model = 'X-T5'")
        con.execute("INSERT INTO camera_metadata (camera_id, name, group_name, orientation, trigger_index, notes) "
                    "SELECT id, 'Copied Name', 'Left', 'Rotate180', 9, 'kept' FROM cameras")
        con.execute("INSERT INTO camera_presets (name) VALUES ('Studio')")
        con.execute("INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) "
                    "SELECT id, 'aperture', 'f/1.4' FROM camera_presets")
        # The connection stays open, so its transactions are still only in the "-wal" file.
        self.assertGreater(os.path.getsize(source + "-wal"), 0)
        try:
            self.earlier("Lumquist 5", "lumquist5_db.json", {"cameras": [
                {"serial_number": "55", "name": "Old Name", "group": "Back", "make": "Fuji", "model": "X-T5"},
                {"serial_number": "8", "name": "New", "group": "Back", "make": "Nikon", "model": "Z8"}]})
            self.earlier("Lumquist 5", "lumquist5_presets.json", {"camerapresets": [
                {"name": "Studio", "aperture": "f/8", "iso": "100"}, {"name": "Night", "iso": "3200"}]})
            log = self.run_program()
        finally:
            con.close()
        self.assertIn("migrated camera DB from: " + source, log)
        self.assertLess(log.index("migrated camera DB from: " + source), log.index("database opened: "))
        rows = self.imported()
        self.assertEqual(rows["metadata"], [("Fuji|X-T5|55", "Copied Name", "Rotate180", 9, "Left", "kept"),
                                            ("Nikon|Z8|8", "New", "None", 0, None, None)])
        self.assertEqual(rows["members"], [("Nikon|Z8|8", "Back")])
        self.assertEqual(rows["presets"], [("Night", "iso", "3200"), ("Studio", "aperture", "f/1.4")])
        self.assertEqual(glob.glob(os.path.join(self.data_dir, "*.tmp*")), [])

    def test_failed_copy_leaves_no_file(self):
        source = self.earlier("Lumquist 6", "lumquist6_db.sqlite", b"not a database " * 512)
        self.earlier("Lumquist 5", "lumquist5_db.json", {"cameras": [CAMERAS[0]]})
        log = self.run_program()
        self.assertIn("failed to migrate camera DB from: " + source, log)
        self.assertEqual(glob.glob(os.path.join(self.data_dir, "*.tmp*")), [])
        # A fresh database, and the JSON files are still imported into it.
        self.assertIn("loaded database schema: version -1 -> 2", log)
        self.assertEqual(self.imported()["cameras"], [("Canon.Inc|EOS R5|123", "123")])


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
