#!/usr/bin/python3
"""Speed of photo copies between two computers, beside raw libzmq PUSH/PULL moving the same bytes in
the same chunks between the same two network namespaces, in one run. Run by hand, as root:

    bench/bench_transfer.py BUILD_DIR [--photos 8] [--mib 32] [--chunk-mib 50]

Node 1 (two simulated cameras) takes the photos; once they are on its disk, node 2 is asked to copy
them all (a Transfer request). The copy time runs from node 2's first "initiated photo network
transfer" to its "photo transfer complete" (the log's millisecond stamps). The baseline sends the
same number of bytes in chunks of the same size from a PUSH socket in node 1's namespace to a PULL
socket in node 2's, timed from a start message to the last chunk. It prints both rates and the ratio
copy / raw (the goal is at least 0.5). The namespaces and the nodes' folders go at the end."""

import argparse
import datetime
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "program"))
import test_grid  # noqa: E402
import test_transfer  # noqa: E402

RAW_PORT = 54460
# The largest chunk a copying node asks for, whatever networkTransferSize says (k_transfer_ask_chunk).
ASK_CHUNK_MIB = 4

RECEIVER = r"""
import sys, time, zmq
address, count = sys.argv[1], int(sys.argv[2])
ctx = zmq.Context()
pull = ctx.socket(zmq.PULL)
pull.setsockopt(zmq.LINGER, 0)
pull.setsockopt(zmq.RCVTIMEO, 60000)
pull.bind(address)
print("bound", flush=True)
pull.recv()
start = time.perf_counter()
total = 0
for _ in range(count):
    total += len(pull.recv(copy=False))
print("%d %.6f" % (total, time.perf_counter() - start), flush=True)
"""

SENDER = r"""
import os, sys, zmq
address, photos, size, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ctx = zmq.Context()
push = ctx.socket(zmq.PUSH)
push.setsockopt(zmq.LINGER, 60000)
push.connect(address)
data = os.urandom(size)
push.send(b"start")
for _ in range(photos):
    for offset in range(0, size, chunk):
        push.send(memoryview(data)[offset:offset + chunk], copy=False)
push.close()
ctx.term()
"""

STAMP = re.compile(r"^\[(\d\d:\d\d:\d\d\.\d\d\d) ")


# The batch's last line (the per-photo lines go on with " for photo: ...").
BATCH_END = re.compile(r"\] photo transfer complete$")


def stamp_of(log, text):
    """The time of the first line holding text (a string, or a pattern searched for)."""
    for line in log.splitlines():
        if (text.search(line) if hasattr(text, "search") else text in line):
            m = STAMP.match(line)
            if m:
                return datetime.datetime.strptime(m.group(1), "%H:%M:%S.%f")
    return None


class Bench(test_transfer.PhotoTransfer):
    def runTest(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--photos", type=int, default=8)
    parser.add_argument("--mib", type=int, default=32)
    parser.add_argument("--chunk-mib", type=int, default=50)
    opts = parser.parse_args()
    test_grid.PROGRAM = os.path.abspath(os.path.join(opts.build_dir, "app", "Quillary6"))
    test_transfer.SAMPLE_BYTES = opts.mib * 1024 * 1024
    case = Bench()
    reason = test_grid.namespaces_unavailable()
    if reason:
        raise SystemExit("skipped: " + reason)
    case.setUp()
    try:
        holder, copier = case.add_node(), case.add_node()
        for node in (holder, copier):
            node.set_options(networkTransferMode="None", networkTransferSize=opts.chunk_mib * 1024 * 1024)
        holder.start()
        copier.start()
        case.wait_ready(holder, [copier])
        case.wait_ready(copier, [holder])
        cameras = 2
        holder.add_cameras("B1", cameras)
        ready = "SELECT COUNT(*) FROM cameras WHERE status = 'Ready'"
        case.wait_for(lambda: holder.query(ready) == [(cameras,)], 30, "the cameras are not Ready")
        on_disk = "SELECT COUNT(*), SUM(num_bytes) FROM photos WHERE location = 'Local Disk'"
        shots = (opts.photos + cameras - 1) // cameras
        for shot in range(1, shots + 1):
            case.assertTrue(holder.ask("Shoot", CameraSelection="All")["msg_result"])
            case.wait_for(lambda: (copier.query(on_disk) or [(0, 0)])[0][0] >= shot * cameras, 120,
                          "shot %d did not reach the disk" % shot)
        count, photo_bytes = copier.query(on_disk)[0]
        case.assertTrue(copier.ask("Transfer", PhotoSelection="All")["msg_result"])
        saved = "SELECT COUNT(*) FROM photos WHERE is_saved = 1"
        case.wait_for(lambda: copier.query(saved) == [(count,)] and stamp_of(copier.log(), BATCH_END), 300,
                      "the copies did not end")
        log = copier.log()
        copy_s = (stamp_of(log, BATCH_END) - stamp_of(log, "] initiated photo network transfer")).total_seconds()

        # The same chunks as the copies: each photo cut at the chunk size, capped as the program caps what
        # it asks for (ASK_CHUNK_MIB).
        chunk = min(opts.chunk_mib, ASK_CHUNK_MIB) * 1024 * 1024
        size = photo_bytes // count
        chunks = count * ((size + chunk - 1) // chunk)
        address = "tcp://%s:%d" % (copier.address, RAW_PORT)
        receiver = subprocess.Popen(["ip", "netns", "exec", copier.netns, sys.executable, "-c", RECEIVER, address,
                                     str(chunks)], stdout=subprocess.PIPE, text=True)
        try:
            case.assertEqual(receiver.stdout.readline().strip(), "bound")
            subprocess.run(["ip", "netns", "exec", holder.netns, sys.executable, "-c", SENDER, address, str(count),
                            str(size), str(chunk)], check=True, timeout=120)
            raw_bytes, raw_s = receiver.stdout.readline().split()
            receiver.wait(timeout=60)
        finally:
            if receiver.poll() is None:
                receiver.kill()
                receiver.wait()
        raw_s = float(raw_s)
        copy_rate = photo_bytes / copy_s / 1048576.0
        raw_rate = int(raw_bytes) / raw_s / 1048576.0
        print("photos %d of %.1f MiB, chunks of up to %d MiB" % (count, size / 1048576.0, chunk // 1048576))
        print("copy    %8.1f MiB/s  (%.3f s)" % (copy_rate, copy_s))
        print("raw     %8.1f MiB/s  (%.3f s, PUSH/PULL)" % (raw_rate, raw_s))
        print("ratio copy/raw %.2f  (goal >= 0.50)" % (copy_rate / raw_rate))
    finally:
        case.tearDown()


if __name__ == "__main__":
    main()
