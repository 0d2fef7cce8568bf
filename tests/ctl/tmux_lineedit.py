"""The control tool's interactive shell on its line editor, driven through a
real terminal: tmux runs the built tool in a pane of fixed size against the
fake External API, sends keys and reads the screen back.

Usage: tmux_lineedit.py PATH_TO_quillary6ctl [unittest arguments...]"""

import os
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_api import FakeApi  # noqa: E402

TOOL = None
COLS, ROWS = 100, 30
PROMPT = "quillary> "


def running(pid):
    """Whether a process still runs; a zombie has ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Pane:
    """One tmux server with one pane running the tool."""

    def __init__(self, command, env):
        self.socket = "ctl-lineedit-%d-%d" % (os.getpid(), time.monotonic_ns())
        self.conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        self.conf.write("set -g remain-on-exit on\nset -g status off\n")
        self.conf.close()
        # The exit status goes to a file: tmux may notice a pane's end late.
        self.status_file = self.conf.name + ".status"
        shell = " ".join(["env"] + ["%s=%s" % (k, shlex.quote(v)) for k, v in env.items()] +
                         [shlex.quote(a) for a in command])
        shell += "; echo $? > %s" % shlex.quote(self.status_file)
        self.tmux("new-session", "-d", "-s", "t", "-x", str(COLS), "-y", str(ROWS), shell)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", self.conf.name] + list(args),
                              check=True, capture_output=True, text=True).stdout

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def paste(self, text):
        self.tmux("set-buffer", "-b", "p", text)
        self.tmux("paste-buffer", "-p", "-d", "-b", "p", "-t", "t")

    def screen(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-p", "-t", "t").split("\n")]

    def text(self):
        return "\n".join(self.screen())

    # The waits below are for what is to come: their bounds only guard against a hang.
    def wait_for(self, predicate, seconds=60.0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if predicate(self.screen()):
                return True
            time.sleep(0.05)
        return False

    def wait_text(self, needle, seconds=60.0):
        return self.wait_for(lambda lines: needle in "\n".join(lines), seconds)

    def last_prompt_line(self):
        lines = [l for l in self.screen() if l.startswith(PROMPT.rstrip()) or l.startswith("(reverse-i-search)")]
        return lines[-1] if lines else None

    def wait_line(self, expected, seconds=60.0):
        """Waits until the newest prompt line reads exactly `expected`."""
        ok = self.wait_for(lambda _: self.last_prompt_line() == expected, seconds)
        return ok

    def exit_status(self, seconds=60.0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                with open(self.status_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        return None

    def processes(self):
        """The pane's shell and everything under it."""
        try:
            pids = [int(self.tmux("display-message", "-p", "-t", "t", "#{pane_pid}").strip())]
        except (subprocess.CalledProcessError, ValueError):
            return []
        i = 0
        while i < len(pids):
            found = subprocess.run(["pgrep", "-P", str(pids[i])], capture_output=True, text=True).stdout
            pids += [int(pid) for pid in found.split()]
            i += 1
        return pids

    def close(self):
        # The tool may still be saving its history when the server goes:
        # wait for it to end, so the test's home can be removed after.
        pids = self.processes()
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        end = time.monotonic() + 60.0
        while pids and time.monotonic() < end:
            pids = [pid for pid in pids if running(pid)]
            time.sleep(0.02)
        for path in (self.conf.name, self.status_file):
            if os.path.exists(path):
                os.unlink(path)


