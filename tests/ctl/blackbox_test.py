"""Black-box tests of the built control tool against the fake External API.

Usage: blackbox_test.py PATH_TO_quillary6ctl [unittest arguments...]"""

import json
import os
import pty
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_api import FakeApi, Raw, FAILED_REPLY  # noqa: E402

TOOL = None

USAGE = """usage: quillary6ctl [-h] [-V] [-e URL] [--events URL] [-t SECONDS] [--json] [command ...]

Control a running Quillary 6 through its External API. With no command, starts
an interactive shell; with commands piped in, runs them as a script.

options:
  -h, --help            show this help and exit
  -V, --version         show the version and exit
  -e, --endpoint URL    the app's request endpoint (default: tcp://127.0.0.1:54544,
                        or QUILLARY6CTL_ENDPOINT if set)
  --events URL          the app's event endpoint (default: port 54543 on the
                        endpoint's host, or QUILLARY6CTL_EVENTS if set)
  -t, --timeout SECONDS how long to wait for a reply (default: 5)
  --json                print the app's replies as JSON

Exit status: 0 success, 1 the app reported a failure, 2 usage error,
3 cannot reach the app.

Run 'quillary6ctl help' for the list of commands.
"""

HELP = """Commands:
  status                                 Show the app's version, uptime and counts
  options list                           Show all options
  options get <name>                     Show one option
  options set <name> <value>             Change an option
  download-dir [<path>]                  Show or change the photo download folder
  config set <key> <value>               Change an internal config value
  cameras list                           List cameras
  cameras detect                         Ask the app to look for connected cameras
  shutdown                               Quit the app
  send <msg_id> [<json> | KEY=VALUE...]  Send any External API request
  watch [<event>...]                     Print events from the app until Ctrl-C
  help [<command>]                       Show help

Run 'help <command>' for details. In the shell, 'exit' or Ctrl-D quits.
Run 'quillary6ctl --help' for the global options.
"""

CANNOT_CONNECT = ("error: cannot connect to {0}\nIs Quillary running with the External API enabled? "
                  "Turn it on in\nOptions > External API, or start Quillary with --api.\n")

STATUS = """Version      v6.8 (linux-x64)
Computer     studio-pc
Uptime       1d 1h 1m
Disk free    1.5 GB
Download dir /srv/photos
Cameras      2
Photos       3
"""


