"""Black-box tests of scripting: the headless program run as "--cli --api --run script.py" with a
throw-away HOME, the API on free loopback ports and simulated cameras.

Usage: test_script.py PATH_TO_Quillary6 [unittest arguments...]"""

import glob
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import test_api
from test_api import ApiCase

ROUNDTRIP = r'''
import json
import time
import apphooks

def ask(request):
    apphooks.send_request(json.dumps(request))
    return json.loads(apphooks.recv_reply())

print("a", end="")
print("b")
assert ask({"msg_type": "Request", "msg_id": "SetConfig", "ConfigKey": "qxcamera.num_test_devices",
            "ConfigValue": "2"})["msg_result"]
reply = ask({"msg_type": "Request", "msg_id": "NetworkPing", "msg_seq_num": 7, "msg_user_id": 3,
             "NetworkTimestamp": 1})
assert (reply["msg_seq_num"], reply["msg_user_id"], reply["msg_result"]) == (7, 3, True), reply
assert ask({"msg_type": "Request", "msg_id": "SetOptions", "PhotoSessionName": "scripted session"})["msg_result"]
event = None
deadline = time.monotonic() + 60  # a hang guard: the event is due
while event is None and time.monotonic() < deadline:
    text = apphooks.recv_event()
    if text and json.loads(text)["msg_id"] == "OptionsUpdated":
        event = json.loads(text)
assert event is not None, "no OptionsUpdated"
print("options event seen")
ask({"msg_type": "Request", "msg_id": "Shutdown"})
'''

FAILING = '''
print("before the error")
raise ValueError("scripted failure")
'''

ENDLESS = '''
print("spinning")
while True:
    pass
'''

# A script in a long wait, and one whose own program it waits for writes its process id first.
WAITING = '''
import subprocess, time
print("waiting")
%s
'''
WAITS = {
    "time.sleep": "time.sleep(600)",
    "a child": "subprocess.run(['sh', '-c', 'echo $$ > child.pid; exec sleep 600'])",
}

# Takes the stop's interrupt and waits on.
STUBBORN = '''
import time
print("waiting")
while True:
    try:
        time.sleep(600)
    except KeyboardInterrupt:
        print("interrupted, waiting on")
'''

# One long call that holds the interpreter lock for hours.
LONG_CALL = '''
print("calling")
sum(range(10 ** 15))
'''

# Watches check_status as the shipped Timelapse script does, reading no events.
WATCHING = '''
import time
import apphooks
print("watching")
while apphooks.check_status():
    time.sleep(0.5)
print("after the loop")
'''

# Where the interpreter found its standard library, and the Python it names.
WHERE = '''
import json, os, sys
import apphooks
print("library: " + os.path.dirname(os.__file__))
print("version: %d.%d" % sys.version_info[:2])
print("executable: " + sys.executable)
apphooks.send_request(json.dumps({"msg_type": "Request", "msg_id": "Shutdown"}))
apphooks.recv_reply()
'''

# A child forked from the script ends with its own exit code, and the script goes on.
FORKING = '''
import json, os, sys, time
import apphooks
pid = os.fork()
if pid == 0:
    time.sleep(0.2)
    sys.exit(7)
with open("child.pid", "w") as f:
    f.write(str(pid))
print("child ended with %d" % os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
apphooks.send_request(json.dumps({"msg_type": "Request", "msg_id": "Shutdown"}))
apphooks.recv_reply()
'''

# A time limit around a step that fails before it is taken off, and tickers left running.
TIMERS = {
    "alarm": "signal.signal(signal.SIGALRM, lambda *a: None)\nsignal.alarm(1)",
    "a real ticker": "signal.signal(signal.SIGALRM, lambda *a: None)\nsignal.setitimer(signal.ITIMER_REAL, 0.3, 0.3)",
    "a profiler": "signal.signal(signal.SIGPROF, lambda *a: None)\nsignal.setitimer(signal.ITIMER_PROF, 0.01, 0.01)",
}
TIMER = '''
import signal
%s
print("timer armed")
raise ValueError("the step failed")
'''

