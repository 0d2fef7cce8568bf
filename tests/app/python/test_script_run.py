"""The Python side of a script's run (lib/src/app/python/script_run.py) under plain python3, with a
stand-in for the program's side: what a run's end puts back, the exit functions, the threads.

Usage: test_script_run.py PATH_TO_script_run.py [unittest arguments...]"""

import ctypes
import os
import runpy
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

SCRIPT_RUN = None


class Run:
    """The program's side of a run, as the interpreter gives it to script_run.py."""

    def __init__(self):
        self.stop = False
        self.reached = False
        self.logged = []
        self.ended = []

    def stopped(self):
        return self.stop

    def reach(self, idents, library_idents):
        if self.reached:
            return
        self.reached = True
        for ident in idents + library_idents:
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(ident), ctypes.py_object(KeyboardInterrupt))

    def stopped_again(self):
        return False

    def end_threads(self, idents):
        self.ended += idents
        for ident in idents:
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(ident), ctypes.py_object(SystemExit))

    def unwinding(self, idents):
        return []

    def unreached(self, idents):
        return []

    def close_files(self, running):
        self.running = running

    def log(self, text):
        self.logged.append(text)


class ScriptRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = runpy.run_path(SCRIPT_RUN, run_name="script_run")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qx_script_run_")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.out = []
        self.err = []
        self.run_ = Run()

    def begin(self, parameters=None):
        return self.ns["begin"](os.path.join(self.dir, "script.py"), parameters or {}, self.out.append,
                                self.err.append)

    def test_a_run_is_the_module_main_with_its_folder_first_and_its_parameters(self):
        space, saved = self.begin({"param": "1"})
        try:
            self.assertIs(sys.modules["__main__"].__dict__, space)
            self.assertEqual(space["__file__"], os.path.join(self.dir, "script.py"))
            self.assertEqual(space["param"], "1")
            self.assertEqual(sys.path[0], self.dir)
            print("to the log")
            self.assertEqual(self.out, ["to the log", "\n"])
        finally:
            self.assertTrue(self.ns["end"](saved, self.run_))
        self.assertNotEqual(sys.path[0], self.dir)

    def test_the_streams_are_text_streams_without_a_descriptor(self):
        import io
        space, saved = self.begin()
        try:
            streams = [sys.stdout, sys.stderr]
            sys.stderr.writelines(["a\n", "b\n"])
        finally:
            self.ns["end"](saved, self.run_)
        for stream in streams:
            self.assertFalse(stream.isatty())
            self.assertRaises(io.UnsupportedOperation, stream.fileno)
            self.assertEqual((stream.encoding, stream.errors), ("utf-8", "strict"))
            self.assertRaises(TypeError, stream.write, b"bytes")
        self.assertEqual(self.err, ["a\n", "b\n"])

    def test_what_a_script_changes_is_put_back(self):
        import logging
        import socket
        import warnings
        umask = os.umask(0o022)
        os.umask(umask)
        before = dict(umask=umask, cwd=os.getcwd(), environ=dict(os.environ), limit=sys.getrecursionlimit(),
                      filters=list(warnings.filters), handlers=list(logging.root.handlers),
                      hook=sys.excepthook, timeout=socket.getdefaulttimeout())
        space, saved = self.begin()
        os.umask(0o077)
        os.chdir(self.dir)
        os.environ["QX_SCRIPT_RUN_TOKEN"] = "1"
        sys.setrecursionlimit(5000)
        warnings.simplefilter("error")
        logging.basicConfig(level=logging.DEBUG)
        sys.excepthook = lambda *args: None
        socket.setdefaulttimeout(3)
        import builtins
        builtins.qx_extra = 1
        self.assertTrue(self.ns["end"](saved, self.run_))
        umask = os.umask(0o022)
        os.umask(umask)
        self.assertEqual(umask, before["umask"])
        self.assertEqual(os.getcwd(), before["cwd"])
        self.assertEqual(dict(os.environ), before["environ"])
        self.assertEqual(sys.getrecursionlimit(), before["limit"])
        self.assertEqual(warnings.filters, before["filters"])
        self.assertEqual(logging.root.handlers, before["handlers"])
        self.assertIs(sys.excepthook, before["hook"])
        self.assertEqual(socket.getdefaulttimeout(), before["timeout"])
        self.assertFalse(hasattr(builtins, "qx_extra"))

    def test_a_signal_handler_of_the_script_is_put_back(self):
        before = signal.getsignal(signal.SIGUSR1)
        space, saved = self.begin()
        signal.signal(signal.SIGUSR1, lambda *args: None)
        self.ns["end"](saved, self.run_)
        self.assertIs(signal.getsignal(signal.SIGUSR1), before)

    def test_exit_functions_run_at_the_end_and_those_of_a_loaded_module_are_kept(self):
        import atexit
        import json
        calls = []
        space, saved = self.begin()
        atexit.register(calls.append, "list")  # a builtin method: its module stays loaded
        def own():
            calls.append("own")
        own.__module__ = "__main__"
        atexit.register(own)
        self.ns["finish"](saved, self.run_)
        self.ns["end"](saved, self.run_)
        self.assertEqual(calls, ["own", "list"])
        space, saved = self.begin()
        self.ns["finish"](saved, self.run_)
        self.ns["end"](saved, self.run_)
        self.assertEqual(calls, ["own", "list"])  # list.append has no __module__: not kept
        space, saved = self.begin()
        atexit.register(json.dumps, 1)  # a module that stays loaded: kept for the next runs
        self.ns["finish"](saved, self.run_)
        self.ns["end"](saved, self.run_)
        self.assertIn(json.dumps, [call[0] for call in self.ns["exit_calls"]])
        atexit.unregister(json.dumps)

    def test_the_end_waits_for_threads_and_a_stop_reaches_them(self):
        reached = []
        space, saved = self.begin()
        def late():
            time.sleep(0.2)
            reached.append("late")
        def polite():
            try:
                while True:
                    time.sleep(0.01)
            except KeyboardInterrupt:
                reached.append("polite")
        threading.Thread(target=late).start()
        self.ns["finish"](saved, self.run_)
        self.assertEqual(reached, ["late"])
        self.ns["end"](saved, self.run_)
        space, saved = self.begin()
        threading.Thread(target=polite).start()
        self.run_.stop = True
        self.assertEqual(self.ns["finish"](saved, self.run_), [])
        self.ns["end"](saved, self.run_)
        self.assertEqual(reached, ["late", "polite"])

    def test_a_thread_whose_join_was_cut_short_is_still_waited_for_and_reached(self):
        # What an interrupted Thread.join leaves: the thread's lock let go while it runs on.
        reached = []
        space, saved = self.begin()
        def worker():
            try:
                while True:
                    time.sleep(0.01)
            except KeyboardInterrupt:
                reached.append("worker")
        thread = threading.Thread(target=worker)
        thread.start()
        thread._tstate_lock.release()
        thread._stop()
        self.assertFalse(thread.is_alive())
        self.assertEqual(self.ns["_script_threads"](saved), [thread])
        self.run_.stop = True
        self.assertEqual(self.ns["finish"](saved, self.run_), [])
        self.ns["end"](saved, self.run_)
        self.assertEqual(reached, ["worker"])

    def test_the_interrupt_of_the_stop_that_reaches_the_threads_never_ends_the_wait(self):
        # The one stop's interrupt comes to the waiting thread at the line where it looks for a stop,
        # or just after the threads were reached: either way the threads are reached and waited for.
        class LateRun(Run):
            def __init__(self, where):
                super().__init__()
                self.where = where
                self.stop = True
                self.raised = 0

            def interrupt_here(self):
                if self.raised == 0:
                    self.raised = 1
                    raise KeyboardInterrupt

            def stopped(self):
                if self.where == "at the look":
                    self.interrupt_here()
                return self.stop

            def reach(self, idents, library_idents):
                first = not self.reached
                super().reach(idents, library_idents)
                if first and self.where == "after reaching":
                    self.interrupt_here()

            def stopped_again(self):
                return self.reached and self.raised > 1

        for where in ("at the look", "after reaching"):
            with self.subTest(where=where):
                reached = []
                space, saved = self.begin()
                def polite():
                    try:
                        while True:
                            time.sleep(0.01)
                    except KeyboardInterrupt:
                        time.sleep(0.1)
                        reached.append("polite")
                thread = threading.Thread(target=polite)
                thread.start()
                run = LateRun(where)
                left = self.ns["finish"](saved, run)
                self.ns["end"](saved, run)  # ends a thread left running
                thread.join(60)  # a hang guard
                self.assertEqual(left, [])
                self.assertEqual(reached, ["polite"])

    def test_a_daemon_thread_left_running_is_ended(self):
        space, saved = self.begin()
        thread = threading.Thread(target=lambda: [time.sleep(0.01) for _ in iter(int, 1)], daemon=True)
        thread.start()
        self.ns["finish"](saved, self.run_)
        self.ns["end"](saved, self.run_)
        self.assertEqual(self.run_.ended, [thread.ident])
        thread.join(60)  # a hang guard
        self.assertFalse(thread.is_alive())

    def test_only_the_scripts_own_modules_are_dropped(self):
        below = os.path.join(self.dir, "site")
        os.makedirs(below)
        with open(os.path.join(self.dir, "qx_own_module.py"), "w") as f:
            f.write("")
        with open(os.path.join(below, "qx_kept_module.py"), "w") as f:
            f.write("")
        sys.path.append(below)
        try:
            space, saved = self.begin()
            import qx_own_module  # noqa: F401
            import qx_kept_module  # noqa: F401
            self.ns["end"](saved, self.run_)
            self.assertNotIn("qx_own_module", sys.modules)
            self.assertIn("qx_kept_module", sys.modules)
        finally:
            sys.path.remove(below)
            sys.modules.pop("qx_kept_module", None)

    def test_a_spawned_python_finds_a_stand_in_apphooks(self):
        import subprocess
        args = self.ns["with_apphooks"]([sys.executable, "-c",
                                         "import apphooks\ntry:\n    apphooks.send_request('{}')\n"
                                         "except RuntimeError as e:\n    print(e)\n"])
        out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
        self.assertEqual(out, "apphooks.send_request is not available in a process multiprocessing started\n")


if __name__ == "__main__":
    SCRIPT_RUN = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