def free_endpoint(test):
    """A loopback endpoint nobody listens on. The port stays bound (never listening) until the
    test ends, so a fake app started by a test running beside this one cannot take it."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    test.addCleanup(s.close)
    return "tcp://127.0.0.1:%d" % s.getsockname()[1]


class ToolTest(unittest.TestCase):
    """Starts one fake app per test; run() calls the tool against it."""

    def setUp(self):
        self.api = FakeApi()
        self.home = tempfile.TemporaryDirectory(prefix="ctl_bb_")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream:
                    stream.close()
        self.api.close()
        self.home.cleanup()

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUILLARY6CTL_") and not k.startswith("LINENOISE_")}
        env["HOME"] = self.home.name
        env.update(extra or {})
        return env

    def args(self, *words, endpoint=None, json_flag=False, timeout=None):
        a = [TOOL, "-e", endpoint or self.api.endpoint, "--events", self.api.events_endpoint]
        if timeout is not None:
            a += ["-t", str(timeout)]
        if json_flag:
            a.append("--json")
        return a + list(words)

    def run_tool(self, args, stdin=b"", env=None, cwd=None, preexec=None):
        p = subprocess.run(args, input=stdin, capture_output=True, env=self.env(env), cwd=cwd,
                           preexec_fn=preexec, timeout=60)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def tool(self, *words, json_flag=False, timeout=None, stdin=b"", env=None, cwd=None):
        return self.run_tool(self.args(*words, json_flag=json_flag, timeout=timeout), stdin=stdin, env=env, cwd=cwd)

    def assertResult(self, result, code, out=None, err=None):
        rc, o, e = result
        self.assertEqual(rc, code, "stdout=%r stderr=%r" % (o, e))
        if out is not None:
            self.assertEqual(o, out)
        if err is not None:
            self.assertEqual(e, err)

    def spawn(self, args, env=None, **kw):
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(env), **kw)
        self.procs.append(p)
        return p


class Lines:
    """Collects a stream's lines on a thread so a test can wait for one."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(lambda: stream.read1(4096), b""):
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace"))

    def text(self):
        with self.lock:
            return "".join(self.lines)

    # The waits of a stream are for what is to come: their bounds only guard against a hang.
    def finish(self, seconds=60.0):
        """Waits for the end of the stream: a process can exit before this
        thread has read what it wrote last, so read text() only after this."""
        self.thread.join(seconds)
        return not self.thread.is_alive()

    def wait_for(self, needle, seconds=60.0, action=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if needle in self.text():
                return True
            if action:
                action()
            time.sleep(0.05)
        return False


class CommandLine(ToolTest):
    def test_help_and_version_texts(self):
        for words in (["-h"], ["--help"], ["-e", "tcp://x:1", "--help", "status"]):
            self.assertResult(self.run_tool([TOOL] + words), 0, USAGE, "")
        for words in (["-V"], ["--version"]):
            self.assertResult(self.run_tool([TOOL] + words), 0, "quillary6ctl v6.8\n", "")
        self.assertEqual(self.api.received(), [])

    def test_usage_errors_of_the_command_line(self):
        cases = [
            (["-t"], "quillary6ctl: error: -t needs a value\n"),
            (["--events"], "quillary6ctl: error: --events needs a value\n"),
            (["-t", "0", "status"], "quillary6ctl: error: invalid timeout: '0'\n"),
            (["-t", "-1", "status"], "quillary6ctl: error: invalid timeout: '-1'\n"),
            (["--timeout=5s", "status"], "quillary6ctl: error: invalid timeout: '5s'\n"),
            (["--timeout=", "status"], "quillary6ctl: error: invalid timeout: ''\n"),
            (["-t", "nan", "status"], "quillary6ctl: error: invalid timeout: 'nan'\n"),
            (["--foo=bar"], "quillary6ctl: error: unknown option: --foo (see --help)\n"),
            (["-x"], "quillary6ctl: error: unknown option: -x (see --help)\n"),
            (["-e=x"], "quillary6ctl: error: unknown option: -e=x (see --help)\n"),
        ]
        for words, err in cases:
            with self.subTest(words=words):
                self.assertResult(self.run_tool([TOOL] + words), 2, "", err)

    def test_usage_errors_of_commands(self):
        cases = [
            (["status", "--json"], "error: usage: status\n"),
            (["frobnicate"], "error: unknown command 'frobnicate' (try 'help')\n"),
            (["options", "foo"], "error: usage:\n  options list\n  options get <name>\n  options set <name> <value>\n"),
            (["config"], "error: usage:\n  config set <key> <value>\n"),
            (["options", "get"], "error: usage: options get <name>\n"),
            (["send"], "error: usage: send <msg_id> [<json> | KEY=VALUE...]\n"),
            (["help", "opt"], "error: unknown command 'opt'\n"),
            (["send", "Shoot", "{oops"], "error: invalid JSON\n"),
            (["send", "Shoot", "=1"], "error: expected KEY=VALUE, got '=1'\n"),
            (["send", "Shoot", "a=1", "b"], "error: expected KEY=VALUE, got 'b'\n"),
            (["watch", "x"], "error: unknown event 'x' (one of: CameraUpdated, LiveviewUpdated, NodeUpdated, "
                             "OptionsUpdated, PhotoUpdated, RelayCustomText)\n"),
            (["watch", ""], "error: unknown event '' (one of: CameraUpdated, LiveviewUpdated, NodeUpdated, "
                            "OptionsUpdated, PhotoUpdated, RelayCustomText)\n"),
            (["download-dir", "photos", "x"], "error: usage: download-dir [<path>]\n"),
        ]
        for words, err in cases:
            with self.subTest(words=words):
                self.assertResult(self.tool(*words), 2, "", err)
        self.assertEqual(self.api.received(), [], "no usage error may reach the app")

    def test_invalid_endpoints_show_at_the_first_request(self):
        self.assertResult(self.run_tool([TOOL, "--endpoint=", "status"]), 2, "",
                          "error: invalid endpoint '' (expected tcp://HOST:PORT)\n")
        self.assertResult(self.run_tool([TOOL, "-e", "TCP://h:1", "help"]), 0)
        self.assertResult(self.run_tool([TOOL, "-e", self.api.endpoint, "--events", "tcp://h", "watch"]), 2, "",
                          "error: invalid endpoint 'tcp://h' (expected tcp://HOST:PORT)\n")

    def test_environment_gives_the_endpoints(self):
        env = {"QUILLARY6CTL_ENDPOINT": self.api.endpoint}
        self.assertResult(self.run_tool([TOOL, "status"], env=env), 0, STATUS, "")
        # -e wins over the environment
        self.assertResult(self.run_tool([TOOL, "-e", "nonsense", "status"], env=env), 2)

    def test_help_topics(self):
        self.assertResult(self.tool("help"), 0, HELP, "")
        self.assertResult(self.tool("help", "Options", "Set"), 0,
                          "options set <name> <value>\n    Change an option\n\n"
                          "    Option names are case-insensitive. The value is converted to the option's\n"
                          "    type: true/false options also accept yes/no, on/off and 1/0.\n", "")
        self.assertResult(self.tool("help", "options", json_flag=True), 0,
                          "options list\n    Show all options\noptions get <name>\n    Show one option\n"
                          "options set <name> <value>\n    Change an option\n\n"
                          "    Option names are case-insensitive. The value is converted to the option's\n"
                          "    type: true/false options also accept yes/no, on/off and 1/0.\n", "")
        rc, out, _ = self.tool("help", "send")
        self.assertEqual(rc, 0)
        self.assertIn('    read as JSON when it can be (true, 42, "text") and as text otherwise.\n', out)
        self.assertTrue(out.endswith("    Example: send SetSequenceNum PhotoSequenceNum=10\n"))


class Connection(ToolTest):
    def test_unreachable_app_is_reported_within_two_seconds(self):
        endpoint = free_endpoint(self)
        start = time.monotonic()
        result = self.run_tool(self.args("status", endpoint=endpoint))
        elapsed = time.monotonic() - start
        self.assertResult(result, 3, "", CANNOT_CONNECT.format(endpoint))
        self.assertLess(elapsed, 4.0)
        self.assertGreater(elapsed, 1.5)
        # watch proves the app answers before it subscribes
        self.assertResult(self.run_tool(self.args("watch", endpoint=endpoint, timeout=0.3)), 3, "",
                          CANNOT_CONNECT.format(endpoint))

    def test_slow_reply_times_out(self):
        self.api.answer("Synchronise", Raw({"msg_result": True}, delay=1.5))
        self.assertResult(self.tool("status", timeout=0.3), 3, "",
                          "error: no reply from %s within 0.3s\n" % self.api.endpoint)

    def test_ctrl_c_during_a_wait(self):
        self.api.answer("Synchronise", Raw({"msg_result": True}, delay=10))
        p = self.spawn(self.args("status"))
        deadline = time.monotonic() + 60  # a hang guard
        while not self.api.requests and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.1)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130)
        self.assertEqual(err, b"error: interrupted\n")
        self.assertEqual(out, b"")

    def test_request_frames(self):
        self.assertResult(self.tool("send", "Shoot", '{"CameraKey": "k1", "Count": 2, "Opts": {"a": [1.5]}}'), 0)
        self.assertResult(self.tool("send", "shoot", "CameraKey=k1", "Count=2", "Flag=true", "Name=\"42\"",
                                    "Text=12abc", "Empty=", "Eq=a=b"), 1)
        sent = [json.loads(t) for t in self.api.requests]
        self.assertEqual(self.api.requests[0],
                         '{"msg_type":"Request","msg_id":"Shoot","msg_seq_num":1,'
                         '"CameraKey":"k1","Count":2,"Opts":{"a":[1.5]}}')
        self.assertEqual(list(sent[1].items()),
                         [("msg_type", "Request"), ("msg_id", "shoot"), ("msg_seq_num", 1), ("CameraKey", "k1"),
                          ("Count", 2), ("Flag", True), ("Name", "42"), ("Text", "12abc"), ("Empty", ""),
                          ("Eq", "a=b")])

    def test_invalid_replies(self):
        cases = [
            (b"[1,2]", 1, "error: invalid reply from Quillary: [1,2]\n"),
            (b"not json", 1, "error: invalid reply from Quillary: not json\n"),
            (b"", 1, "error: invalid reply from Quillary: \n"),
            # an excerpt is cut to 200 bytes on a character boundary and shown safely
            (b"x" * 199 + "é".encode() + b"tail", 1, "error: invalid reply from Quillary: " + "x" * 199 + "\n"),
            (b"\x1b[2J\x1b]0;pwned\x07<html>", 1,
             "error: invalid reply from Quillary: \\x1b[2J\\x1b]0;pwned\\x07<html>\n"),
        ]
        for body, code, err in cases:
            with self.subTest(body=body[:20]):
                self.api.answer("Synchronise", Raw(body))
                self.assertResult(self.tool("status"), code, "", err)

    def test_bom_and_result_variants(self):
        sync = dict(self.api.state, msg_result=True)
        self.api.answer("Synchronise", Raw(b"\xef\xbb\xbf" + json.dumps(sync).encode()))
        self.assertResult(self.tool("status"), 0, STATUS, "")
        cases = [
            ({"msg_result": False, "msg_error": "camera busy"}, "error: Synchronise failed: camera busy\n"),
            ({"msg_result": False, "msg_error": ""},
             "error: Synchronise failed (Quillary gave no reason; its log may say more)\n"),
            ({"msg_result": 1, "msg_error": 5},
             "error: Synchronise failed (Quillary gave no reason; its log may say more)\n"),
            ({"msg_result": "true"}, "error: Synchronise failed (Quillary gave no reason; its log may say more)\n"),
            ({}, "error: Synchronise failed (Quillary gave no reason; its log may say more)\n"),
            ({"msg_result": False, "msg_error": "bad\x1b[31mred\x9b"},
             "error: Synchronise failed: bad\\x1b[31mred\\u009b\n"),
        ]
        for reply, err in cases:
            with self.subTest(reply=reply):
                self.api.answer("Synchronise", Raw(reply))
                self.assertResult(self.tool("status"), 1, "", err)


