"""Black-box tests of the External API: the headless program ("--cli --api") with its request and event
sockets on free loopback ports, driven by a ZeroMQ client (Debian's python3-zmq) and by quillary6ctl.

The cameras are the simulated ones, configured through SetConfig.

Usage: test_api.py PATH_TO_Quillary6 PATH_TO_quillary6ctl README [unittest arguments...]"""

import glob
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

import zmq

import commands
from loopback import free_port

PROGRAM = None
CTL = None
README = None
# The tree's own copies of camera JPEGs: a simulated camera without a sample file reports no photo.
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "photos", "samples")

# Generous limits: the build machines may have two cores and run other tests alongside.
START_LIMIT_S = 60
REPLY_LIMIT_MS = 60000
# The bound of a wait for a process to end or to run to its end: a hang guard only, each wait returns
# as soon as the process has ended.
PROCESS_LIMIT_S = 300
STOP_LIMIT_S = PROCESS_LIMIT_S
CAMERA_LIMIT_S = 60
PHOTO_LIMIT_S = 60
NUM_CAMERAS = 4
# The README's "Try it" commands, from the start to the end of the program.
TRY_IT_LIMIT_S = 180


class ApiCase(unittest.TestCase):
    """A throw-away HOME and data folder, the program on free loopback ports, a REQ and a SUB client."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qx_api_")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        self.data_home = os.path.join(self.root, "data")
        self.data_dir = os.path.join(self.data_home, "Quillary 6")
        for d in (self.home, self.runtime, self.data_dir):
            os.makedirs(d, mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QX_", "XDG_", "QUILLARY6CTL_"))}
        self.env.update(HOME=self.home, XDG_DATA_HOME=self.data_home, XDG_RUNTIME_DIR=self.runtime,
                        QT_QPA_PLATFORM="offscreen", TMPDIR=self.root)
        self.endpoint = "tcp://127.0.0.1:%d" % free_port()
        self.events_endpoint = "tcp://127.0.0.1:%d" % free_port()
        # The tool finds the program through its environment, as a user's shell would set it.
        self.env.update(QUILLARY6CTL_ENDPOINT=self.endpoint, QUILLARY6CTL_EVENTS=self.events_endpoint)
        with open(os.path.join(self.data_dir, "quillary6_options.json"), "w") as f:
            json.dump({"apiServerEndpoint": self.endpoint, "apiPublisherEndpoint": self.events_endpoint}, f)
        self.photos = os.path.join(self.root, "samples")
        os.makedirs(self.photos)
        if os.path.isdir(SAMPLES):
            for name in os.listdir(SAMPLES):
                if name.endswith(".jpg"):
                    shutil.copy(os.path.join(SAMPLES, name), self.photos)
        self.context = zmq.Context()
        self.req = None
        self.sub = None
        self.proc = None
        self.console = os.path.join(self.root, "console.txt")

    def tearDown(self):
        for s in (self.req, self.sub):
            if s is not None:
                s.close(linger=0)
        self.context.term()
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- the program ---------------------------------------------------------------------------

    def read_console(self):
        with open(self.console, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start(self):
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen([PROGRAM, "--cli", "--api"], env=self.env, cwd=self.root,
                                         stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_LIMIT_S
        while "opened External API req/rep server on:  " + self.endpoint not in self.read_console():
            self.assertIsNone(self.proc.poll(), "the program ended early:\n" + self.read_console())
            self.assertLess(time.monotonic(), deadline, "the API did not open:\n" + self.read_console())
            time.sleep(0.05)
        self.connect()

    def connect(self):
        if self.req is not None:
            self.req.close(linger=0)
        self.req = self.context.socket(zmq.REQ)
        self.req.setsockopt(zmq.RCVTIMEO, REPLY_LIMIT_MS)
        self.req.setsockopt(zmq.SNDTIMEO, REPLY_LIMIT_MS)
        self.req.connect(self.endpoint)
        if self.sub is None:
            self.sub = self.context.socket(zmq.SUB)
            self.sub.setsockopt(zmq.SUBSCRIBE, b"")
            self.sub.connect(self.events_endpoint)

    def wait_for_exit(self):
        return commands.wait(self.proc, STOP_LIMIT_S, self.console)

    # ---- requests and events ------------------------------------------------------------------

    def ask_raw(self, frame, sock=None):
        sock = sock or self.req
        sock.send(frame)
        try:
            return sock.recv().decode("utf-8")
        except zmq.Again:
            self.fail("no reply to %r:\n%s" % (frame[:200], self.read_console()[-4000:]))

    def ask(self, msg_id, **fields):
        return json.loads(self.ask_raw(json.dumps(dict(msg_type="Request", msg_id=msg_id, **fields)).encode()))

    def events(self, seconds, until=None):
        """Events received within the time, or until until(events) holds; each one frame of JSON."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not (until and until(got)):
            if self.sub.poll(100):
                frame = self.sub.recv()
                self.assertNotIn(b"\n", frame)
                got.append(json.loads(frame.decode("utf-8")))
        return got

    def set_up_cameras(self):
        for key, value in (("qxcamera.test_photo_path", self.photos), ("qxcamera.num_test_devices", str(NUM_CAMERAS))):
            self.assertTrue(self.ask("SetConfig", ConfigKey=key, ConfigValue=value)["msg_result"])

    def ready_cameras(self):
        """Synchronises until the cameras are Ready (bounded)."""
        deadline = time.monotonic() + CAMERA_LIMIT_S
        while True:
            reply = self.ask("Synchronise")
            self.assertTrue(reply["msg_result"], reply)
            ready = [c for c in reply.get("CameraInfo", []) if c.get("CameraStatus") == "Ready"]
            if len(ready) >= NUM_CAMERAS:
                return ready
            self.assertLess(time.monotonic(), deadline, "cameras not Ready: %r" % reply.get("CameraInfo"))
            time.sleep(0.5)

    def saved_photos(self):
        found = []
        for base in (self.home, self.data_home):
            found += glob.glob(os.path.join(base, "**", "LMP_*.jpg"), recursive=True)
        return sorted(os.path.basename(p) for p in found)

    def photo_rows(self):
        db = sqlite3.connect(os.path.join(self.data_dir, "quillary6_db.sqlite"), timeout=60)
        try:
            return db.execute("SELECT location FROM photos").fetchall()
        finally:
            db.close()