class LineEditorShell(unittest.TestCase):
    def setUp(self):
        self.api = FakeApi()
        self.home = tempfile.TemporaryDirectory(prefix="ctl_tmux_")
        self.pane = None

    def tearDown(self):
        if self.pane:
            self.pane.close()
        self.api.close()
        self.home.cleanup()

    @property
    def history_file(self):
        return os.path.join(self.home.name, ".quillary6ctl_history")

    def start(self, history=None):
        if history is not None:
            with open(self.history_file, "wb") as f:
                f.write(history)
        env = {"HOME": self.home.name, "LINENOISE_COLS": str(COLS), "TERM": "xterm"}
        self.pane = Pane([TOOL, "-e", self.api.endpoint, "--events", self.api.events_endpoint], env)
        banner = "quillary6ctl v6.8 - talking to Quillary at %s. Type 'help' for commands." % self.api.endpoint
        self.assertTrue(self.pane.wait_text(banner), self.pane.text())
        self.assertTrue(self.pane.wait_line(PROMPT.rstrip()), self.pane.text())
        return self.pane

    def test_editing_keys_and_word_motions(self):
        p = self.start()
        p.type("one two three")
        self.assertTrue(p.wait_line(PROMPT + "one two three"), p.text())
        p.keys("C-Left", "C-w")                      # back over "three", drop "two "
        self.assertTrue(p.wait_line(PROMPT + "one three"), p.text())
        p.keys("Home")
        p.type("X")
        p.keys("End")
        p.type("Y")
        p.keys("M-b", "M-d")                         # word left, delete "threeY"
        self.assertTrue(p.wait_line(PROMPT + "Xone"), p.text())
        p.keys("Left", "Left", "BSpace", "DC")       # "Xon|e " loses n and e
        self.assertTrue(p.wait_line(PROMPT + "Xo"), p.text())
        p.keys("C-t")                                # "Xo| " becomes "X o|"
        self.assertTrue(p.wait_line(PROMPT + "X o"), p.text())
        p.keys("C-u")
        p.type("status")
        p.keys("Enter")
        self.assertTrue(p.wait_text("Photos       3"), p.text())
        self.assertTrue(p.wait_line(PROMPT.rstrip()), p.text())

    def test_ctrl_c_drops_the_line_and_ctrl_d_leaves_with_history(self):
        p = self.start()
        p.type("status")
        p.keys("Enter")
        self.assertTrue(p.wait_text("Photos       3"), p.text())
        self.assertTrue(p.wait_line(PROMPT.rstrip()), p.text())
        for line in ("status", "help status", "dropped"):
            p.type(line)
            self.assertTrue(p.wait_line(PROMPT + line), p.text())
            if line == "dropped":
                p.keys("C-c")
                continue
            p.keys("Enter")
            # The next line waits for the next prompt: typed while the command still runs, the
            # terminal would echo it ahead of that prompt.
            self.assertTrue(p.wait_line(PROMPT.rstrip()), p.text())
        self.assertTrue(p.wait_for(lambda lines: lines.count(PROMPT + "dropped") == 1 and
                                   p.last_prompt_line() == PROMPT.rstrip()), p.text())
        self.assertEqual(len(self.api.requests), 2, self.api.requests)   # the dropped line never ran
        p.keys("C-d")
        self.assertEqual(p.exit_status(), 0, p.text())
        with open(self.history_file, "rb") as f:
            self.assertEqual(f.read(), b"status\nhelp status\n")

    def test_history_keeps_the_newest_thousand(self):
        old = b"".join(b"cmd %d\n" % i for i in range(1000))
        p = self.start(history=old)
        p.type("status")
        p.keys("Enter")
        self.assertTrue(p.wait_text("Photos       3"), p.text())
        p.type("exit")
        p.keys("Enter")
        self.assertEqual(p.exit_status(), 0, p.text())
        with open(self.history_file, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[0], b"cmd 2")
        self.assertEqual(lines[-3:], [b"status", b"exit", b""])
        self.assertEqual(len(lines), 1001)

    def test_up_recalls_older_lines(self):
        p = self.start(history=b"help\nstatus\n")
        p.keys("Up")
        self.assertTrue(p.wait_line(PROMPT + "status"), p.text())
        p.keys("Up")
        self.assertTrue(p.wait_line(PROMPT + "help"), p.text())
        p.keys("Down")
        self.assertTrue(p.wait_line(PROMPT + "status"), p.text())
        p.keys("Enter")
        self.assertTrue(p.wait_text("Photos       3"), p.text())

    def test_tab_cycles_command_and_option_names(self):
        p = self.start()
        p.type("s")
        p.keys("Tab")
        self.assertTrue(p.wait_line(PROMPT + "send"), p.text())
        p.keys("Tab")
        self.assertTrue(p.wait_line(PROMPT + "shutdown"), p.text())
        p.keys("Tab")
        self.assertTrue(p.wait_line(PROMPT + "status"), p.text())
        p.keys("Tab")                                # back to the line as typed
        self.assertTrue(p.wait_line(PROMPT + "s"), p.text())
        p.keys("Tab", "Tab", "Tab")
        self.assertTrue(p.wait_line(PROMPT + "status"), p.text())
        p.keys("Enter")                              # accepts and runs at once
        self.assertTrue(p.wait_text("Photos       3"), p.text())

        p.type("options get d")
        p.keys("Tab")
        self.assertTrue(p.wait_line(PROMPT + "options get DownloadPath"), p.text())
        p.keys("Enter")
        self.assertTrue(p.wait_text("/srv/photos"), p.text())

    def test_ctrl_r_finds_an_older_entry(self):
        p = self.start(history=b"status\nhelp\noptions list\n")
        p.keys("C-r")
        p.type("sta")
        self.assertTrue(p.wait_line("(reverse-i-search)`sta': status"), p.text())
        p.keys("Enter")
        self.assertTrue(p.wait_text("Photos       3"), p.text())

    def test_multi_row_line_and_wide_characters(self):
        p = self.start()
        p.type("help")
        p.keys("M-Enter")                            # a newline inside the line
        p.type("st\u00e9\u4e2d\U0001F600")
        self.assertTrue(p.wait_for(lambda lines: PROMPT + "help" in lines and
                                   "st\u00e9\u4e2d\U0001F600" in lines), p.text())
        p.keys("BSpace", "BSpace", "BSpace")         # one whole character each
        self.assertTrue(p.wait_for(lambda lines: "st" in lines), p.text())
        p.type("atus")
        p.keys("Up")                                 # up a row, not into the history
        p.type("!")
        self.assertTrue(p.wait_for(lambda lines: PROMPT + "help!" in lines and "status" in lines), p.text())
        p.keys("BSpace", "Enter")
        self.assertTrue(p.wait_text("Show the app's version, uptime and counts"), p.text())

    def test_long_paste_shows_a_placeholder_and_runs_whole(self):
        p = self.start()
        name = "X" * 295
        line = "send " + name                          # 300 characters
        p.paste(line)
        self.assertTrue(p.wait_line(PROMPT + "[... 300 pasted chars ...]"), p.text())
        p.keys("Enter")
        self.assertTrue(p.wait_for(lambda _: any(name in r for r in self.api.requests)),
                        "%s\n%s" % (p.text(), self.api.requests))


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