class Commands(ToolTest):
    def test_status(self):
        self.assertResult(self.tool("status"), 0, STATUS, "")
        rc, out, err = self.tool("status", json_flag=True)
        self.assertEqual(rc, 0)
        reply = json.loads(out)
        self.assertEqual(reply["OptionsInfo"], self.api.state["OptionsInfo"])
        self.assertTrue(out.startswith('{\n  "msg_type": "Reply",\n  "msg_id": "Synchronise",\n'))
        self.api.answer("Synchronise", Raw({"msg_result": True}))
        self.assertResult(self.tool("status"), 0,
                          "Version      ? (?)\nComputer     ?\nUptime       0s\nDisk free    0 B\n"
                          "Download dir ?\nCameras      0\nPhotos       0\n", "")
        self.api.state["NodeInfo"].append({"NodeName": "second"})
        self.api.answer("Synchronise")
        self.api.overrides.clear()
        self.assertResult(self.tool("status"), 0, STATUS + "GRID nodes   2\n", "")
        # Numbers no integer holds are shown as invalid.
        self.api.state["NodeInfo"][0].update({"NodeUpTime": 1e300, "NodeDiskSpace": -1e300})
        rc, out, _ = self.tool("status")
        self.assertEqual(rc, 0)
        self.assertIn("Uptime       invalid\nDisk free    invalid\n", out)

    def test_status_shows_the_computer_that_answered(self):
        here = dict(self.api.state["NodeInfo"][0], NodeKey="10.0.0.1")
        peer = {"NodeKey": "10.0.0.2", "NodeName": "peer", "NodeVersion": "v6.1", "NodeUpTime": 1000}
        peer_status = ("Version      v6.1 (?)\nComputer     peer\nUptime       1s\nDisk free    0 B\n"
                       + STATUS.split("Disk free    1.5 GB\n")[1])
        cases = [
            # (NodeInfo, NetworkAddress, expected): the sender's address names it, else the one entry
            # with an uptime, else the first.
            ([peer, here], "10.0.0.1", STATUS),
            ([dict(peer, NodeUpTime=None), here], None, STATUS),
            ([dict(peer, NodeUpTime=None), dict(here, NodeUpTime=None)], None,
             peer_status.replace("Uptime       1s", "Uptime       0s")),
            ([peer, here], "10.0.0.9", peer_status),
        ]
        for nodes, address, expected in cases:
            with self.subTest(nodes=nodes, address=address):
                nodes = [{k: v for k, v in n.items() if v is not None} for n in nodes]
                self.api.state["NodeInfo"] = nodes
                self.api.state.pop("NetworkAddress", None)
                if address:
                    self.api.state["NetworkAddress"] = address
                self.assertResult(self.tool("status"), 0, expected + "GRID nodes   2\n", "")

    def test_options_list_and_get(self):
        self.assertResult(self.tool("options"), 0,
                          "applicationName  Studio A\nDownloadPath     /srv/photos\nenableBarcode    true\n"
                          "liveviewScale    0.5\nsessionNum       3\n", "")
        rc, out, _ = self.tool("options", "list", json_flag=True)
        self.assertEqual((rc, json.loads(out)), (0, self.api.state["OptionsInfo"]))
        self.assertResult(self.tool("OPTIONS", "GET", "downloadpath"), 0, "/srv/photos\n", "")
        self.assertResult(self.tool("options", "get", "downloadpath", json_flag=True), 0,
                          '{\n  "DownloadPath": "/srv/photos"\n}\n', "")
        self.assertResult(self.tool("options", "get", "nosuch"), 2, "",
                          "error: unknown option 'nosuch' (see 'options list')\n")
        self.api.state["OptionsInfo"]["applicationName"] = ""
        self.assertResult(self.tool("options", "get", "applicationname"), 0, '""\n', "")

    def test_options_set(self):
        self.assertResult(self.tool("options", "set", "enablebarcode", "off"), 0, "enableBarcode = false\n", "")
        self.assertResult(self.tool("options", "set", "sessionNum", "+7"), 0, "sessionNum = 7\n", "")
        self.assertResult(self.tool("options", "set", "liveviewScale", "1e0"), 0, "liveviewScale = 1.0\n", "")
        self.assertResult(self.tool("options", "set", "applicationName", "Studio B"), 0,
                          "applicationName = Studio B\n", "")
        sets = [r for r in self.api.received() if r["msg_id"] == "SetOptions"]
        self.assertEqual([{k: v for k, v in r.items() if not k.startswith("msg_")} for r in sets],
                         [{"enableBarcode": False}, {"sessionNum": 7}, {"liveviewScale": 1.0},
                          {"applicationName": "Studio B"}])
        rc, out, err = self.tool("options", "set", "sessionnum", "9", json_flag=True)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(json.loads(out)["msg_id"], "SetOptions")

    def test_options_set_refuses_values_before_sending(self):
        cases = [
            (["enableBarcode", "maybe"], "error: invalid value for enableBarcode: 'maybe' (expected true or false)\n"),
            (["sessionNum", "4.5"], "error: invalid value for sessionNum: '4.5' (expected a whole number)\n"),
            (["liveviewScale", "inf"], "error: invalid value for liveviewScale: 'inf' (expected a number)\n"),
            (["liveviewScale", "nan"], "error: invalid value for liveviewScale: 'nan' (expected a number)\n"),
            (["liveviewScale", "1e999"], "error: invalid value for liveviewScale: '1e999' (expected a number)\n"),
        ]
        for words, err in cases:
            with self.subTest(words=words):
                self.assertResult(self.tool("options", "set", *words), 2, "", err)
                self.assertResult(self.tool("options", "set", *words, json_flag=True), 2, "", err)
        self.assertNotIn("SetOptions", self.api.received_ids())

    def test_options_set_checks_the_value_read_back(self):
        self.api.apply_options = False
        err = "error: Quillary did not apply sessionNum (it is still 3)\n"
        self.assertResult(self.tool("options", "set", "sessionNum", "4"), 1, "", err)
        # with --json the reply is printed, and a value that did not apply still fails
        rc, out, e = self.tool("options", "set", "sessionNum", "4", json_flag=True)
        self.assertEqual((rc, e), (1, err))
        self.assertTrue(json.loads(out)["msg_result"])
        vanished = dict(self.api.state, OptionsInfo={"DownloadPath": "/x"}, msg_result=True)
        self.api.answer("Synchronise", Raw(dict(self.api.state, msg_result=True)), Raw(vanished))
        self.assertResult(self.tool("options", "set", "sessionNum", "4"), 1, "",
                          "error: Quillary did not apply sessionNum (it is still unset)\n")
        self.api.overrides.clear()
        self.api.answer("SetOptions", Raw({"msg_result": False, "msg_error": "read-only"}))
        self.assertResult(self.tool("options", "set", "sessionNum", "4"), 1, "",
                          "error: setting sessionNum failed: read-only\n")

    def test_text_from_the_app_cannot_drive_the_terminal(self):
        evil = "\x1b]0;owned\x07\x1b[2J"
        shown = "\\x1b]0;owned\\x07\\x1b[2J"
        self.api.state["OptionsInfo"] = {"Name" + evil: "v" + evil, "DownloadPath": evil}
        self.api.state["NodeInfo"][0]["NodeName"] = evil
        self.api.state["CameraInfo"] = [{"CameraKey": "k", "CameraName": evil + "\u009b", "CameraModel": "M",
                                         "CameraStatus": "ok"}]
        width = len("Name" + shown)
        self.assertResult(self.tool("options", "list"), 0,
                          "%s  %s\n%s  v%s\n" % ("DownloadPath".ljust(width), shown, "Name" + shown, shown), "")
        rc, out, _ = self.tool("status")
        self.assertIn("Computer     %s\n" % shown, out)
        self.assertNotIn("\x1b", out)
        name = shown + "\\u009b"
        self.assertResult(self.tool("cameras"), 0,
                          "KEY  %s  MODEL  STATUS\nk    %s  M      ok\n" % ("NAME".ljust(len(name)), name), "")
        rc, out, _ = self.tool("options", "get", "downloadpath", json_flag=True)
        self.assertEqual(out, '{\n  "DownloadPath": "\\u001B]0;owned\\u0007\\u001B[2J"\n}\n')

    def test_download_dir(self):
        self.assertResult(self.tool("download-dir"), 0, "/srv/photos\n", "")
        with tempfile.TemporaryDirectory(prefix="ctl_cwd_") as cwd:
            real = os.path.realpath(cwd)
            self.assertResult(self.tool("download-dir", "shots/../day1/", cwd=real), 0,
                              "DownloadPath = %s/day1\n" % real, "")
        self.assertResult(self.tool("download-dir", "~/pics"), 0,
                          "DownloadPath = %s/pics\n" % self.home.name, "")
        self.assertResult(self.tool("download-dir", "/abs//dir/"), 0, "DownloadPath = /abs//dir/\n", "")
        remote = self.args("download-dir", "rel", endpoint="tcp://192.168.1.5:54544")
        self.assertResult(self.run_tool(remote), 2, "",
                          "error: the path must be absolute when the app is on another computer\n")

    def test_download_dir_in_a_vanished_folder(self):
        gone = tempfile.mkdtemp(prefix="ctl_gone_")

        def enter_and_remove():
            os.chdir(gone)
            os.rmdir(gone)
        rc, out, err = self.run_tool(self.args("download-dir", "photos"), preexec=enter_and_remove)
        self.assertEqual((rc, out), (2, ""))
        self.assertTrue(err.startswith("error: cannot resolve the path 'photos': "), err)
        self.assertNotIn("SetOptions", self.api.received_ids())

    def test_config_set(self):
        self.assertResult(self.tool("config", "set", "qx.resource_cache", "64"), 0, "qx.resource_cache = 64\n", "")
        req = self.api.received()[-1]
        self.assertEqual((req["msg_id"], req["ConfigKey"], req["ConfigValue"]), ("SetConfig", "qx.resource_cache", "64"))
        rc, out, _ = self.tool("config", "set", "a", "b", json_flag=True)
        self.assertEqual((rc, json.loads(out)["msg_result"]), (0, True))
        self.api.answer("SetConfig", Raw({"msg_result": False}))
        self.assertResult(self.tool("config", "set", "k", "v"), 1, "",
                          "error: setting config k failed (Quillary gave no reason; its log may say more)\n")

    def test_cameras(self):
        self.assertResult(self.tool("cameras", "list"), 0,
                          "KEY  NAME   MODEL      STATUS\nk1   Front  Acme X100  Ready\nk22  Side   Z9         Busy\n",
                          "")
        rc, out, _ = self.tool("cameras", json_flag=True)
        self.assertEqual((rc, json.loads(out)), (0, self.api.state["CameraInfo"]))
        self.api.state["CameraInfo"] = []
        self.assertResult(self.tool("cameras"), 0, "No cameras.\n", "")
        self.api.answer("Synchronise", Raw({"msg_result": True}))
        self.assertResult(self.tool("cameras", json_flag=True), 0, "[]\n", "")
        self.api.overrides.clear()
        self.assertResult(self.tool("cameras", "detect"), 0, "Camera detection started.\n", "")
        rc, out, _ = self.tool("cameras", "detect", json_flag=True)
        self.assertEqual((rc, json.loads(out)["msg_id"]), (0, "DetectCameras"))
        self.api.answer("DetectCameras", Raw({"msg_result": False, "msg_error": "no USB"}))
        self.assertResult(self.tool("cameras", "detect"), 1, "", "error: camera detection failed: no USB\n")

    def test_shutdown(self):
        self.assertResult(self.tool("shutdown"), 0, "Quillary is shutting down.\n", "")
        rc, out, _ = self.tool("shutdown", json_flag=True)
        self.assertEqual((rc, json.loads(out)["msg_id"]), (0, "Shutdown"))

    def test_send(self):
        rc, out, err = self.tool("send", "Synchronise")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(json.loads(out)["CameraInfo"], self.api.state["CameraInfo"])
        self.assertResult(self.tool("send", "NoSuchRequest", json_flag=True), 1,
                          '{\n  "msg_type": "Reply",\n  "msg_id": 0,\n  "msg_seq_num": 0,\n  "msg_result": false,\n'
                          '  "msg_error": "the request could not be handled"\n}\n', "")
        self.assertResult(self.tool("send", "Shoot", "{}"), 0,
                          '{\n  "msg_type": "Reply",\n  "msg_id": "Shoot",\n  "msg_seq_num": 1,\n'
                          '  "msg_result": true\n}\n', "")


