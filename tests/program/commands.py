"""The program tests' bounded waits for the commands they run.

A command that runs out of its time is ended together with everything it started (it runs in a
session of its own), and the failure shows what it wrote until then: the output of a command that
hangs is the only record of where it hung, and the test's folder with its files is gone once the test
has ended. A program whose output goes into a file is waited for the same way, the file's text in the
failure."""

import os
import signal
import subprocess
import time

# What a failure shows of a long output: its end, where a hang shows. ctest cuts a failed test's
# output after 300 KB, which would drop that end.
SHOWN_BYTES = 64 * 1024
# How long the output of a command that was killed may take to close: the kill ends every process of
# its session at once; one that left the session (a program that detaches) may hold the pipe open.
DRAIN_S = 10
# ctest ends a test that runs past its TIMEOUT with a kill that nothing can report on. The program
# tests' CMake files pass that TIMEOUT in QX_TEST_TIMEOUT, and every bound here ends this long before
# it, so that the failure and what the command wrote are still printed.
REPORT_S = 20
_TEST_END = (time.monotonic() + float(os.environ["QX_TEST_TIMEOUT"]) - REPORT_S
             if os.environ.get("QX_TEST_TIMEOUT") else None)


def bound(seconds):
    """The bound of a wait: seconds, or less when the test's own time ends sooner."""
    if _TEST_END is None:
        return seconds
    return max(1.0, min(seconds, _TEST_END - time.monotonic()))


def shown(data):
    """The text of an output as a failure shows it: its end when it is long."""
    if data is None:
        return ""
    if isinstance(data, bytes):
        data = data.decode("utf-8", "replace")
    if len(data) > SHOWN_BYTES:
        return "(%d characters before these left out)\n%s" % (len(data) - SHOWN_BYTES, data[-SHOWN_BYTES:])
    return data


class TimedOut(subprocess.TimeoutExpired):
    """A command or a program that ran out of its time, with what it wrote until then and, for a
    command, the processes of its session that still ran (what it waited for)."""

    def __init__(self, cmd, timeout, output=None, stderr=None, running=None):
        super().__init__(cmd, timeout, output, stderr)
        self.running = running

    def __str__(self):
        command = repr(self.cmd)
        if len(command) > 300:
            command = command[:300] + "..."
        text = "%s ran out of its time: %.0f s" % (command, self.timeout)
        parts = [("output until then", self.output)] if self.stderr is None else [
            ("standard output until then", self.output), ("standard error until then", self.stderr)]
        if self.running is not None:
            parts.append(("processes still running then", self.running))
        for name, data in parts:
            text += "\n--- its %s ---\n%s" % (name, shown(data) or "(nothing)")
        return text


def _session_processes(process):
    try:
        return subprocess.run(["ps", "-s", str(process.pid), "-o", "pid=,etime=,stat=,args="], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=DRAIN_S).stdout
    except (OSError, subprocess.SubprocessError) as e:
        return "(ps failed: %s)" % e


def _end_session(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run(argv, timeout, check=False, end_session=False, input=None, **kwargs):
    """subprocess.run with stdout and stderr piped unless given, in a session of its own. Raises
    TimedOut when the command runs out of time. end_session: also ends what the command left running
    in the background once it has ended (a shell's jobs)."""
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    timeout = bound(timeout)
    process = subprocess.Popen(argv, start_new_session=True, **kwargs)
    try:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            running = _session_processes(process)
            _end_session(process)
            # communicate keeps what it has read: asked again, it returns all of it.
            try:
                stdout, stderr = process.communicate(timeout=DRAIN_S)
            except subprocess.TimeoutExpired as drained:
                stdout, stderr = drained.output, drained.stderr
                process.kill()
            process.wait()
            raise TimedOut(argv, timeout, stdout, stderr, running) from None
    finally:
        if end_session:
            _end_session(process)
        if process.poll() is None:
            process.kill()
            process.wait()
    done = subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)
    if check:
        done.check_returncode()
    return done


def wait(process, timeout, console=None):
    """process.wait, raising TimedOut with the text of the console file (where the process writes)
    when it does not end in time."""
    timeout = bound(timeout)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        text = None
        if console:
            try:
                with open(console, "rb") as f:
                    text = f.read()
            except OSError as e:
                text = "(the console %s cannot be read: %s)" % (console, e)
        raise TimedOut(process.args, timeout, text) from None