# Processes a script forks and leaves running when the program stops; each writes its process ids.
LEFT_RUNNING = {
    "a Pool without with": '''
import multiprocessing, time
def work(x):
    time.sleep(0.2)
    return x
pool = multiprocessing.Pool(3)
open("children.pid", "w").write(" ".join(str(p.pid) for p in pool._pool) + "\\n")
print("mapping")
pool.map(work, range(100000))
''',
    "a ProcessPoolExecutor": '''
import concurrent.futures, os, time
def work(x):
    time.sleep(0.2)
    return os.getpid()
with concurrent.futures.ProcessPoolExecutor(3) as executor:
    pids = set(executor.map(work, range(6)))
    open("children.pid", "w").write(" ".join(str(p) for p in pids) + "\\n")
    print("mapping")
    list(executor.map(work, range(100000)))
''',
    "a forked helper": '''
import os, time
pid = os.fork()
if pid == 0:
    time.sleep(600)
    os._exit(0)
open("children.pid", "w").write("%d\\n" % pid)
print("mapping")
time.sleep(600)
''',
}

# A private token file written the usual way, then the program saves its options.
UMASK = '''
import json, os
import apphooks
os.umask(0o077)
with open("token", "w") as f:
    f.write("secret")
apphooks.send_request(json.dumps({"msg_type": "Request", "msg_id": "SetOptions", "PhotoSessionName": "after the token"}))
print("options", json.loads(apphooks.recv_reply())["msg_result"])
'''


# Sets a comma-decimal locale and a low open-files limit and keeps both while the program shoots, saves
# and answers; asks the program once itself.
HOLDING = '''
import json, locale, resource, time
import apphooks
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
resource.setrlimit(resource.RLIMIT_NOFILE, (30, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
print("script numbers: %s %d" % (locale.format_string("%.2f", 3.5), resource.getrlimit(resource.RLIMIT_NOFILE)[0]))
apphooks.send_request(json.dumps({"msg_type": "Request", "msg_id": "Synchronise"}))
print("script reply: " + json.dumps(json.loads(apphooks.recv_reply())))
print("holding")
while apphooks.check_status():
    time.sleep(0.2)
'''
# The C locale's weekday names, which a file name template's "[T%a]" gives.
WEEKDAYS = "Mon|Tue|Wed|Thu|Fri|Sat|Sun"