class Watch(ToolTest):
    def watch(self, *words, json_flag=False):
        p = self.spawn(self.args("watch", *words, json_flag=json_flag))
        out, err = Lines(p.stdout), Lines(p.stderr)
        return p, out, err

    def publish_until_seen(self, out, event, needle):
        self.assertTrue(out.wait_for(needle, action=lambda: self.api.publish(event)), out.text())

    def stop(self, p, *streams):
        p.send_signal(signal.SIGINT)
        p.wait(60)
        self.assertTrue(all(s.finish() for s in streams))
        return p.returncode

    def test_watch_prints_selected_events_until_ctrl_c(self):
        p, out, err = self.watch()
        self.assertTrue(err.wait_for("(Ctrl-C to stop)\n"), err.text())
        self.assertEqual(err.text(),
                         "Watching CameraUpdated, NodeUpdated, OptionsUpdated, PhotoUpdated, RelayCustomText "
                         "(Ctrl-C to stop)\n")
        self.publish_until_seen(out, {"msg_type": "Event", "msg_id": "RelayCustomText", "Text": "ready"}, "ready")
        self.api.publish({"msg_type": "Event", "msg_id": "LiveviewUpdated", "Frame": 1})
        self.api.publish({"msg_type": "Event", "msg_id": "photoupdated", "wrong": "case"})
        self.api.publish(b"not json")
        self.api.publish({"msg_type": "Event", "msg_id": "PhotoUpdated", "PhotoKey": "p\x1b[1", "Size": 12})
        self.api.publish({"msg_type": "Event", "msg_id": "CameraUpdated", "Long": "é" * 100})
        self.api.publish({"msg_type": "Event", "msg_id": "RelayCustomText", "Text": "done"})
        self.assertTrue(out.wait_for("done"), out.text())
        self.assertEqual(self.stop(p, out, err), 0)
        lines = out.text().splitlines()
        self.assertTrue(all(len(l) > 10 and l[2] == ":" and l[5] == ":" and l[8:10] == "  " for l in lines), lines)
        bodies = [l[10:] for l in lines]
        self.assertIn('PhotoUpdated    {"PhotoKey":"p\\u001B[1","Size":12}', bodies)
        long_line = [b for b in bodies if b.startswith("CameraUpdated")][0]
        summary = long_line[len("CameraUpdated   "):]
        self.assertTrue(summary.endswith("...") and len(summary.encode()) <= 160, summary)
        self.assertEqual(bodies[-1], 'RelayCustomText {"Text":"done"}')
        self.assertFalse(any("Liveview" in b or "wrong" in b for b in bodies), bodies)
        self.assertTrue(err.text().endswith("(Ctrl-C to stop)\n\n"))
        self.assertEqual(self.api.received_ids(), ["Synchronise"])

    def test_watch_by_prefix_in_json(self):
        p, out, err = self.watch("l", "LIVE", json_flag=True)
        marker = {"msg_type": "Event", "msg_id": "LiveviewUpdated", "n": 0}
        self.publish_until_seen(out, marker, '"n":0')
        self.api.publish({"msg_type": "Event", "msg_id": "PhotoUpdated", "n": 1})
        self.api.publish({"msg_type": "Event", "msg_id": "LiveviewUpdated", "n": 2})
        self.assertTrue(out.wait_for('"n":2'))
        self.assertEqual(self.stop(p, out, err), 0)
        lines = out.text().splitlines()
        self.assertEqual(lines[-1], '{"msg_type":"Event","msg_id":"LiveviewUpdated","n":2}')
        self.assertFalse(any('"n":1' in l for l in lines))
        self.assertEqual(err.text(), "")


