"""Black-box tests of the desktop mode under the offscreen platform: it starts, ticks and ends with 0 on
SIGTERM, and a second start ends with 0 after asking the running one to show its window. A program
started without any display says so and ends instead of aborting.

Usage: test_gui.py PATH_TO_Quillary6 [unittest arguments...]"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import commands

PROGRAM = None
START_LIMIT_S = 60
# A hang guard only: the wait returns as soon as the program has ended.
STOP_LIMIT_S = 300


class GuiCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qx_gui_")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home, mode=0o700)
        os.makedirs(self.runtime, mode=0o700)
        self.data_dir = os.path.join(self.home, ".local", "share", "Quillary 6")
        os.makedirs(self.data_dir)
        # A language is set, so no first-run prompt waits for an answer.
        with open(os.path.join(self.data_dir, "quillary6_options.json"), "w") as f:
            json.dump({"language": "en", "checkForUpdates": False}, f)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QX_", "XDG_", "DBUS_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="offscreen", TMPDIR=self.root)
        # The notice download (and any update check) goes to a closed loopback port, never outside.
        # The per-scheme variables too: one inherited from the surroundings would win over all_proxy.
        self.env.update(all_proxy="http://127.0.0.1:1", http_proxy="http://127.0.0.1:1",
                        https_proxy="http://127.0.0.1:1", no_proxy="")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def console(self):
        with open(self.console_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, after=0):
        deadline = time.monotonic() + START_LIMIT_S
        while text not in self.console()[after:]:
            self.assertIsNone(self.proc.poll(), "the program ended early:\n" + self.console())
            self.assertLess(time.monotonic(), deadline, "no line %r:\n%s" % (text, self.console()))
            time.sleep(0.05)

    def start(self, args=(), wait="updater: starting, autoCheck=0"):
        self.console_path = os.path.join(self.root, "console.txt")
        with open(self.console_path, "wb") as out:
            self.proc = subprocess.Popen([PROGRAM] + list(args), env=self.env, cwd=self.root,
                                         stdout=out, stderr=subprocess.STDOUT)
        # By default: the updater starts in the first tick.
        self.wait_for(wait)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end after SIGTERM:\n" + self.console())

    def test_starts_ticks_and_ends_with_zero_on_sigterm(self):
        self.start()
        self.assertIn("installing translators: locale=en, source=options", self.console())
        self.assertEqual(self.stop(), 0, self.console())
        self.assertIn("exit due to signal", self.console())

    def test_second_start_shows_the_first_ones_window(self):
        self.start(["--minimised"])
        before = len(self.console())
        second = commands.run([PROGRAM], START_LIMIT_S, env=self.env, cwd=self.root)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(b"already running", second.stdout)
        self.wait_for("showing main window", after=before)
        self.assertEqual(self.stop(), 0, self.console())

    def test_sigterm_ends_the_first_run_language_prompt(self):
        with open(os.path.join(self.data_dir, "quillary6_options.json"), "w") as f:
            json.dump({"checkForUpdates": False}, f)
        self.start(wait="no language set; showing first-run language prompt")
        self.assertEqual(self.stop(), 0, self.console())
        self.assertIn("first-run: dialog dismissed; leaving language unset", self.console())

    def test_sigterm_ends_a_start_up_dialog(self):
        with open(os.path.join(self.data_dir, "quillary6_options.json"), "w") as f:
            json.dump({"language": "en", "checkForUpdates": False, "autoScanBarcode": True,
                       "showAutoScanBarcodeWarning": True}, f)
        self.start()
        self.assertEqual(self.stop(), 0, self.console())
        self.assertIn('exit requested: closing the dialog "Warning"', self.console())

    def test_no_display_is_a_clear_error(self):
        env = dict(self.env)
        del env["QT_QPA_PLATFORM"]
        r = commands.run([PROGRAM], START_LIMIT_S, env=env, cwd=self.root)
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(os.path.join(self.data_dir, "quillary6_log.txt"), "rb") as f:
            self.assertIn(b"no display for the GUI", f.read())


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
