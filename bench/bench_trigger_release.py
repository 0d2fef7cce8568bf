#!/usr/bin/python3
"""A trigger release through the whole program: the headless program ("--cli --api", GRID network off)
with its External API on loopback, given 8 and then 40 simulated cameras, is sent EngageLatch and then
ReleaseLatch from a second client, several rounds. Each camera logs "latch released at N us" (the
performance counter when its wait ended); the spread of one round is the last camera's moment minus the
first's. Run by hand:

    bench/bench_trigger_release.py BUILD_DIR [--cameras 8,40] [--rounds 7] [--settle 1.0]

For every camera count it prints each round's spread, then the fastest round (as the C++ benchmarks
take the fastest of their repetitions) with every camera's offset from the first, and the median. The
goal is 40 cameras within 1 ms on a quiet machine, as bench_cameratransport measures it in one process.
Every wait is bounded; the program and its folder go at the end."""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "program"))
from test_api import free_port  # noqa: E402
SAMPLES = os.path.join(HERE, "..", "data", "photos", "samples")
RELEASED = re.compile(rb"latch released at (\d+) us")
LATCH = 3
ENGAGING = b"engaging trigger latch: %d" % LATCH

START_LIMIT_S = 60
REPLY_LIMIT_MS = 20000
READY_LIMIT_S = 120
ROUND_LIMIT_S = 60


class Program:
    """The program in a throw-away HOME, on two free loopback ports."""

    def __init__(self, exe):
        self.root = tempfile.mkdtemp(prefix="qx_trigger_")
        home, runtime, data_home = (os.path.join(self.root, d) for d in ("home", "run", "data"))
        data_dir = os.path.join(data_home, "Quillary 6")
        for d in (home, runtime, data_dir):
            os.makedirs(d, mode=0o700)
        self.photos = os.path.join(self.root, "samples")
        os.makedirs(self.photos)
        if os.path.isdir(SAMPLES):
            for name in os.listdir(SAMPLES):
                if name.endswith(".jpg"):
                    shutil.copy(os.path.join(SAMPLES, name), self.photos)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QX_", "XDG_", "QUILLARY6CTL_"))}
        env.update(HOME=home, XDG_DATA_HOME=data_home, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen",
                   TMPDIR=self.root)
        self.endpoint = "tcp://127.0.0.1:%d" % free_port()
        with open(os.path.join(data_dir, "quillary6_options.json"), "w") as f:
            json.dump({"apiServerEndpoint": self.endpoint, "apiPublisherEndpoint": "tcp://127.0.0.1:%d" % free_port()}, f)
        self.console = os.path.join(self.root, "console.txt")
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen([exe, "--cli", "--api"], env=env, cwd=self.root, stdout=out,
                                         stderr=subprocess.STDOUT)
        self.context = zmq.Context()
        self.req = None
        deadline = time.monotonic() + START_LIMIT_S
        while b"opened External API req/rep server on:  " + self.endpoint.encode() not in self.read():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the program did not open its API:\n" + self.read()[-3000:].decode("utf-8", "replace"))
            time.sleep(0.05)
        self.req = self.socket()

    def read(self):
        with open(self.console, "rb") as f:
            return f.read()

    def socket(self):
        s = self.context.socket(zmq.REQ)
        s.setsockopt(zmq.RCVTIMEO, REPLY_LIMIT_MS)
        s.setsockopt(zmq.SNDTIMEO, REPLY_LIMIT_MS)
        s.setsockopt(zmq.LINGER, 0)
        s.connect(self.endpoint)
        return s

    @staticmethod
    def request(msg_id, **fields):
        return json.dumps(dict(msg_type="Request", msg_id=msg_id, **fields)).encode()

    def ask(self, msg_id, **fields):
        self.req.send(self.request(msg_id, **fields))
        return json.loads(self.req.recv())

    def ready_count(self):
        reply = self.ask("Synchronise")
        return sum(1 for c in reply.get("CameraInfo", []) if c.get("CameraStatus") == "Ready")

    def wait_ready(self, n):
        deadline = time.monotonic() + READY_LIMIT_S
        while self.ready_count() < n:
            if time.monotonic() > deadline:
                raise SystemExit("only %d of %d cameras became Ready" % (self.ready_count(), n))
            time.sleep(0.25)

    def close(self):
        try:
            if self.req is not None and self.proc.poll() is None:
                self.ask("Shutdown")
                self.proc.wait(timeout=30)
        except (zmq.ZMQError, subprocess.TimeoutExpired):
            pass
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if self.req is not None:
                self.req.close()
            self.context.term()
            shutil.rmtree(self.root, ignore_errors=True)