class Scripts(ToolTest):
    def test_script_with_comments_failure_and_exit(self):
        script = b"# set-up\n\n   # indented comment\nstatus\ncameras detect\nexit\nstatus\n"
        self.assertResult(self.tool(stdin=script), 0, STATUS + "Camera detection started.\n", "")
        self.assertEqual(self.api.received_ids(), ["Synchronise", "DetectCameras"])

    def test_script_stops_at_the_first_failing_line(self):
        script = b"status\noptions get nosuch\nstatus\n"
        self.assertResult(self.tool(stdin=script), 2, STATUS,
                          "error: unknown option 'nosuch' (see 'options list')\n")
        self.assertResult(self.tool(stdin=b"# c\nstatus\nsend X 'open\nstatus\n"), 2, STATUS,
                          "error: line 3: missing closing quote\n")
        endpoint = free_endpoint(self)
        self.assertResult(self.run_tool(self.args(endpoint=endpoint, timeout=0.2), stdin=b"help status\nstatus\nhelp\n"),
                          3, "status\n    Show the app's version, uptime and counts\n",
                          CANNOT_CONNECT.format(endpoint))

    def test_requests_after_shutdown_use_a_new_socket(self):
        self.assertResult(self.tool(stdin=b"shutdown\ncameras detect\n"), 0,
                          "Quillary is shutting down.\nCamera detection started.\n", "")
        self.assertEqual([(r["msg_id"], r["msg_seq_num"]) for r in self.api.received()],
                         [("Shutdown", 1), ("DetectCameras", 2)])

    def test_script_reaches_its_end(self):
        script = b"options set sessionNum 5\r\nOPTIONS GET sessionnum\n\x0c\nsend Shoot Count=1"
        self.assertResult(self.tool(stdin=script), 0, "sessionNum = 5\n5\n" + json.dumps(
            {"msg_type": "Reply", "msg_id": "Shoot", "msg_seq_num": 5, "msg_result": True}, indent=2) + "\n", "")
        self.assertEqual([r["msg_seq_num"] for r in self.api.received()], [1, 2, 3, 4, 5])