def make_comma_locale(folder):
    """Makes de_DE.UTF-8 in the folder (for LOCPATH) with localedef; False when it cannot be made."""
    os.makedirs(folder)
    made = subprocess.run(["localedef", "-c", "-i", "de_DE", "-f", "UTF-8", os.path.join(folder, "de_DE.UTF-8")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode in (0, 1)
    return made and os.path.exists(os.path.join(folder, "de_DE.UTF-8", "LC_NUMERIC"))

def read_text(path):
    with open(path) as f:
        return f.read()


class ScriptCase(ApiCase):
    def run_program(self, script_text):
        script = os.path.join(self.root, "script.py")
        with open(script, "w") as f:
            f.write(script_text)
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen([test_api.PROGRAM, "--cli", "--api", "--run", script], env=self.env,
                                         cwd=self.root, stdout=out, stderr=subprocess.STDOUT)
        return script

    def wait_for_log(self, text):
        deadline = time.monotonic() + test_api.START_LIMIT_S
        while text not in self.read_console():
            self.assertIsNone(self.proc.poll(), "the program ended early:\n" + self.read_console())
            self.assertLess(time.monotonic(), deadline, "%r not logged:\n%s" % (text, self.read_console()))
            time.sleep(0.05)

    def script_entries(self):
        """The log's Script-category entries as (level, text), each entry's continuation lines included."""
        entries = re.split(r"^\[\d\d:\d\d:\d\d\.\d+ +", self.read_console(), flags=re.M)
        out = []
        for entry in entries:
            m = re.match(r"(\w+) +(\w+): +\d+\] (.*)", entry, flags=re.S)
            if m and m.group(1) == "Script":
                out.append((m.group(2), m.group(3).rstrip("\n")))
        return out


class Scripts(ScriptCase):
    def test_roundtrip_script_reaches_the_api_and_its_output_the_log(self):
        script = self.run_program(ROUNDTRIP)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console())
        texts = [text for _, text in self.script_entries()]
        wanted = ["python initialised", "starting script: " + script, "ab", "options event seen", "script completed"]
        positions = [texts.index(w) if w in texts else -1 for w in wanted]
        self.assertNotIn(-1, positions, texts)
        self.assertEqual(positions, sorted(positions), texts)
        self.assertNotIn("a", texts)

    def test_failing_script_logs_its_traceback_and_the_api_keeps_answering(self):
        self.run_program(FAILING)
        self.wait_for_log("opened External API req/rep server on:  " + self.endpoint)
        self.connect()
        self.wait_for_log("script failed")
        errors = [text for level, text in self.script_entries() if level == "Error"]
        failure = [t for t in errors if t.startswith("script failed, reported error:\n")]
        self.assertEqual(len(failure), 1, errors)
        self.assertIn("Traceback (most recent call last):", failure[0])
        self.assertIn("ValueError: scripted failure", failure[0])
        self.assertTrue(self.ask("SetConfig", ConfigKey="qxtest.key", ConfigValue="on")["msg_result"])
        self.assertTrue(self.ask("Shutdown")["msg_result"])
        self.assertEqual(self.wait_for_exit(), 0)

    def test_sigterm_ends_the_program_while_a_script_spins(self):
        self.run_program(ENDLESS)
        self.wait_for_log("spinning")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
        self.assertIn("KeyboardInterrupt", self.read_console())

    def test_sigterm_ends_the_program_while_a_script_waits_and_the_program_it_waits_for(self):
        for how, wait in WAITS.items():
            with self.subTest(how):
                self.run_program(WAITING % wait)
                self.wait_for_log("waiting")
                pid_file = os.path.join(self.root, "child.pid")
                if how == "a child":
                    deadline = time.monotonic() + test_api.START_LIMIT_S
                    while not (os.path.exists(pid_file) and read_text(pid_file).endswith("\n")):
                        self.assertLess(time.monotonic(), deadline, "the child did not start")
                        time.sleep(0.05)
                self.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
                console = self.read_console()
                self.assertIn("KeyboardInterrupt", console)
                self.assertNotIn("worker has not ended", console)
                self.assertNotIn("ASSERT", console)
                if how == "a child":
                    # Sent SIGTERM when the wait was interrupted, and reaped by the script or by init.
                    child = int(read_text(pid_file))
                    deadline = time.monotonic() + test_api.PROCESS_LIMIT_S
                    while os.path.exists("/proc/%d" % child):
                        self.assertLess(time.monotonic(), deadline, "the child still runs")
                        time.sleep(0.05)
                    os.remove(pid_file)

    def test_a_script_that_does_not_end_is_left_behind_without_a_fault(self):
        self.run_program(STUBBORN)
        self.wait_for_log("waiting")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
        console = self.read_console()
        self.assertIn("interrupted, waiting on", console)
        self.assertIn("worker has not ended, going on without it: script thread", console)
        self.assertNotIn("ASSERT", console)
        self.assertTrue(os.path.exists(os.path.join(self.data_dir, "quillary6_options.json")))

    def test_sigterm_while_a_script_is_in_one_long_call_ends_the_program_within_its_limit(self):
        self.run_program(LONG_CALL)
        self.wait_for_log("calling")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
        console = self.read_console()
        self.assertIn("worker has not ended, going on without it: script thread", console)
        self.assertNotIn("ASSERT", console)

    def test_a_script_that_watches_check_status_ends_by_itself_at_the_stop(self):
        self.run_program(WATCHING)
        self.wait_for_log("watching")
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
        texts = [text for _, text in self.script_entries()]
        self.assertIn("after the loop", texts)
        self.assertIn("script completed", texts)
        self.assertNotIn("KeyboardInterrupt", self.read_console())

    def test_a_forked_child_ends_with_its_code_and_leaves_nothing_of_the_program(self):
        self.run_program(FORKING)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
        self.assertIn("child ended with 7", [text for _, text in self.script_entries()])
        child = int(read_text(os.path.join(self.root, "child.pid")))
        self.assertFalse(os.path.exists("/proc/%d" % child), "the child still runs")
        # Nothing holds the program's lock: it starts again and answers.
        self.start()
        self.assertTrue(self.ask("Shutdown")["msg_result"])
        self.assertEqual(self.wait_for_exit(), 0)

    def test_a_timer_the_script_left_armed_never_ends_the_program(self):
        for how, arm in TIMERS.items():
            with self.subTest(how):
                self.run_program(TIMER % arm)
                self.wait_for_log("opened External API req/rep server on:  " + self.endpoint)
                self.connect()
                self.wait_for_log("script failed")
                # Past the time the timer would have fired (a profiler's ticks come with the CPU time
                # the program spends meanwhile), the program still answers.
                time.sleep(1.5)
                self.assertTrue(self.ask("NetworkPing", NetworkTimestamp=1)["msg_result"])
                self.assertTrue(self.ask("Shutdown")["msg_result"])
                self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])

    def test_processes_a_script_leaves_running_never_hold_the_next_start(self):
        pid_file = os.path.join(self.root, "children.pid")
        for how, text in LEFT_RUNNING.items():
            with self.subTest(how):
                self.run_program(text)
                self.wait_for_log("mapping")
                deadline = time.monotonic() + test_api.START_LIMIT_S
                while not (os.path.exists(pid_file) and read_text(pid_file).endswith("\n")):
                    self.assertLess(time.monotonic(), deadline, "the children did not start")
                    time.sleep(0.05)
                children = [int(pid) for pid in read_text(pid_file).split()]
                os.remove(pid_file)
                self.proc.send_signal(signal.SIGINT)
                self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
                try:
                    # Whatever the children still do, the program starts again at once and answers.
                    self.start()
                    self.assertTrue(self.ask("Shutdown")["msg_result"])
                    self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
                    if how != "a forked helper":
                        # multiprocessing's own exit function ended its workers, as python3's exit does.
                        for child in children:
                            self.assertFalse(os.path.exists("/proc/%d" % child), "worker %d still runs" % child)
                finally:
                    for child in children:
                        try:
                            os.kill(child, signal.SIGKILL)
                        except ProcessLookupError:
                            pass

    def test_a_script_that_ends_the_program_with_os_exit_leaves_its_lines_in_the_log_file(self):
        self.run_program("for i in range(20):\n    print('last words %d' % i)\nimport os\nos._exit(3)\n")
        self.assertEqual(self.wait_for_exit(), 3, self.read_console()[-3000:])
        log = read_text(os.path.join(self.data_dir, "quillary6_log.txt"))
        self.assertIn("last words 19", log)

    def test_a_scripts_umask_never_reaches_the_files_the_program_writes(self):
        options = os.path.join(self.data_dir, "quillary6_options.json")
        self.run_program(UMASK)
        self.wait_for_log("options True")
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
        self.assertEqual(os.stat(os.path.join(self.root, "token")).st_mode & 0o777, 0o600)
        umask = os.umask(0o022)
        os.umask(umask)
        self.assertEqual(os.stat(options).st_mode & 0o777, 0o666 & ~umask)

    def test_the_interpreter_keeps_its_own_library_whatever_python3_comes_first_on_path(self):
        # Another Python installation first on PATH, as pyenv or conda puts one, of no use to this one.
        other = os.path.join(self.root, "other-python")
        os.makedirs(os.path.join(other, "bin"))
        os.makedirs(os.path.join(other, "lib", "python%d.%d" % sys.version_info[:2], "lib-dynload"))
        with open(os.path.join(other, "lib", "python%d.%d" % sys.version_info[:2], "os.py"), "w") as f:
            f.write("raise ImportError('the wrong library')\n")
        for name in ("python3", "python%d.%d" % sys.version_info[:2]):
            with open(os.path.join(other, "bin", name), "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(os.path.join(other, "bin", name), 0o755)
        self.env["PATH"] = os.path.join(other, "bin") + os.pathsep + self.env.get("PATH", "")
        self.run_program(WHERE)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
        found = dict(text.split(": ", 1) for _, text in self.script_entries() if ": " in text and
                     text.split(": ", 1)[0] in ("library", "version", "executable"))
        self.assertFalse(found.get("library", other).startswith(other), found)
        self.assertFalse(found.get("executable", other).startswith(other), found)
        self.assertEqual(os.path.basename(found.get("executable", "")), "python" + found.get("version", "?"), found)

    def test_run_script_from_the_socket_fails_at_the_grid(self):
        self.start()
        script = os.path.join(self.root, "never.py")
        with open(script, "w") as f:
            f.write('print("must not run")\n')
        reply = self.ask("RunScript", Script=script)
        self.assertFalse(reply["msg_result"])
        self.assertTrue(self.ask("Shutdown")["msg_result"])
        self.assertEqual(self.wait_for_exit(), 0)
        self.assertNotIn("starting script", self.read_console())
        self.assertNotIn("must not run", self.read_console())


class ScriptProcessState(ScriptCase):
    def test_a_scripts_locale_and_file_limit_change_nothing_of_the_program(self):
        locales = os.path.join(self.root, "locales")
        if not make_comma_locale(locales):
            self.skipTest("no de_DE locale can be made (localedef and the locales package)")
        self.env["LOCPATH"] = locales
        options = os.path.join(self.data_dir, "quillary6_options.json")
        with open(options) as f:
            settings = json.load(f)
        settings.update(filenameExpression="LMP_[S]_[T%a]", addMetadataToPhotos=True,
                        photoMetadataUserCommentMapping="SessionName", sessionName="take 1.5")
        with open(options, "w") as f:
            json.dump(settings, f)
        self.run_program(HOLDING)
        self.wait_for_log("holding")
        self.connect()
        self.set_up_cameras()
        self.ready_cameras()
        replies = [self.ask_raw(json.dumps({"msg_type": "Request", "msg_id": "Synchronise"}).encode())]
        reply = json.loads(replies[0])
        self.assertTrue(self.ask("Shoot", CameraSelection="All")["msg_result"])
        frames = []

        def saved(_):
            while self.sub.poll(0):
                frames.append(self.sub.recv().decode("utf-8"))
            return sum('"Local Disk"' in f for f in frames) >= test_api.NUM_CAMERAS

        self.events(test_api.PHOTO_LIMIT_S, saved)
        with open("/proc/%d/limits" % self.proc.pid) as f:
            files = [line.split()[3] for line in f if line.startswith("Max open files")][0]
        replies.append(self.ask_raw(json.dumps({"msg_type": "Request", "msg_id": "Synchronise"}).encode()))
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.wait_for_exit(), 0, self.read_console()[-3000:])
        console = self.read_console()

        # The script has its own locale and limit, as under python3.
        texts = [text for _, text in self.script_entries()]
        self.assertIn("script numbers: 3,50 30", texts)
        self.assertTrue(any(t.startswith("script reply: ") and '"msg_result": true' in t for t in texts), texts)
        # The program's limit stays its own, and every photo is saved.
        self.assertGreater(int(files), 30)
        for refusal in ("failed to open file", "Too many open files", "failed to save photo"):
            self.assertNotIn(refusal, console)
        photos = self.saved_photos()
        self.assertEqual(len(photos), test_api.NUM_CAMERAS, photos)
        for name in photos:
            self.assertRegex(name, r"^LMP_\d+_(%s)\.jpg$" % WEEKDAYS)
        # Its numbers have a decimal point: log, JSON replies and events, and the photos' metadata.
        program_lines = [line for line in console.splitlines() if " Script " not in line]
        self.assertEqual([line for line in program_lines if re.search(r"\d,\d+ (ms|mbytes|MB)", line)], [])
        self.assertTrue([line for line in program_lines if re.search(r"photo saved in \d+\.\d\d ms", line)])
        self.assertTrue([line for line in program_lines
                         if re.search(r"download rate: \d+\.\d\d mbytes in \d+\.\d\d ms", line)])
        self.assertTrue(reply["msg_result"], reply)
        for frame in replies + frames:
            json.loads(frame)
            self.assertNotRegex(frame, r'": ?"?-?\d+,\d')
        self.assertTrue(any(re.search(r'": ?"?(f/)?\d+\.\d', frame) for frame in frames), frames[:3])
        shot = [p for p in glob.glob(os.path.join(self.home, "**", photos[0]), recursive=True)][0]
        tags = subprocess.run(["exiftool", "-s3", "-XMP-exif:UserComment", "-EXIF:UserComment", shot],
                              capture_output=True, text=True)
        self.assertEqual(set(tags.stdout.split()), {"take", "1.5"}, tags.stdout + tags.stderr)

if __name__ == "__main__":
    test_api.PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
