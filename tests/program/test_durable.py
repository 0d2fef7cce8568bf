"""Black-box tests of what survives a hard stop and a damaged catalogue: the headless program ("--cli
--api", no grid network) with simulated cameras, killed with SIGKILL while it downloads, and started on
catalogue files that are not databases any more.

Usage: test_durable.py PATH_TO_Quillary6 PATH_TO_quillary6ctl README [unittest arguments...]"""

import glob
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

import zmq

import commands
import test_api
from test_api import ApiCase

NUM_CAMERAS = 6
SHOTS = 5
ROUNDS = 4
PHOTO_PADDING = 8 * 1024 * 1024
DB_NAME = "quillary6_db.sqlite"


class DurableCase(ApiCase):
    def db_path(self):
        return os.path.join(self.data_dir, DB_NAME)

    def photo_files(self):
        """Every photo file a download left, by full path."""
        found = set()
        for base in (self.home, self.data_home):
            for path in glob.glob(os.path.join(base, "**", "LMP_*"), recursive=True):
                if os.path.isfile(path):
                    found.add(os.path.realpath(path))
        return found

    def catalogued_files(self):
        db = sqlite3.connect(self.db_path(), timeout=60)
        try:
            rows = db.execute("SELECT filename FROM photos WHERE location = 'Local Disk'").fetchall()
        finally:
            db.close()
        return {os.path.realpath(r[0]) for r in rows if r[0]}

    def stop(self):
        self.assertTrue(self.ask("Shutdown")["msg_result"])
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-4000:])

    def journal_entries(self):
        """The state of each download journal entry."""
        journal = os.path.join(self.data_dir, "downloads")
        states = []
        for name in sorted(os.listdir(journal) if os.path.isdir(journal) else []):
            # A running program writes an entry beside it and renames it into place: that file is not
            # an entry yet, and it may be gone by the time it is opened.
            if name.endswith(".tmp"):
                continue
            try:
                with open(os.path.join(journal, name)) as f:
                    states += [l[len("state="):].strip() for l in f if l.startswith("state=")] or ["?"]
            except FileNotFoundError:
                continue  # the program ended that entry since the listing
        return states

    def unsettled_entries(self):
        """Journal entries other than the owed downloads of photos still on a camera."""
        return [state for state in self.journal_entries() if state != "owed"]


