#!/usr/bin/python3
"""Speed of the control tool against a fake External API, beside a minimal
raw-libzmq REQ client doing the same exchanges. Run by hand:

    bench/ctl/bench_ctl.py BUILD_DIR [--runs N]

It times (1) one `quillary6ctl send Synchronise` process against one raw
client process making one exchange, and (2) a 1,000-line piped script of
`send Synchronise` lines against one raw client process making 1,000
exchanges, and prints the medians and the ratios tool / raw."""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "ctl"))
from fake_api import FakeApi  # noqa: E402


def median_seconds(args, stdin, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        p = subprocess.run(args, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if p.returncode != 0:
            raise SystemExit("%s failed (%d): %s" % (args[0], p.returncode, p.stderr.decode()))
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=20)
    opts = parser.parse_args()
    tool = os.path.join(opts.build_dir, "app", "ctl", "quillary6ctl")
    raw = os.path.join(opts.build_dir, "app", "ctl", "ctl_rawreq")
    api = FakeApi()
    try:
        base = [tool, "-e", api.endpoint, "--events", api.events_endpoint]
        script = b"send Synchronise\n" * 1000
        rows = [
            ("send Synchronise (one process)",
             median_seconds(base + ["send", "Synchronise"], b"", opts.runs),
             median_seconds([raw, api.endpoint, "1", "Synchronise"], b"", opts.runs)),
            ("1,000-line script",
             median_seconds(base, script, max(3, opts.runs // 5)),
             median_seconds([raw, api.endpoint, "1000", "Synchronise"], b"", max(3, opts.runs // 5))),
        ]
    finally:
        api.close()
    print("%-32s %12s %12s %8s" % ("case", "tool ms", "raw ms", "ratio"))
    for name, t, r in rows:
        print("%-32s %12.2f %12.2f %8.2f" % (name, t * 1000, r * 1000, t / r))


if __name__ == "__main__":
    main()
