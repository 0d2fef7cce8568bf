"""Black-box tests of "--test": the self-test lines and exit code, and the files and log lines the
controller's start and stop leave in a fresh data folder.

Usage: test_selftest.py PATH_TO_Quillary6 PATH_TO_Quillary6_selftestfail [unittest arguments...]"""

import json
import os
import shutil
import sys
import tempfile
import unittest

import commands
from private_network import isolated

PROGRAM = None
FAILING = None

PASSED = [
    "passed: SceneSurfaceRect",
    "passed: SceneComputeImageGeometry",
    "passed: SceneClampLoupeScale",
    "passed: SceneProjectLoupeUVRect",
    "passed: SceneComputeLoupeUVRect",
]

# Log lines of one run, in the order start and stop write them.
START_STOP_LINES = [
    "identified OS: Linux",
    "database opened: ",
    "options saved to: ",
    "database closed",
    "memory usage:",
]


def result_lines(stdout):
    """The self-test output among the console's log lines."""
    return [l for l in stdout.decode("utf-8").splitlines() if l.startswith(("passed: ", "failed: ", "ERROR: ("))]


class SelfTestCase(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qx_selftest_")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home, mode=0o700)
        os.makedirs(self.runtime, mode=0o700)
        self.data_dir = os.path.join(self.home, ".local", "share", "Quillary 6")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QX_", "XDG_"))}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="offscreen",
                        TMPDIR=self.root)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_program(self, args, exe=None):
        return commands.run([exe or PROGRAM] + args, 120, env=self.env, cwd=self.root)

    def read_log(self):
        with open(os.path.join(self.data_dir, "quillary6_log.txt"), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"), "the log starts with a UTF-8 byte-order mark")
        return data[3:].decode("utf-8")

    def test_all_pass_in_order(self):
        for args in (["--test"], ["-t"], ["--test", "--cli"]):
            with self.subTest(args=args):
                r = self.run_program(args)
                self.assertEqual(result_lines(r.stdout), PASSED)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_failing_check_is_reported_and_the_run_goes_on(self):
        r = self.run_program(["--test"], exe=FAILING)
        self.assertEqual(result_lines(r.stdout), [
            "passed: SceneSurfaceRect",
            "passed: SceneComputeImageGeometry",
            "ERROR: (SceneClampLoupeScale:163) ASSERT_TRUE: clamped_scale == p.clamped_scale",
            "failed: SceneClampLoupeScale",
            "passed: SceneProjectLoupeUVRect",
            "passed: SceneComputeLoupeUVRect",
        ])
        self.assertEqual(r.returncode, 1)

    def test_start_and_stop_leave_the_data_folder(self):
        r = self.run_program(["--test"])
        self.assertEqual(r.returncode, 0, r.stderr)
        log = self.read_log()
        at = 0
        for line in START_STOP_LINES:
            found = log.find(line, at)
            self.assertGreaterEqual(found, 0, "%r missing or out of order in:\n%s" % (line, log))
            at = found + len(line)
        self.assertNotIn(": ASSERT: ", log, "start and stop leave no node attached and no check failed")
        last = [l for l in log.splitlines() if "memory usage:" in l]
        self.assertTrue(last and last[-1].endswith(" 0 leaks"), last)
        for name in ("quillary6_log.txt", "quillary6_options.json", "quillary6_db.sqlite"):
            self.assertTrue(os.path.isfile(os.path.join(self.data_dir, name)), name)
        with open(os.path.join(self.data_dir, "quillary6_options.json"), "rb") as f:
            options = json.loads(f.read().decode("utf-8-sig"))
        self.assertIs(options["enableNetwork"], False)
        self.assertIs(options["enableAPI"], False)

    def test_grid_and_api_flags_reach_the_options_file(self):
        # GRID networking on: the program runs in a network namespace of its own.
        argv = isolated(self, [PROGRAM, "--test", "--grid", "--api"])
        r = self.run_program(argv[1:], exe=argv[0])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.data_dir, "quillary6_options.json"), "rb") as f:
            options = json.loads(f.read().decode("utf-8-sig"))
        self.assertIs(options["enableNetwork"], True)
        self.assertIs(options["enableAPI"], True)
        log = self.read_log()
        self.assertLess(log.index("enabling option: GRID networking"), log.index("enabling option: External API"))
        self.assertLess(log.index("enabling option: External API"), log.index("database opened: "))


if __name__ == "__main__":
    PROGRAM, FAILING = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