class CardCase(DurableCase):
    """Simulated cameras with cards in the test's folder and one large sample photo."""

    def setUp(self):
        super().setUp()
        # One sample, made large (padding after the image's end marker, which readers ignore), so that a
        # file is a while in the writing.
        with open(os.path.join(test_api.SAMPLES, "ExifTool.jpg"), "rb") as f:
            jpeg = f.read()
        for name in os.listdir(self.photos):
            os.remove(os.path.join(self.photos, name))
        with open(os.path.join(self.photos, "Big.jpg"), "wb") as f:
            f.write(jpeg + bytes(PHOTO_PADDING))

    def cards(self):
        return os.path.join(self.root, "cards")

    def set_up_cameras(self, count):
        """Simulated cameras that keep their cards in the test's folder, so that their photos outlive a
        kill as a real camera's card does; the card folder is set before the cameras come up."""
        os.makedirs(self.cards(), exist_ok=True)
        for key, value in (("qxcamera.test_card_path", self.cards()), ("qxcamera.test_photo_path", self.photos),
                           ("qxcamera.num_test_devices", str(count))):
            self.assertTrue(self.ask("SetConfig", ConfigKey=key, ConfigValue=value)["msg_result"])
        deadline = time.monotonic() + test_api.CAMERA_LIMIT_S
        while len([c for c in self.ask("Synchronise").get("CameraInfo", [])
                   if c.get("CameraStatus") == "Ready"]) < count:
            self.assertLess(time.monotonic(), deadline, "cameras not Ready")
            time.sleep(0.5)

    def shots(self):
        """(camera serial number, name on the card) of every photo the simulated cameras took."""
        taken = set()
        for name in os.listdir(self.cards()):
            if not name.endswith(".card"):
                continue
            with open(os.path.join(self.cards(), name)) as f:
                for line in f:
                    if line.startswith("photos "):
                        taken |= {(name[:-len(".card")], "TEST_%d.jpg" % h) for h in range(1, int(line.split()[1]) + 1)}
        return taken

    def photo_rows(self):
        """(serial number, name on the card) -> (uuid, location, filename) of every photo of a camera."""
        db = sqlite3.connect(self.db_path(), timeout=60)
        try:
            rows = db.execute("SELECT c.serial_number, p.original_path, p.uuid, p.location, p.filename "
                              "FROM photos p JOIN cameras c ON c.id = p.camera_id").fetchall()
        finally:
            db.close()
        found = {}
        for serial, original, uuid, location, filename in rows:
            self.assertNotIn((serial, original), found, "one row per shot")
            found[(serial, original)] = (uuid, location, filename)
        return found

    def recover(self, round_no):
        """After the restart: the cameras relink the catalogue's photos still on their cards, an import
        adds the shots the catalogue never heard of, and a Download fetches every photo still on a
        camera. Bounded: the requests repeat only while the relink or the import is under way."""
        shots = self.shots()
        deadline = time.monotonic() + 2 * test_api.PHOTO_LIMIT_S
        while True:
            rows = self.photo_rows()
            unknown = shots - set(rows)
            on_camera = [v[0] for v in rows.values() if v[1] == "Camera"]
            if not unknown and not on_camera:
                return
            self.assertLess(time.monotonic(), deadline, "round %d: shots not recovered: unknown %r, on camera %r\n%s"
                            % (round_no, sorted(unknown), on_camera, self.read_console()[-6000:]))
            if unknown:
                self.ask("ImportPhotos", CameraSelection="All")
            for uuid in on_camera:
                self.ask("Download", PhotoSelection="Single", PhotoKey=uuid)
            time.sleep(0.5)