def one_round(prog, cameras, settle):
    """The moments (us) at which every camera's latch wait ended in one engage and release."""
    log = prog.read()
    seen = len(RELEASED.findall(log))
    engaged_before = log.count(ENGAGING)
    engage = prog.socket()
    try:
        engage.send(prog.request("EngageLatch", CameraSelection="All", CameraLatchIndex=LATCH))
        # Requests on two connections may reach the program in either order: the release goes only once
        # the engage has been taken.
        deadline = time.monotonic() + ROUND_LIMIT_S
        while prog.read().count(ENGAGING) <= engaged_before:
            if time.monotonic() > deadline:
                raise SystemExit("the engage was not taken")
            time.sleep(0.005)
        # Every latch thread reaches its wait well before this: the release measures the wake-up alone.
        time.sleep(settle)
        reply = prog.ask("ReleaseLatch", CameraLatchIndex=LATCH)
        if not reply.get("msg_result"):
            raise SystemExit("ReleaseLatch refused: %r" % reply)
        engaged = json.loads(engage.recv())
        if not engaged.get("msg_result"):
            raise SystemExit("EngageLatch refused: %r" % engaged)
    finally:
        engage.close()
    deadline = time.monotonic() + ROUND_LIMIT_S
    while True:
        moments = [int(m) for m in RELEASED.findall(prog.read())[seen:]]
        if len(moments) >= cameras:
            break
        if time.monotonic() > deadline:
            raise SystemExit("%d of %d cameras logged their release:\n%s"
                             % (len(moments), cameras, prog.read()[-6000:].decode("utf-8", "replace")))
        time.sleep(0.05)
    prog.wait_ready(cameras)
    return sorted(moments[:cameras])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--cameras", default="8,40")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--settle", type=float, default=1.0, help="seconds between the engage and the release")
    opts = parser.parse_args()
    exe = os.path.abspath(os.path.join(opts.build_dir, "app", "Quillary6"))
    results = {}
    for cameras in (int(n) for n in opts.cameras.split(",")):
        prog = Program(exe)
        try:
            for key, value in (("qxcamera.test_photo_path", prog.photos), ("qxcamera.num_test_devices", str(cameras))):
                if not prog.ask("SetConfig", ConfigKey=key, ConfigValue=value)["msg_result"]:
                    raise SystemExit("SetConfig %s refused" % key)
            prog.wait_ready(cameras)
            one_round(prog, cameras, opts.settle)  # the first round starts the latch threads
            rounds = [one_round(prog, cameras, opts.settle) for _ in range(opts.rounds)]
        finally:
            prog.close()
        spreads = [(r[-1] - r[0]) / 1000.0 for r in rounds]
        print("%d cameras, spread per round (ms): %s" % (cameras, " ".join("%.3f" % s for s in spreads)))
        best = rounds[spreads.index(min(spreads))]
        print("  fastest round, each camera's offset from the first (ms): %s"
              % " ".join("%.3f" % ((t - best[0]) / 1000.0) for t in best))
        worst = rounds[spreads.index(max(spreads))]
        print("  slowest round, each camera's offset from the first (ms): %s"
              % " ".join("%.3f" % ((t - worst[0]) / 1000.0) for t in worst))
        results[cameras] = (min(spreads), statistics.median(spreads))
    for cameras, (fastest, median) in results.items():
        print("trigger release through the program, %3d cameras: spread %.3f ms fastest, %.3f ms median%s"
              % (cameras, fastest, median, " (goal 1 ms)" if cameras == 40 else ""))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
