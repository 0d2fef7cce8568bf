#!/usr/bin/python3
"""Speed of photo copies between two computers, beside raw libzmq PUSH/PULL moving the same bytes in
the same chunks between the same two network namespaces, in one run. Run by hand, as root:

    bench/bench_transfer.py BUILD_DIR [--photos 8] [--mib 32] [--chunk-mib 50] [--rounds 3]

Node 1 (two simulated cameras) takes the photos; once they are on its disk, node 2 is asked to copy
them all (a Transfer request). The copy time runs from node 2's first "initiated photo network
transfer" to its "photo transfer complete" (the log's millisecond stamps). The baseline sends the
same number of bytes in chunks of the same size from a PUSH socket in node 1's namespace to a PULL
socket in node 2's, timed from a start message to the last chunk.

A round is one such batch of new photos and one baseline run after it, and the same two programs run
every round, as a studio's nodes copy one shot after another. Each round prints both rates and its
ratio copy / raw; the last line compares the fastest copy with the fastest baseline (fastest-of, as
the C++ benchmarks take it), the goal being at least 0.5. The first round pays for what the programs
set up once (their first buffers come from fresh memory), so it is printed as well, not hidden. The
namespaces and the nodes' folders go at the end."""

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


def stamps_of(log, text):
    """The times of the lines holding text (a string, or a pattern searched for), in log order."""
    found = []
    for line in log.splitlines():
        if (text.search(line) if hasattr(text, "search") else text in line):
            m = STAMP.match(line)
            if m:
                found.append(datetime.datetime.strptime(m.group(1), "%H:%M:%S.%f"))
    return found


def raw_run(holder, copier, count, size, chunk):
    """Seconds and bytes of the baseline: count photos of size bytes in chunks, PUSH to PULL."""
    chunks = count * ((size + chunk - 1) // chunk)
    address = "tcp://%s:%d" % (copier.address, RAW_PORT)
    receiver = subprocess.Popen(["ip", "netns", "exec", copier.netns, sys.executable, "-c", RECEIVER, address,
                                 str(chunks)], stdout=subprocess.PIPE, text=True)
    try:
        if receiver.stdout.readline().strip() != "bound":
            raise SystemExit("the baseline's receiver did not start")
        subprocess.run(["ip", "netns", "exec", holder.netns, sys.executable, "-c", SENDER, address, str(count),
                        str(size), str(chunk)], check=True, timeout=120)
        raw_bytes, raw_s = receiver.stdout.readline().split()
        receiver.wait(timeout=60)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    return float(raw_s), int(raw_bytes)


class Bench(test_transfer.PhotoTransfer):
    def runTest(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--photos", type=int, default=8)
    parser.add_argument("--mib", type=int, default=32)
    parser.add_argument("--chunk-mib", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()
    if opts.photos < 1 or opts.mib < 1 or opts.chunk_mib < 1 or not 1 <= opts.rounds <= 20:
        raise SystemExit("--photos, --mib and --chunk-mib must be positive, --rounds 1 to 20")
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
        saved = "SELECT COUNT(*) FROM photos WHERE is_saved = 1"
        shots = (opts.photos + cameras - 1) // cameras
        # The same chunks as the copies: each photo cut at the chunk size, capped as the program caps what
        # it asks for (ASK_CHUNK_MIB).
        chunk = min(opts.chunk_mib, ASK_CHUNK_MIB) * 1024 * 1024
        copies, raws = [], []
        before_count, before_bytes = 0, 0
        for round_no in range(1, opts.rounds + 1):
            for shot in range(1, shots + 1):
                case.assertTrue(holder.ask("Shoot", CameraSelection="All")["msg_result"])
                case.wait_for(lambda: (copier.query(on_disk) or [(0, 0)])[0][0] >= before_count + shot * cameras,
                              120, "shot %d of round %d did not reach the disk" % (shot, round_no))
            total_count, total_bytes = copier.query(on_disk)[0]
            count, photo_bytes = total_count - before_count, total_bytes - before_bytes
            before_count, before_bytes = total_count, total_bytes
            case.assertTrue(copier.ask("Transfer", PhotoSelection="All")["msg_result"])
            case.wait_for(lambda: copier.query(saved) == [(total_count,)]
                          and len(stamps_of(copier.log(), BATCH_END)) >= round_no, 300,
                          "the copies of round %d did not end" % round_no)
            log = copier.log()
            ends = stamps_of(log, BATCH_END)
            end = ends[round_no - 1]
            previous = ends[round_no - 2] if round_no > 1 else None
            start = min(t for t in stamps_of(log, "] initiated photo network transfer")
                        if previous is None or t >= previous)
            copy_s = (end - start).total_seconds()
            size = photo_bytes // count
            raw_s, raw_bytes = raw_run(holder, copier, count, size, chunk)
            copy_rate = photo_bytes / copy_s / 1048576.0
            raw_rate = raw_bytes / raw_s / 1048576.0
            copies.append(copy_rate)
            raws.append(raw_rate)
            if round_no == 1:
                print("photos %d of %.1f MiB a round, chunks of up to %d MiB" % (count, size / 1048576.0,
                                                                                 chunk // 1048576))
            print("round %d: copy %8.1f MiB/s (%.3f s), raw %8.1f MiB/s (%.3f s, PUSH/PULL), ratio %.2f"
                  % (round_no, copy_rate, copy_s, raw_rate, raw_s, copy_rate / raw_rate), flush=True)
        print("fastest of %d rounds: copy %.1f MiB/s, raw %.1f MiB/s" % (opts.rounds, max(copies), max(raws)))
        print("ratio copy/raw %.2f  (goal >= 0.50)" % (max(copies) / max(raws)))
    finally:
        case.tearDown()


if __name__ == "__main__":
    main()