class ApiRequests(ApiCase):
    def test_bad_requests_get_their_rejections_and_the_api_keeps_answering(self):
        self.start()
        cases = [
            (b"this is not JSON", "", "request is not valid JSON"),
            (b"", "", "request is not valid JSON"),
            (b'{"msg_type": "Request", "msg_id": "NoSuchRequest", "msg_seq_num": 5}', "NoSuchRequest",
             "missing or unknown msg_id"),
        ]
        for frame, msg_id, error in cases:
            with self.subTest(frame=frame):
                reply = json.loads(self.ask_raw(frame))
                self.assertEqual(reply["msg_type"], "Reply")
                self.assertEqual(reply["msg_id"], msg_id)
                self.assertFalse(reply["msg_result"])
                self.assertEqual(reply["msg_error"], error)
        # A request in several frames is refused with its reason.
        self.req.send_multipart([b"{}", b"more"])
        self.assertEqual(json.loads(self.req.recv())["msg_error"],
                         "request has more than one part: a request is one JSON text in one frame")
        reply = self.ask("SetConfig", msg_seq_num=9, ConfigKey="qxtest.key", ConfigValue="on")
        self.assertEqual((reply["msg_result"], reply["msg_seq_num"]), (True, 9))

    def test_numbers_are_read_from_their_own_text_and_the_program_lives_through_them(self):
        self.start()
        u32 = "invalid value for PhotoSequenceNum: expected a whole number from 0 to 4294967295"
        s64 = ("invalid value for NetworkTimestamp: expected a whole number from -9223372036854775808 "
               "to 9223372036854775807")
        not_json = "request is not valid JSON"
        # (field, the number as the frame spells it, the reason of a refusal or None, the value taken)
        cases = [
            ("NetworkTimestamp", b"0e308", None, 0),
            ("NetworkTimestamp", b"0e400", None, 0),
            ("NetworkTimestamp", b"-9.223372036854775808e18", None, -9223372036854775808),
            ("NetworkTimestamp", b"-9223372036854775809", s64, None),
            ("NetworkTimestamp", b"1" + b"0" * 42 + b"e308", not_json, None),
            ("NetworkTimestamp", b"1" + b"0" * 200 + b"e150", not_json, None),
            ("PhotoSequenceNum", b"0." + b"0" * 400 + b"1", u32, None),
            ("PhotoSequenceNum", b"0." + b"0" * 100000 + b"1", u32, None),
            ("PhotoSequenceNum", b"36000000.000000000000000000001", u32, None),
            ("PhotoSequenceNum", b"3.6e7", None, 36000000),
        ]
        for field, number, error, value in cases:
            with self.subTest(field=field, number=number[:60]):
                msg_id = b"NetworkPing" if field == "NetworkTimestamp" else b"SetSequenceNum"
                frame = b'{"msg_type": "Request", "msg_id": "%s", "%s": %s}' % (msg_id, field.encode(), number)
                reply = json.loads(self.ask_raw(frame))
                self.assertIsNone(self.proc.poll(), "the program ended:\n" + self.read_console()[-4000:])
                self.assertEqual((reply["msg_result"], reply.get("msg_error")), (error is None, error), reply)
                if error is None and field == "NetworkTimestamp":
                    self.assertEqual(reply["NetworkTimestamp"], value)
        status = self.ask("Synchronise")
        self.assertTrue(status["msg_result"], status)
        self.assertIsNone(self.proc.poll())

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def test_hostile_requests_are_refused_with_reasons_while_other_clients_are_served(self):
        self.start()
        other = self.context.socket(zmq.REQ)
        other.setsockopt(zmq.RCVTIMEO, REPLY_LIMIT_MS)
        other.connect(self.endpoint)

        def request(msg_id, **fields):
            return json.dumps(dict(msg_type="Request", msg_id=msg_id, **fields)).encode()

        try:
            cases = [
                (b"x" * (2 * 1024 * 1024), "", "request is too large: 2097152 bytes, at most 1048576"),
                (b"{not json", "", "request is not valid JSON"),
                (b"[" + b"," * 200000 + b"]", "", "request has more than 65536 values"),
                (b'{"msg_type": "Request", "msg_id": "Shoot", "msg_id": "Delete"}', "Shoot",
                 "request has a duplicate member: msg_id"),
                (request("SetSequenceNum", PhotoSequenceNum="12"), "SetSequenceNum",
                 "request has a field that is unknown or has an invalid value"),
                (request("RunScript", Script="/tmp/anything.py"), "RunScript", "not a request of the API: RunScript"),
                (request("SetOptions", PhotoSessionName="s" * 300000), "SetOptions",
                 "invalid value for PhotoSessionName: expected a string of at most 255 bytes"),
                (request("SetOptions", FilenameExpression="{" * 2000), "SetOptions",
                 "invalid value for FilenameExpression: expected a string of at most 1024 bytes"),
                (request("SetConfig", ConfigKey="qxupdater.public_key", ConfigValue="-----BEGIN PUBLIC KEY-----"),
                 "SetConfig", "qxupdater.public_key cannot be set through the API"),
                (request("SetConfig", ConfigKey="qxupdater.anything", ConfigValue="x"), "SetConfig",
                 "qxupdater.anything cannot be set through the API"),
            ]
            for seq, (frame, msg_id, error) in enumerate(cases):
                with self.subTest(frame=frame[:80]):
                    reply = json.loads(self.ask_raw(frame))
                    self.assertEqual((reply["msg_id"], reply["msg_result"]), (msg_id, False))
                    self.assertEqual(reply.get("msg_error"), error)
                    other.send(request("SetConfig", msg_seq_num=seq + 100, ConfigKey="qxtest.k", ConfigValue="v"))
                    answer = json.loads(other.recv())
                    self.assertEqual((answer["msg_result"], answer["msg_seq_num"]), (True, seq + 100))

            # A frame above the socket's limit ends its own connection unread: no memory is held for it
            # and the other clients go on.
            before = self.rss_kib()
            big = self.context.socket(zmq.REQ)
            try:
                big.setsockopt(zmq.LINGER, 0)
                big.connect(self.endpoint)
                big.send(b"y" * (64 * 1024 * 1024))
                time.sleep(1.0)
            finally:
                big.close(linger=0)
            for seq in range(3):
                other.send(request("NetworkPing", msg_seq_num=seq))
                self.assertEqual(json.loads(other.recv())["msg_seq_num"], seq)
            # A sanitizer's allocator (quarantine, shadow memory) holds memory of its own: the figure
            # says something of the program only in a build without one.
            if not os.environ.get("QX_SANITIZE"):
                self.assertLess(self.rss_kib() - before, 8 * 1024)
        finally:
            other.close(linger=0)
        # The refused texts went into the log as short excerpts only.
        self.assertLess(len(self.read_console()), 512 * 1024)

    def test_shutdown_ends_the_program_with_0(self):
        self.start()
        reply = self.ask("Shutdown", msg_seq_num=3)
        self.assertTrue(reply["msg_result"])
        self.assertEqual(reply["msg_seq_num"], 3)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console())
        self.assertIn("request to shutdown application", self.read_console())