class KilledDownloads(CardCase):
    def test_every_shot_ends_on_disk_and_catalogued_after_a_kill_during_a_burst(self):
        rng = random.Random(70)
        for round_no in range(ROUNDS):
            if round_no:
                self.tearDown()
                self.setUp()
            self.start()
            self.set_up_cameras(NUM_CAMERAS)
            self.events(0.5)
            # The shots go out at once, each on its own socket, and the kill comes as soon as a new
            # photo file shows on disk (bounded): mid-write, or just before the catalogue hears of it.
            before = self.photo_files()
            shooters = []
            for _ in range(SHOTS):
                sock = self.context.socket(zmq.REQ)
                sock.setsockopt(zmq.LINGER, 0)
                sock.connect(self.endpoint)
                sock.send(json.dumps({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All"}).encode())
                shooters.append(sock)
            deadline = time.monotonic() + test_api.PHOTO_LIMIT_S
            wanted = 1 + rng.randrange(NUM_CAMERAS)
            while len(self.photo_files() - before) < wanted and time.monotonic() < deadline:
                time.sleep(0.001)
            self.assertTrue(self.photo_files() - before,
                            "round %d: no photo file appeared:\n%s" % (round_no, self.read_console()[-6000:]))
            self.proc.send_signal(signal.SIGKILL)
            commands.wait(self.proc, test_api.STOP_LIMIT_S, self.console)
            for sock in shooters:
                sock.close(linger=0)

            # The restart settles the journal before anything else, before the cameras come up.
            self.start()
            files, catalogued = self.photo_files(), self.catalogued_files()
            self.assertEqual(files - catalogued, set(), "round %d: photo files the catalogue lacks" % round_no)
            self.assertEqual(catalogued - files, set(), "round %d: catalogued files not on disk" % round_no)
            self.assertEqual(self.unsettled_entries(), [],
                             "round %d: the start left download journal entries unsettled" % round_no)

            # A kill can come after a camera stored a photo and before the program heard of it: one card
            # holds a photo more than the catalogue knows.
            card = os.path.join(self.cards(), sorted(n for n in os.listdir(self.cards()) if n.endswith(".card"))[0])
            with open(card) as f:
                lines = f.read().splitlines()
            lines = ["photos %d" % (int(l.split()[1]) + 1) if l.startswith("photos ") else l for l in lines]
            with open(card, "w") as f:
                f.write("\n".join(lines) + "\n")

            # Every shot still on a card comes down, and nothing is left at "Camera".
            self.set_up_cameras(NUM_CAMERAS)
            self.recover(round_no)
            self.stop()
            rows = self.photo_rows()
            self.assertTrue(self.shots(), "round %d: the cameras kept their cards" % round_no)
            self.assertEqual(set(rows), self.shots(), "round %d: every shot is catalogued" % round_no)
            for key, (uuid, location, filename) in rows.items():
                self.assertEqual(location, "Local Disk", "round %d: %r" % (round_no, key))
                self.assertTrue(filename and os.path.isfile(filename), "round %d: %r on disk" % (round_no, key))
            self.assertEqual(self.photo_files(), self.catalogued_files(), "round %d" % round_no)

    def test_downloads_recorded_in_the_catalogue_leave_no_journal_entries(self):
        self.start()
        for key, value in (("qxcamera.test_photo_path", self.photos), ("qxcamera.num_test_devices", "2")):
            self.assertTrue(self.ask("SetConfig", ConfigKey=key, ConfigValue=value)["msg_result"])
        deadline = time.monotonic() + test_api.CAMERA_LIMIT_S
        while len([c for c in self.ask("Synchronise").get("CameraInfo", []) if c.get("CameraStatus") == "Ready"]) < 2:
            self.assertLess(time.monotonic(), deadline, "cameras not Ready")
            time.sleep(0.5)
        self.assertTrue(self.ask("Shoot", CameraSelection="All")["msg_result"])
        journal = os.path.join(self.data_dir, "downloads")

        def entries():
            return os.listdir(journal) if os.path.isdir(journal) else []
        deadline = time.monotonic() + test_api.PHOTO_LIMIT_S
        while len(self.catalogued_files()) < 2 or entries():
            self.assertLess(time.monotonic(), deadline, "entries left: %r" % entries())
            time.sleep(0.1)
        self.assertTrue(os.path.isdir(journal), "the downloads were journalled")
        self.assertEqual(self.photo_files(), self.catalogued_files())
        self.stop()


class StoppedDownloads(CardCase):
    """An orderly stop (SIGTERM, SIGINT, the API's Shutdown; headless and with the window) right after
    Shoots that were answered: the photos already shot are saved and catalogued before the program ends; past the stop's limit they
    stay on the cards and the next start fetches them without being asked."""

    CAMERAS = 4

    def start_desktop(self):
        """The desktop mode (its window offscreen), with a language set so that no first-run prompt
        waits, and its notice download sent to a closed loopback port."""
        path = os.path.join(self.data_dir, "quillary6_options.json")
        with open(path) as f:
            options = json.load(f)
        options.update(language="en", checkForUpdates=False)
        with open(path, "w") as f:
            json.dump(options, f)
        self.env.update(all_proxy="http://127.0.0.1:1", http_proxy="http://127.0.0.1:1",
                        https_proxy="http://127.0.0.1:1", no_proxy="")
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen([test_api.PROGRAM, "--api"], env=self.env, cwd=self.root,
                                         stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + test_api.START_LIMIT_S
        while "opened External API req/rep server on:  " + self.endpoint not in self.read_console():
            self.assertIsNone(self.proc.poll(), "the program ended early:\n" + self.read_console())
            self.assertLess(time.monotonic(), deadline, "the API did not open:\n" + self.read_console())
            time.sleep(0.05)
        self.connect()

    def shoot_then_stop(self, how, shots, origins=()):
        """Answered Shoots (the i-th tagged with origins[i] where one is given), then the stop."""
        for i in range(shots):
            tag = origins[i] if i < len(origins) else None
            reply = self.ask("Shoot", CameraSelection="All", **({} if tag is None else {"PhotoOrigin": tag}))
            self.assertTrue(reply["msg_result"], reply)
        if how == "Shutdown":
            self.req.send(json.dumps({"msg_type": "Request", "msg_id": "Shutdown"}).encode())
        else:
            self.proc.send_signal(how)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-6000:])

    def origins(self):
        """(serial number, name on the card) -> the origin its catalogue row gives."""
        db = sqlite3.connect(self.db_path(), timeout=60)
        try:
            rows = db.execute("SELECT c.serial_number, p.original_path, p.origin "
                              "FROM photos p JOIN cameras c ON c.id = p.camera_id").fetchall()
        finally:
            db.close()
        return {(serial, original): origin for serial, original, origin in rows}

    def on_disk(self, rows):
        return {key for key, (_, location, filename) in rows.items()
                if location == "Local Disk" and filename and os.path.isfile(filename)}

    def test_a_stop_right_after_a_shoot_keeps_every_photo(self):
        kept = []
        rounds = ((signal.SIGTERM, False), (signal.SIGINT, False), ("Shutdown", False), (signal.SIGTERM, True),
                  ("Shutdown", True))
        for round_no, (how, desktop) in enumerate(rounds):
            if round_no:
                self.tearDown()
                self.setUp()
            if desktop:
                self.start_desktop()
            else:
                self.start()
            self.set_up_cameras(self.CAMERAS)
            self.shoot_then_stop(how, 1)
            shots, rows = self.shots(), self.photo_rows()
            self.assertEqual(len(shots), self.CAMERAS, "%s: one shot per camera" % how)
            kept.append(len(self.on_disk(rows) & shots))
            self.assertEqual(self.on_disk(rows), shots, "%s: every photo saved and catalogued\n%s"
                             % (how, self.read_console()[-6000:]))
            self.assertEqual(self.photo_files(), self.catalogued_files(), str(how))
            self.assertEqual(self.journal_entries(), [], "%s: nothing left to settle" % how)
            self.assertIn("stop waits for the photos of shots already taken", self.read_console(), str(how))
        print("photos kept per stop (headless SIGTERM, SIGINT, Shutdown; desktop SIGTERM, Shutdown): %r of %d"
              % (kept, self.CAMERAS), file=sys.stderr)

    def test_shoots_sent_just_before_a_stop_are_each_answered(self):
        # Two Shoots 0.8 s apart, the stop a moment after the second, its wait cut short: each one has its
        # answer before the program ends, true, or false naming the stop; none is left to the client's
        # time-out.
        self.start()
        self.set_up_cameras(self.CAMERAS)
        self.assertTrue(self.ask("SetConfig", ConfigKey="qx.stop_download_limit_ms", ConfigValue="100")["msg_result"])
        answers = []
        for before_stop in (0.08, 0.14):
            socks = []
            for pause in (0.8, before_stop):
                sock = self.context.socket(zmq.REQ)
                sock.setsockopt(zmq.RCVTIMEO, test_api.REPLY_LIMIT_MS)
                sock.setsockopt(zmq.LINGER, 0)
                sock.connect(self.endpoint)
                sock.send(json.dumps({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All"}).encode())
                socks.append(sock)
                time.sleep(pause)
            self.proc.send_signal(signal.SIGTERM)
            try:
                for sock in socks:
                    try:
                        reply = json.loads(sock.recv())
                    except zmq.Again:
                        self.fail("a Shoot %.2f s before the stop got no answer\n%s"
                                  % (before_stop, self.read_console()[-6000:]))
                    answers.append(reply)
                    if not reply["msg_result"]:
                        self.assertIn("stopping", reply.get("msg_error", ""), reply)
            finally:
                for sock in socks:
                    sock.close(linger=0)
            self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-6000:])
            self.start()
            self.set_up_cameras(self.CAMERAS)
        self.stop()
        print("Shoots just before a stop: %r" % [(a["msg_result"], a.get("msg_error", "")[:80]) for a in answers],
              file=sys.stderr)

    def test_a_stop_past_its_limit_leaves_the_photos_on_the_cameras_and_the_next_start_fetches_them(self):
        # Photos of 32 MiB take about a second each to come down: three Shoots leave downloads queued.
        with open(os.path.join(self.photos, "Big.jpg"), "rb+") as f:
            f.seek(0, os.SEEK_END)
            f.write(bytes(24 * 1024 * 1024))
        self.start()
        self.set_up_cameras(self.CAMERAS)
        self.assertTrue(self.ask("SetConfig", ConfigKey="qx.stop_download_limit_ms", ConfigValue="0")["msg_result"])
        # Each Shoot's photos keep its origin whether they came down before the stop or after the next
        # start: a tag, none (catalogued "external", as a shot taken on the camera itself is), another
        # tag. (A Shoot from another computer reaches the cameras by the same request, with its tag.)
        tags = ("session-1", None, "session-3")
        self.shoot_then_stop(signal.SIGTERM, 3, tags)
        shots = self.shots()
        self.assertEqual(len(shots), 3 * self.CAMERAS)
        # The downloads under way at the limit end their files (catalogued at the next start); the
        # ones queued behind them stay on the cards, owed.
        states = self.journal_entries()
        self.assertIn("owed", states, "the stop waited for every download")
        self.assertEqual(set(states) - {"owed", "complete"}, set(), states)
        self.assertIn("photos not brought in", self.read_console())
        # The next start: the journal's complete files are catalogued, the rest comes down from the
        # cards as the cameras connect, with no request for it.
        self.start()
        self.set_up_cameras(self.CAMERAS)
        deadline = time.monotonic() + 2 * test_api.PHOTO_LIMIT_S
        while self.on_disk(self.photo_rows()) != shots:
            self.assertLess(time.monotonic(), deadline, "not fetched: %r, journal %r\n%s"
                            % (sorted(shots - self.on_disk(self.photo_rows())), self.journal_entries(),
                               self.read_console()[-6000:]))
            time.sleep(0.5)
        self.stop()
        self.assertEqual(self.photo_files(), self.catalogued_files())
        self.assertEqual(self.journal_entries(), [])
        origins = self.origins()
        expected = {(serial, name): tags[int(name[len("TEST_"):-len(".jpg")]) - 1] or "external"
                    for serial, name in shots}
        wrong = sorted((key, origins.get(key), want) for key, want in expected.items() if origins.get(key) != want)
        self.assertEqual(wrong, [], "photos catalogued with another origin than their Shoot's (photo, got, wanted)")
        print("past the limit: %d of %d photos left on the cameras, %d saved by the downloads under way; all "
              "catalogued or fetched by the next start" % (states.count("owed"), len(shots), states.count("complete")),
              file=sys.stderr)


class LostCamera(CardCase):
    """A camera lost in the middle of a download and back a few seconds later, its card kept: a Download
    request for every photo is answered within the usual bound, the photo the camera owes fetched or
    named in the refusal, and the stop leaves no request behind."""

    def test_a_download_after_the_camera_came_back_is_answered(self):
        # About 128 MiB: four seconds on its way (still through memory), so the camera goes in the
        # middle of it.
        with open(os.path.join(self.photos, "Big.jpg"), "rb+") as f:
            f.seek(0, os.SEEK_END)
            f.write(bytes(120 * 1024 * 1024))
        self.start()
        self.set_up_cameras(1)
        self.assertTrue(self.ask("Shoot", CameraSelection="All")["msg_result"])
        deadline = time.monotonic() + test_api.PHOTO_LIMIT_S
        while "SIMULATE photo from" not in self.read_console():
            self.assertLess(time.monotonic(), deadline, "no download began:\n" + self.read_console()[-4000:])
            time.sleep(0.005)
        self.assertTrue(self.ask("SetConfig", ConfigKey="qxcamera.num_test_devices", ConfigValue="0")["msg_result"])
        time.sleep(3)
        self.assertIn("failed to download: LMP_1", self.read_console(), "the camera went before the photo came")
        self.set_up_cameras(1)
        shots = self.shots()
        self.assertEqual(len(shots), 1)
        reply = self.ask("Download", PhotoSelection="All")
        console = self.read_console()
        self.assertNotIn("not answered", console, console[-6000:])
        rows = self.photo_rows()
        self.assertEqual(set(rows), shots)
        ((uuid, location, filename),) = rows.values()
        if reply["msg_result"]:
            deadline = time.monotonic() + test_api.PHOTO_LIMIT_S
            while location != "Local Disk":
                self.assertLess(time.monotonic(), deadline, "answered but not saved:\n" + console[-6000:])
                time.sleep(0.1)
                ((uuid, location, filename),) = self.photo_rows().values()
            self.assertTrue(filename and os.path.isfile(filename))
        else:
            self.assertIn(uuid, json.dumps(reply), "a refusal names the photo: %r" % reply)
        self.stop()
        console = self.read_console()
        for line in ("discarding", "outstanding requests"):
            self.assertNotIn(line, console, console[-6000:])
        print("lost camera's Download answered %s" % ("true" if reply["msg_result"] else "false: %r" % reply),
              file=sys.stderr)


class DamagedCatalogue(DurableCase):
    def check_set_aside(self, kept_as, original):
        console = self.read_console()
        self.assertIn("database damaged, kept as: %s" % kept_as, console)
        self.assertTrue(os.path.lexists(kept_as), kept_as)
        if original is not None:
            with open(kept_as, "rb") as f:
                self.assertEqual(f.read(), original, "the damaged file is kept as it was")
        db = sqlite3.connect(self.db_path(), timeout=60)
        try:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertGreater(db.execute("SELECT COUNT(*) FROM camera_models").fetchone()[0], 0)
        finally:
            db.close()
        reply = self.ask("SetConfig", ConfigKey="qxtest.key", ConfigValue="on")
        self.assertTrue(reply["msg_result"], reply)
        # The status reply tells an API client what the log says.
        status = self.ask("Synchronise")
        self.assertTrue(status["msg_result"])
        self.assertEqual(status.get("DatabaseDamaged"), "database damaged, kept as: %s" % kept_as)

    def test_damaged_file_is_kept_aside_and_a_new_one_made(self):
        # A first run makes a real catalogue to damage; nothing was set aside, so the status says nothing.
        self.start()
        self.assertNotIn("DatabaseDamaged", self.ask("Synchronise"))
        self.stop()
        with open(self.db_path(), "rb") as f:
            real = f.read()
        self.assertGreater(len(real), 4096)
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.db_path() + suffix):
                os.remove(self.db_path() + suffix)

        def text_file(path):
            with open(path, "wb") as f:
                f.write(b"these are my notes, not a catalogue\n" * 40)

        def truncated(path):
            with open(path, "wb") as f:
                f.write(real[:len(real) // 3])

        def scribbled(path):
            data = bytearray(real)
            rng = random.Random(7)
            for i in range(len(data) // 3, len(data) // 3 + 4096):
                data[i] = rng.randrange(256)
            with open(path, "wb") as f:
                f.write(bytes(data))

        # Each case finds the .bad files of the cases before it in place: none is overwritten.
        cases = [("text file", text_file), ("truncated", truncated), ("scribbled", scribbled)]
        for n, (name, damage) in enumerate(cases):
            with self.subTest(case=name):
                for suffix in ("", "-wal", "-shm"):
                    if os.path.isfile(self.db_path() + suffix):
                        os.remove(self.db_path() + suffix)
                damage(self.db_path())
                original = None
                if os.path.isfile(self.db_path()):
                    with open(self.db_path(), "rb") as f:
                        original = f.read()
                self.start()
                kept_as = self.db_path() + ".bad" + ("" if n == 0 else ".%d" % n)
                self.check_set_aside(kept_as, original)
                self.stop()
        for n in range(len(cases)):
            self.assertTrue(os.path.lexists(self.db_path() + ".bad" + ("" if n == 0 else ".%d" % n)))

    def test_catalogue_that_cannot_be_used_ends_the_program(self):
        """A catalogue the program cannot use, and may not set aside, ends it with a clear message and
        stays where and as it is: a damaged file with every name to keep it under taken already, a folder
        in the file's place, and a whole catalogue another program holds locked."""
        self.start()
        self.stop()
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.db_path() + suffix):
                os.remove(self.db_path() + suffix)
        with open(self.db_path(), "rb") as f:
            whole = f.read()

        # Each case leaves the catalogue as it expects to find it again (None: a folder), and the
        # connection that holds its lock. The contents are known beforehand: reading the file here would
        # close a descriptor of it, which drops every lock this process holds on it.
        def no_name_left():
            contents = b"not a catalogue\n" * 100
            with open(self.db_path(), "wb") as f:
                f.write(contents)
            for n in range(1000):
                with open(self.db_path() + ".bad" + ("" if n == 0 else ".%d" % n), "wb"):
                    pass
            return contents, None

        def folder():
            os.makedirs(os.path.join(self.db_path(), "inside"))
            return None, None

        def locked():
            with open(self.db_path(), "wb") as f:
                f.write(whole)
            holder = sqlite3.connect(self.db_path(), isolation_level=None)
            holder.execute("PRAGMA locking_mode=EXCLUSIVE")
            holder.execute("BEGIN EXCLUSIVE")
            holder.execute("SELECT COUNT(*) FROM sqlite_master").fetchall()
            return whole, holder

        cases = [("no name left to keep it under", no_name_left, "unable to set the damaged database aside: "),
                 ("a folder in its place", folder, "failed to open database: "),
                 ("locked by another program", locked, "database busy or unreadable, left as it is: ")]
        for name, make, line in cases:
            with self.subTest(case=name):
                if os.path.isdir(self.db_path()):
                    shutil.rmtree(self.db_path())
                for path in glob.glob(self.db_path() + "*"):
                    os.remove(path)
                before, holder = make()
                try:
                    with open(self.console, "wb") as out:
                        self.proc = subprocess.Popen([test_api.PROGRAM, "--cli", "--api"], env=self.env,
                                                     cwd=self.root, stdout=out, stderr=subprocess.STDOUT)
                    self.assertNotEqual(self.wait_for_exit(), 0)
                finally:
                    if holder is not None:
                        holder.close()
                console = self.read_console()
                self.assertIn(line + self.db_path(), console)
                self.assertIn("cannot run without a database: %s" % self.db_path(), console)
                self.assertIn("cannot open or create the database %s" % self.db_path(), console)
                if before is None:
                    self.assertTrue(os.path.isdir(os.path.join(self.db_path(), "inside")))
                else:
                    with open(self.db_path(), "rb") as f:
                        self.assertEqual(f.read(), before, "the file is left as it was")
                if make is not no_name_left:
                    self.assertEqual(glob.glob(self.db_path() + ".bad*"), [], "nothing was set aside")


if __name__ == "__main__":
    test_api.PROGRAM, test_api.CTL, test_api.README = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