class Shell(ToolTest):
    def shell(self, env=None):
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        p = self.spawn(self.args(timeout=1.0), env=env, stdin=slave)
        os.close(slave)
        self.addCleanup(os.close, master)
        return p, master, Lines(p.stdout), Lines(p.stderr)

    def test_shell_runs_lines_keeps_history_and_exits(self):
        p, tty, out, err = self.shell()
        banner = "quillary6ctl v6.8 - talking to Quillary at %s. Type 'help' for commands.\n" % self.api.endpoint
        self.assertTrue(out.wait_for("quillary> "), out.text())
        os.write(tty, b"status\n")
        self.assertTrue(out.wait_for("Photos"))
        os.write(tty, b"status\n   \nsend 'open\nbogus\n")
        self.assertTrue(err.wait_for("bogus"), err.text())
        os.write(tty, b"Exit now\n")
        p.wait(60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(out.finish() and err.finish())
        self.assertEqual(out.text(), banner + "quillary> " + STATUS + "quillary> " + STATUS + "quillary> " * 4)
        self.assertEqual(err.text(), "error: missing closing quote\n"
                                     "error: unknown command 'bogus' (try 'help')\n")
        with open(os.path.join(self.home.name, ".quillary6ctl_history"), "rb") as f:
            self.assertEqual(f.read(), b"status\nbogus\nExit now\n")

    def test_shell_survives_timeouts_and_ctrl_c(self):
        self.api.answer("Shoot", Raw({"msg_result": True}, delay=1.5), Raw({"msg_result": True, "second": 1}))
        with open(os.path.join(self.home.name, ".quillary6ctl_history"), "wb") as f:
            f.write(b"old\r\n")
        p, tty, out, err = self.shell()
        self.assertTrue(out.wait_for("quillary> "))
        os.write(tty, b"send Shoot\n")
        self.assertTrue(err.wait_for("no reply"), err.text())
        os.write(tty, b"send Shoot\n")
        self.assertTrue(out.wait_for('"second": 1'), out.text() + err.text())
        # Ctrl-C while a watch runs ends the watch, not the shell
        os.write(tty, b"watch\n")
        self.assertTrue(err.wait_for("Watching"))
        p.send_signal(signal.SIGINT)
        time.sleep(0.3)
        os.write(tty, b"watch c\n")
        self.assertTrue(err.wait_for("Watching CameraUpdated (Ctrl-C"), err.text())
        p.send_signal(signal.SIGINT)
        time.sleep(0.3)
        # Ctrl-C at the prompt drops the line and prompts again
        p.send_signal(signal.SIGINT)
        time.sleep(0.3)
        os.write(tty, b"cameras detect\n")
        self.assertTrue(out.wait_for("Camera detection started."), out.text() + err.text())
        os.write(tty, b"\x04")  # end of input
        p.wait(60)
        self.assertEqual(p.returncode, 0)
        self.assertTrue(out.finish() and err.finish())
        self.assertTrue(out.text().endswith("quillary> \n"), out.text())
        self.assertEqual(err.text().count("no reply from"), 1)
        with open(os.path.join(self.home.name, ".quillary6ctl_history"), "rb") as f:
            self.assertEqual(f.read(), b"old\nsend Shoot\nwatch\nwatch c\ncameras detect\n")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