class ApiSession(ApiCase):
    def test_shoot_and_latch_with_four_simulated_cameras(self):
        self.start()
        self.set_up_cameras()
        self.ready_cameras()
        self.events(0.5)

        def photos_at(events, location):
            return [e for e in events if e["msg_id"] == "PhotoUpdated" and e.get("PhotoLocation") == location]

        reply = self.ask("Shoot", msg_seq_num=7, msg_user_id=99, CameraSelection="All")
        self.assertEqual((reply["msg_result"], reply["msg_seq_num"], reply["msg_user_id"]), (True, 7, 99), reply)
        got = self.events(PHOTO_LIMIT_S, lambda ev: len(photos_at(ev, "Local Disk")) >= NUM_CAMERAS)
        at_camera, on_disk = photos_at(got, "Camera"), photos_at(got, "Local Disk")
        self.assertEqual(len(on_disk), NUM_CAMERAS, [e["msg_id"] for e in got])
        self.assertTrue(at_camera)
        self.assertLess(got.index(at_camera[0]), got.index(on_disk[0]))
        self.assertEqual(self.saved_photos(), ["LMP_%d.jpg" % i for i in range(1, NUM_CAMERAS + 1)])
        self.assertEqual(self.photo_rows(), [("Local Disk",)] * NUM_CAMERAS)

        # A latch engaged before the capture holds every photo until its release. The release comes from
        # a second client: the engage may be answered only once its captures are done.
        engage = self.context.socket(zmq.REQ)
        try:
            engage.setsockopt(zmq.RCVTIMEO, REPLY_LIMIT_MS)
            engage.connect(self.endpoint)
            engage.send(json.dumps({"msg_type": "Request", "msg_id": "EngageLatch", "CameraSelection": "All",
                                    "CameraLatchIndex": 1}).encode())
            held = self.events(3.0)
            self.assertEqual(photos_at(held, "Local Disk"), [])
            self.assertEqual(len(self.saved_photos()), NUM_CAMERAS)
            self.assertTrue(self.ask("ReleaseLatch", CameraLatchIndex=1)["msg_result"])
            self.assertTrue(json.loads(engage.recv())["msg_result"])
        finally:
            engage.close(linger=0)
        got = self.events(PHOTO_LIMIT_S, lambda ev: len(photos_at(ev, "Local Disk")) >= NUM_CAMERAS)
        self.assertEqual(len(photos_at(got, "Local Disk")), NUM_CAMERAS)
        self.assertEqual(len(self.saved_photos()), 2 * NUM_CAMERAS)

        self.assertTrue(self.ask("Shutdown")["msg_result"])
        self.assertEqual(self.wait_for_exit(), 0, self.read_console())

    def test_the_same_session_from_the_control_tool(self):
        self.start()
        self.set_up_cameras()
        self.ready_cameras()

        def tool(*words, timeout=PROCESS_LIMIT_S):
            return commands.run([CTL] + list(words), timeout, env=self.env, cwd=self.root, stdin=subprocess.DEVNULL)

        status = tool("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertRegex(status.stdout.decode(), r"Cameras +%d\n" % NUM_CAMERAS)
        cameras = tool("cameras", "list")
        self.assertEqual(cameras.returncode, 0, cameras.stderr)
        self.assertEqual(cameras.stdout.decode().count("Ready"), NUM_CAMERAS, cameras.stdout)

        console = os.path.join(self.root, "watch.txt")
        with open(console, "wb") as out:
            watch = subprocess.Popen([CTL, "watch", "PhotoUpdated"], env=self.env, cwd=self.root,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            time.sleep(1.0)  # the subscription reaches the program
            shoot = tool("send", "Shoot", "CameraSelection=All")
            self.assertEqual(shoot.returncode, 0, shoot.stderr)
            deadline = time.monotonic() + PHOTO_LIMIT_S
            while len(self.saved_photos()) < NUM_CAMERAS and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(1.0)
        finally:
            watch.send_signal(signal.SIGINT)
            commands.wait(watch, STOP_LIMIT_S, console)
        with open(console, "rb") as f:
            watched = f.read().decode("utf-8", "replace")
        self.assertGreaterEqual(watched.count("PhotoUpdated"), NUM_CAMERAS, watched)
        self.assertEqual(len(self.saved_photos()), NUM_CAMERAS)
        self.assertEqual(tool("shutdown").returncode, 0)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console())


class ReadmeTryIt(ApiCase):
    """The commands of the README's "Try it" section, run as written."""

    def commands(self):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        section = re.search(r"^## Try it\n(.*?)(?=^## )", text, re.S | re.M)
        self.assertIsNotNone(section, "the README has no Try it section")
        return [line[4:] for line in section.group(1).splitlines() if line.startswith("    ")]

    def test_readme_commands(self):
        lines = self.commands()
        self.assertTrue(lines)
        # The commands run in the tree's root after scripts/run.sh: the programs and the sample photos
        # the build draws are under build-run/app, laid out here the same way.
        app = os.path.join(self.home, "build-run", "app")
        os.makedirs(os.path.join(app, "ctl"))
        os.symlink(PROGRAM, os.path.join(app, "Quillary6"))
        os.symlink(CTL, os.path.join(app, "ctl", "quillary6ctl"))
        drawn = os.path.join(os.path.dirname(os.path.abspath(PROGRAM)), "sample-photos")
        self.assertTrue(glob.glob(os.path.join(drawn, "*.jpg")), "the build's sample photos in " + drawn)
        shutil.copytree(drawn, os.path.join(app, "sample-photos"))
        # Traced (sh -x): what the shell writes to standard error names each command as it starts, so
        # a run that ends early or hangs shows where. The checks below read standard output only.
        timed_out = None
        try:
            done = commands.run(["/bin/sh", "-xc", "\n".join(lines) + "\n"], TRY_IT_LIMIT_S, end_session=True,
                                env=self.env, cwd=self.home, stdin=subprocess.DEVNULL)
        except commands.TimedOut as e:
            timed_out = e
        if timed_out:
            self.fail("%s\n%s" % (timed_out, self.try_log()))
        out = done.stdout.decode("utf-8", "replace")
        report = "%s\n--- standard error ---\n%s\n%s" % (out, done.stderr.decode("utf-8", "replace"), self.try_log())
        self.assertEqual(done.returncode, 0, report)
        self.assertRegex(out, r"Cameras +%d\n" % NUM_CAMERAS, report)
        self.assertGreaterEqual(out.count("PhotoUpdated"), NUM_CAMERAS, report)
        self.assertEqual(len(self.saved_photos()), NUM_CAMERAS, report)

    def try_log(self):
        """The program's own log as the README's commands keep it."""
        path = os.path.join(self.home, "quillary6-try.log")
        try:
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError as e:
            return "(no program log: %s)" % e
        return "--- the program's log %s ---\n%s" % (path, commands.shown(text))


if __name__ == "__main__":
    PROGRAM, CTL, README = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
