"""Black-box tests of the built main program.

Usage: program_test.py PATH_TO_Quillary6 PATH_TO_Quillary6_testhooks [unittest arguments...]"""

import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import commands
from private_network import isolated

PROGRAM = None
TESTHOOKS = None

PLATFORM = "linux-x64"
VERSION_LINE = "Quillary 6 (net.brennolt.quillary6) %s v6.8\n" % PLATFORM
USAGE = (
    "Usage: Quillary6 [options]\n"
    "Options:\n"
    "  -c, --cli        Run in CLI mode\n"
    "  -g, --grid       Enable GRID networking\n"
    "  -a, --api        Enable External API\n"
    "  -m, --minimised  Start minimised to System Tray\n"
    "  -r, --run        Specifies a script file to run immediately\n"
    "  -v, --version    Print version number and exit\n"
    "  -h, --help       Show this help message and exit\n"
)
RUNNING = "Quillary6 already running\n"
# The bound of every wait for a process here: a hang guard only. A loaded machine may take long to
# start, turn away or end a program; each wait returns as soon as what it waits for has happened.
PROCESS_LIMIT_S = 300


class ProgramCase(unittest.TestCase):
    """A throw-away HOME, data and runtime folder per test."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qx_program_")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.root, "data")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d, mode=0o700)
        self.data_dir = os.path.join(self.data_home, "Quillary 6")
        # No display and no platform plug-in chosen: the desktop mode ends at once with 1 ("no display"),
        # which these tests use as a short run; the headless mode picks the offscreen platform itself.
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QX_", "XDG_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        self.env.update(HOME=self.home, XDG_DATA_HOME=self.data_home, XDG_RUNTIME_DIR=self.runtime, TMPDIR=self.root)
        self.children = []

    def tearDown(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def run_program(self, args, exe=None, env=None, timeout=PROCESS_LIMIT_S):
        return commands.run([exe or PROGRAM] + args, timeout, env=env or self.env, cwd=self.root)

    def start(self, args, exe, env):
        p = subprocess.Popen([exe] + args, env=env, cwd=self.root,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(p)
        return p

    def log_path(self):
        return os.path.join(self.data_dir, "quillary6_log.txt")

    def wait_until_started(self, process, folder=None, timeout=PROCESS_LIMIT_S):
        """Waits until the controller has made its database (in the data folder, or the given one), which
        it does after installing its signal handlers, then a moment more."""
        db = os.path.join(folder or self.data_dir, "quillary6_db.sqlite")
        deadline = time.monotonic() + timeout
        while not os.path.exists(db):
            if process is not None:
                self.assertIsNone(process.poll(), "the program ended early")
            self.assertLess(time.monotonic(), deadline, "the program made no database")
            time.sleep(0.05)
        time.sleep(1.0)

    def wait_for_record(self, path, timeout=PROCESS_LIMIT_S, not_pid=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    record = json.load(f)
                if record.get("pid") != not_pid:
                    return record
            except (OSError, ValueError):
                pass
            time.sleep(0.02)
        self.fail("no start record at %s" % path)


class CommandLine(ProgramCase):
    def test_texts_that_end_the_program(self):
        # A wrong command line fails, so that a calling shell script sees it; help and version do not.
        cases = [
            (["--help"], USAGE, 0),
            (["-h", "--bogus"], USAGE, 0),
            (["--version"], VERSION_LINE, 0),
            (["-c", "-v"], VERSION_LINE, 0),
            (["-cg"], "Unknown parameter: -cg\n", 2),
            (["foo.txt"], "Unknown parameter: foo.txt\n", 2),
            (["--cli", "-r", "s.py", "--studio", "A"], "Unknown parameter: --studio\n", 2),
            (["--cli", "-r"], "No value specified for parameter: -r\n", 2),
        ]
        for args, text, code in cases:
            with self.subTest(args=args):
                r = self.run_program(args)
                self.assertEqual(r.returncode, code)
                self.assertEqual(r.stdout.decode(), text)
                self.assertEqual(r.stderr, b"")
        # Nothing was created: no data folder, no lock.
        self.assertFalse(os.path.exists(self.data_home))
        self.assertEqual(os.listdir(self.runtime), [])
        self.assertEqual(os.listdir(self.home), [])

    def test_accepted_arguments_start_the_program(self):
        # With the GRID network on, the program runs in a network namespace of its own.
        argv = isolated(self, [PROGRAM, "--cli", "--grid", "-r", "-c"])
        p = self.start(argv[1:], argv[0], self.env)
        # The headless mode runs until a signal ends it; the database appears once the controller starts.
        self.wait_until_started(p)
        p.send_signal(signal.SIGINT)
        self.assertEqual(commands.wait(p, PROCESS_LIMIT_S, self.log_path()), 0)
        with open(self.log_path(), encoding="utf-8-sig") as f:
            log = f.read()
        self.assertIn("Quillary 6 %s v6.8" % PLATFORM, log)
        self.assertIn("not available yet", log)
        self.assertIn("0 leaks", log)


class SingleInstance(ProgramCase):
    def check_second_instance_turned_away(self, env):
        # The first instance holds the lock far longer than any wait below: a second instance that
        # waited for it instead of turning away would run into the bound of run_program.
        record = os.path.join(self.root, "first.json")
        first_env = dict(env, QX_TEST_HOLD_MS=str(2 * PROCESS_LIMIT_S * 1000), QX_TEST_RECORD=record)
        first = self.start([], TESTHOOKS, first_env)
        self.wait_for_record(record)

        r = self.run_program(["--cli"], env=env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(), RUNNING)
        self.assertIsNone(first.poll(), "the second instance ended while the first still ran")

        # Once the first has ended (killed: a crashed instance must not keep the lock), the lock is free.
        first.kill()
        first.wait(timeout=PROCESS_LIMIT_S)
        r = self.run_program([], env=env)
        self.assertNotIn(RUNNING, r.stdout.decode())
        self.assertEqual(r.returncode, 1)

    def test_second_instance_with_runtime_folder(self):
        self.check_second_instance_turned_away(self.env)
        self.assertTrue(os.path.exists(os.path.join(self.runtime, "Quillary6.lock")))

    def test_second_instance_without_runtime_folder(self):
        env = dict(self.env)
        del env["XDG_RUNTIME_DIR"]
        self.check_second_instance_turned_away(env)
        self.assertTrue(os.path.exists(os.path.join(self.data_dir, "Quillary6.lock")))


class Restart(ProgramCase):
    def test_waits_for_the_named_process(self):
        sleeper = subprocess.Popen(["sleep", "2"])
        self.children.append(sleeper)
        ended = {}

        def reap():
            sleeper.wait()
            ended["time"] = time.time()

        reaper = threading.Thread(target=reap)
        reaper.start()
        record = os.path.join(self.root, "record.json")
        env = dict(self.env, QX_RESTART_PARENT_PID=str(sleeper.pid), QX_TEST_RECORD=record)
        r = self.run_program([], exe=TESTHOOKS, env=env)
        reaper.join()
        self.assertEqual(r.returncode, 1)
        start = self.wait_for_record(record)
        self.assertTrue(start["restart_pid_set"])
        # The program passed its single-instance check only after the named process had ended.
        self.assertGreaterEqual(start["time"], ended["time"] - 0.25)

    def test_restarted_program_sees_its_arguments_unchanged(self):
        args = ["-r", 'my "quoted" script.py', "--cli", "-g", "-s", " spaced  out "]
        record = os.path.join(self.root, "record.json")
        env = dict(self.env, QX_TEST_RESTART="1", QX_TEST_RECORD=record)
        # "-g" turns GRID networking on: both runs stay in a network namespace of their own.
        argv = isolated(self, [TESTHOOKS] + args)
        first = self.start(argv[1:], argv[0], env)
        first_start = self.wait_for_record(record)
        self.assertFalse(first_start["restart_pid_set"])
        # The screenshot mode ("-s") keeps its files in the working folder.
        self.wait_until_started(first, self.root)
        first.send_signal(signal.SIGINT)
        first.wait(timeout=PROCESS_LIMIT_S)
        first_end = time.time()

        second = self.wait_for_record(record, not_pid=first.pid)
        self.assertEqual(second["argv"][0], first_start["argv"][0])
        self.assertEqual(second["argv"][1:], args)
        self.assertTrue(second["restart_pid_set"])
        self.assertGreaterEqual(second["time"], first_end - 0.25)
        # The restarted program runs detached; end it and let it end before its folders go.
        self.wait_until_started(None, self.root)
        os.kill(second["pid"], signal.SIGINT)
        deadline = time.monotonic() + PROCESS_LIMIT_S
        while time.monotonic() < deadline:
            try:
                os.kill(second["pid"], 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)

    def test_restarted_program_starts_with_the_starting_open_files_limit(self):
        # The program raises its own soft limit; the copy it starts gets the one it started with and
        # raises it again itself.
        low = 700
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard <= low:
            self.skipTest("the hard limit allows no raise")
        record = os.path.join(self.root, "record.json")
        env = dict(self.env, QX_TEST_RESTART="1", QX_TEST_RECORD=record)
        first = subprocess.Popen([TESTHOOKS], env=env, cwd=self.root, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard)))
        self.children.append(first)
        self.assertEqual(commands.wait(first, PROCESS_LIMIT_S, self.log_path()), 1)
        second = self.wait_for_record(record, not_pid=first.pid)
        self.assertTrue(second["restart_pid_set"])
        self.assertEqual(second["open_files"], low)
        # Without a display the restarted program ends at once too; let it end before its folders go.
        deadline = time.monotonic() + PROCESS_LIMIT_S
        while time.monotonic() < deadline:
            try:
                os.kill(second["pid"], 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        # The log is the restarted program's own: it raised its limit again.
        with open(os.path.join(self.data_dir, "quillary6_log.txt"), encoding="utf-8-sig") as f:
            raised = [line.split("open files limit: ")[1].strip() for line in f if "open files limit: " in line]
        self.assertEqual(len(raised), 1, raised)
        self.assertGreater(int(raised[0]), low)

    def test_installer_wins_over_restart(self):
        fake_bin = os.path.join(self.root, "bin")
        os.makedirs(fake_bin)
        opened = os.path.join(self.root, "opened.txt")
        opener = os.path.join(fake_bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s.tmp" && mv "%s.tmp" "%s"\n' % (opened, opened, opened))
        os.chmod(opener, 0o755)
        installer = os.path.join(self.root, "setup dir", 'Quillary "6".run')
        record = os.path.join(self.root, "record.json")
        env = dict(self.env, QX_TEST_RESTART="1", QX_TEST_INSTALLER=installer, QX_TEST_RECORD=record,
                   PATH=fake_bin + os.pathsep + self.env.get("PATH", "/usr/bin:/bin"))
        r = self.run_program([], exe=TESTHOOKS, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"")
        first = self.wait_for_record(record)
        deadline = time.monotonic() + PROCESS_LIMIT_S
        while not os.path.exists(opened) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(opened) as f:
            self.assertEqual(f.read(), installer + "\n")
        # No restart followed: the record still names the first process.
        time.sleep(1.0)
        self.assertEqual(self.wait_for_record(record)["pid"], first["pid"])

        # Without an opener the failure goes to standard error; the exit code stays the run's.
        env["PATH"] = os.path.join(self.root, "empty")
        r = self.run_program([], exe=TESTHOOKS, env=env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "launch_installer: posix_spawnp failed, errno=2\n")


class Crash(ProgramCase):
    def test_crash_leaves_dump_and_log_copy(self):
        env = dict(self.env, QX_TEST_CRASH="1")
        # A sanitizer build would end the process from its own SIGSEGV handler, which the program's
        # handler chains to; the program's own crash path is what is tested here.
        for name in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
            env[name] = (env.get(name, "") + " handle_segv=0").strip()
        r = self.run_program([], exe=TESTHOOKS, env=env)
        self.assertEqual(r.returncode, -signal.SIGSEGV)
        with open(os.path.join(self.data_dir, "quillary6_crash.dmp"), errors="replace") as f:
            dump = f.read()
        self.assertIn("Quillary6 v6.8 (net.brennolt.quillary6, brennolt_lumquist3)", dump)
        self.assertIn("SIGSEGV", dump)
        self.assertIn("backtrace:", dump)
        with open(os.path.join(self.data_dir, "quillary6_crash_quillary6_log.txt"), encoding="utf-8-sig") as f:
            log = f.read()
        # The copy holds every line written before the crash.
        self.assertIn("test hook: crashing now", log)


if __name__ == "__main__":
    PROGRAM, TESTHOOKS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
