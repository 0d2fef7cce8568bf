"""Black-box tests of the headless mode ("--cli"): it runs until SIGINT or SIGTERM and then stops cleanly,
and a missing --run script is reported without ending the program.

With the test build of the program, simulated cameras set in the configuration are found by the camera
thread and their transports opened, and the stop closes them again.

Usage: test_cli.py PATH_TO_Quillary6 [PATH_TO_Quillary6_testhooks] [unittest arguments...]"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
HOOKS_PROGRAM = None
# The tree's own copies of camera JPEGs: a simulated camera without a sample file reports no photo.
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "photos", "samples")

# Generous limits: the build machines may have two cores and run other tests alongside.
START_LIMIT_S = 60
# A hang guard only: the wait returns as soon as the program has ended.
STOP_LIMIT_S = 300


class CliCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qx_cli_")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home, mode=0o700)
        os.makedirs(self.runtime, mode=0o700)
        self.data_dir = os.path.join(self.home, ".local", "share", "Quillary 6")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QX_", "XDG_"))}
        self.env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="offscreen", TMPDIR=self.root)
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def read_log(self):
        try:
            with open(os.path.join(self.data_dir, "quillary6_log.txt"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def read_console(self):
        with open(self.console, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_console(self, text):
        # The log file is written in blocks while the program runs; its console copy shows each line at once.
        deadline = time.monotonic() + START_LIMIT_S
        while text not in self.read_console():
            self.assertIsNone(self.proc.poll(), "the program ended early:\n" + self.read_console())
            self.assertLess(time.monotonic(), deadline, "no line %r:\n%s" % (text, self.read_console()))
            time.sleep(0.05)

    def start(self, args, program=None):
        self.console = os.path.join(self.root, "console_%d.txt" % time.monotonic_ns())
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen([program or PROGRAM, "--cli"] + args, env=self.env, cwd=self.root,
                                         stdout=out, stderr=subprocess.STDOUT)
        self.wait_for_console("starting camera thread")

    def stop(self, sig):
        self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout=STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end after the signal:\n" + self.read_log())
        return code

    def test_signal_ends_the_run_cleanly(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.start([])
                self.assertEqual(self.stop(sig), 0, self.read_log())
                log = self.read_log()
                for line in ("starting camera thread", "exit due to signal interrupt", "options saved to: "):
                    self.assertIn(line, log)
                self.assertLess(log.index("exit due to signal interrupt"), log.index("options saved to: "))
                # Once the camera thread opens the transport drivers: no portable-device layer on this
                # platform, said once, at Info, and the run goes on.
                if "opened camera transport: Test" in log:
                    wpd = [l for l in log.splitlines() if "camera transport not available on this platform: WPD" in l]
                    self.assertEqual(len(wpd), 1, log)
                    self.assertIn("Info:", wpd[0])

    def test_studio_key_is_never_shown(self):
        # The key comes from the options file; the GRID network stays off, so nothing leaves the
        # computer. The first run loads a file written by hand, the second the file the first one saved.
        key = "qx-studio-key-7Hq2"
        os.makedirs(self.data_dir)
        options = os.path.join(self.data_dir, "quillary6_options.json")
        with open(options, "w") as f:
            json.dump({"networkStudioKey": key, "enableNetwork": False, "enableAPI": False}, f)
        for run in ("hand-written file", "saved file"):
            with self.subTest(run=run):
                self.start([])
                self.assertEqual(self.stop(signal.SIGINT), 0, self.read_log())
                log = self.read_log()
                self.assertIn('"networkStudioKey": "(set)"', log)
                self.assertNotIn(key, log)
                self.assertNotIn(key, self.read_console())
                history = os.path.join(self.data_dir, "quillary6_history.txt")
                if os.path.exists(history):
                    with open(history, "rb") as f:
                        self.assertNotIn(key.encode(), f.read())
                    self.assertEqual(os.stat(history).st_mode & 0o777, 0o600)
                self.assertEqual(os.stat(os.path.join(self.data_dir, "quillary6_log.txt")).st_mode & 0o777, 0o600)
                self.assertEqual(os.stat(options).st_mode & 0o777, 0o600)
                with open(options, encoding="utf-8-sig") as f:
                    self.assertEqual(json.load(f)["networkStudioKey"], key, "the file keeps the key")

    def test_missing_script_is_reported_and_the_run_goes_on(self):
        self.start(["--run", os.path.join(self.root, "missing.py")])
        self.wait_for_console("script file does not exist: ")
        time.sleep(0.5)
        self.assertIsNone(self.proc.poll(), "the program ended after the missing script")
        self.assertEqual(self.stop(signal.SIGINT), 0, self.read_log())
        line = next(l for l in self.read_log().splitlines() if "script file does not exist: " in l)
        self.assertIn("missing.py", line)
        self.assertIn("Error:", line)

    def test_simulated_cameras_are_found_and_opened(self):
        if not HOOKS_PROGRAM:
            self.skipTest("needs the test build of the program")
        photos = os.path.join(self.root, "photos")
        os.makedirs(photos)
        if os.path.isdir(SAMPLES):
            for name in os.listdir(SAMPLES):
                if name.endswith(".jpg"):
                    shutil.copy(os.path.join(SAMPLES, name), photos)
        self.env["QX_TEST_CONFIG"] = "qxcamera.test_photo_path=%s;qxcamera.num_test_devices=3" % photos
        self.start([], HOOKS_PROGRAM)
        self.wait_for_console("detected devices: 3 new, 0 stale")
        deadline = time.monotonic() + START_LIMIT_S
        while self.read_console().count("] transport opened: test") < 3:
            self.assertIsNone(self.proc.poll(), "the program ended early:\n" + self.read_console())
            self.assertLess(time.monotonic(), deadline, "not every camera opened:\n" + self.read_console())
            time.sleep(0.05)
        self.assertEqual(self.stop(signal.SIGINT), 0, self.read_log())
        log = self.read_log()
        self.assertEqual(log.count("identified camera as: Nikon Z 6 II"), 3, log)
        self.assertEqual(log.count("] transport closed (disconnected): test"), 3, log)


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    rest = sys.argv[2:]
    if rest and not rest[0].startswith("-"):
        HOOKS_PROGRAM = rest.pop(0)
    unittest.main(argv=[sys.argv[0]] + rest)
