# One of the kinds of script a studio runs in a day, chosen by KIND; every line it prints names its run
# (TAG). The kinds that run until they are stopped say so first.
import os
import signal
import subprocess
import sys
import threading
import time

# Each run starts as python3 does.
assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
assert time.strftime('%z', time.localtime(0)) == ZONE


def sleeper(n):
    while True:
        time.sleep(0.5)
        print('%s worker %d' % (TAG, n))


def spinner(n):
    count = 0
    while True:
        count += 1
        if count % 200000 == 0:
            print('%s busy %d' % (TAG, n))


if KIND == 'workers':
    workers = [threading.Thread(target=sleeper, args=(n,)) for n in range(3)]
    for worker in workers:
        worker.start()
    print('%s started' % TAG)
    for worker in workers:
        worker.join()
elif KIND == 'busy':
    spinners = [threading.Thread(target=spinner, args=(n,), daemon=n % 2 == 1) for n in range(8)]
    for thread in spinners:
        thread.start()
    print('%s started' % TAG)
    for thread in spinners:
        thread.join()
elif KIND == 'signals':
    signal.signal(signal.SIGINT, lambda *a: None)
    signal.signal(signal.SIGTERM, lambda *a: None)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
elif KIND == 'faulthandler':
    import faulthandler
    dump = open(os.path.join(FOLDER, 'dump.txt'), 'w')
    faulthandler.dump_traceback_later(0.3, file=dump)
    faulthandler.enable(file=dump)
elif KIND == 'asyncio':
    import asyncio

    async def main():
        process = await asyncio.create_subprocess_exec('true')
        return await asyncio.wait_for(process.wait(), 30)

    assert asyncio.run(main()) == 0
    asyncio.set_event_loop(asyncio.new_event_loop())
elif KIND == 'children':
    subprocess.Popen(['true'])
    if os.fork() == 0:
        os._exit(0)
elif KIND == 'server':
    import http.server
    server = http.server.HTTPServer(('127.0.0.1', 0), http.server.BaseHTTPRequestHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
elif KIND == 'zone':
    os.environ['TZ'] = 'Asia/Tokyo' if ZONE != '+0900' else 'UTC'
    time.tzset()
    os.putenv('QX_DAY', '1')
    os.nice(1)
print('%s done' % TAG)
