"""Black-box tests of the desktop mode under the offscreen platform: it starts, ticks and ends with 0 on
SIGTERM, and a second start ends with 0 after asking the running one to show its window. While a
start-up dialog stands the External API answers, and SIGTERM ends the program cleanly. A program
started without any display says so and ends instead of aborting.

Usage: test_gui.py PATH_TO_Quillary6 PATH_TO_quillary6ctl [unittest arguments...]"""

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
from loopback import free_port

PROGRAM = None
CTL = None
START_LIMIT_S = 60
# A hang guard only: the wait returns as soon as the program has ended.
STOP_LIMIT_S = 300
# What the program's memory and resource accounts say at its end when it left something behind.
LEAK_LINES = ("pinned resources", "unfreed memory allocations")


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
                    if not k.startswith(("QX_", "XDG_", "DBUS_", "QUILLARY6CTL_"))
                    and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                        XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="offscreen", TMPDIR=self.root)
        # The notice download (and any update check) goes to a closed loopback port, never outside.
        # The per-scheme variables too: one inherited from the surroundings would win over all_proxy.
        self.env.update(all_proxy="http://127.0.0.1:1", http_proxy="http://127.0.0.1:1",
                        https_proxy="http://127.0.0.1:1", no_proxy="")
        self.proc = None

    def tearDown(self):
        self.kill_program()
        shutil.rmtree(self.root, ignore_errors=True)

    def kill_program(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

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

    def test_the_api_answers_while_a_start_up_dialog_stands_and_sigterm_ends_it_cleanly(self):
        # A notice read from the cache of the last download (this one fails: no network here) is due.
        notice = {"id": "n1", "title": "Studio news", "message": "Hello"}
        prompt = ({}, None, "no language set; showing first-run language prompt", "Choose Language")
        warning = ({"language": "en", "autoScanBarcode": True, "showAutoScanBarcodeWarning": True}, None,
                   "start-up warning: Auto Scan Barcodes is enabled", "Warning")
        due = ({"language": "en"}, notice, "start-up notice: Studio news", "Studio news")
        # The dialog, and how the program is told to end while it stands.
        cases = [
            ("the first-run language prompt, SIGTERM", prompt, "signal"),
            ("the Auto Scan Barcodes warning, SIGTERM", warning, "signal"),
            ("a due notice, SIGTERM", due, "signal"),
            # Before the program's own event loop runs: the Shutdown must not be lost.
            ("the first-run language prompt, API Shutdown", prompt, "shutdown"),
            ("the Auto Scan Barcodes warning, API Shutdown", warning, "shutdown"),
        ]
        for what, (options, cached, shown, title), end in cases:
            # A case that failed leaves its program running, which would take the next start for a
            # second one.
            self.kill_program()
            with self.subTest(what):
                endpoint = "tcp://127.0.0.1:%d" % free_port()
                options = dict(options, checkForUpdates=False, apiServerEndpoint=endpoint,
                               apiPublisherEndpoint="tcp://127.0.0.1:%d" % free_port())
                with open(os.path.join(self.data_dir, "quillary6_options.json"), "w") as f:
                    json.dump(options, f)
                notice_path = os.path.join(self.data_dir, "quillary6_notice.json")
                if cached:
                    with open(notice_path, "w") as f:
                        json.dump(cached, f)
                elif os.path.exists(notice_path):
                    os.remove(notice_path)
                self.start(["--api"], wait=shown)
                self.wait_for("opened External API req/rep server on:  " + endpoint)
                env = dict(self.env, QUILLARY6CTL_ENDPOINT=endpoint)
                # The tool's own wait for the reply is the hang guard here.
                status = subprocess.run([CTL, "--timeout", str(START_LIMIT_S), "status"], env=env, cwd=self.root,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=STOP_LIMIT_S)
                self.assertEqual(status.returncode, 0, status.stderr.decode() + self.console())
                if end == "signal":
                    self.assertEqual(self.stop(), 0, self.console())
                    self.assertIn('exit requested: closing the dialog "%s"' % title, self.console())
                else:
                    shutdown = subprocess.run([CTL, "--timeout", str(START_LIMIT_S), "shutdown"], env=env,
                                              cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True,
                                              timeout=STOP_LIMIT_S)
                    self.assertEqual(shutdown.returncode, 0, shutdown.stderr.decode() + self.console())
                    try:
                        self.assertEqual(self.proc.wait(timeout=STOP_LIMIT_S), 0, self.console())
                    except subprocess.TimeoutExpired:
                        self.fail("the program did not end after Shutdown:\n" + self.console())
                console = self.console()
                if not options.get("language"):
                    self.assertIn("first-run: dialog dismissed; leaving language unset", console)
                for line in LEAK_LINES:
                    self.assertNotIn(line, console)
                with open(os.path.join(self.data_dir, "quillary6_options.json"), encoding="utf-8-sig") as f:
                    saved = json.load(f)
                # A notice that the exit closed was not seen: it is due again at the next start.
                self.assertNotEqual(saved.get("noticeID"), "n1")

    def test_no_display_is_a_clear_error(self):
        env = dict(self.env)
        del env["QT_QPA_PLATFORM"]
        r = commands.run([PROGRAM], START_LIMIT_S, env=env, cwd=self.root)
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(os.path.join(self.data_dir, "quillary6_log.txt"), "rb") as f:
            self.assertIn(b"no display for the GUI", f.read())


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    CTL = sys.argv.pop(1)
    unittest.main()
