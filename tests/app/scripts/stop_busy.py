# Eight busy threads (half of them daemon threads) that never wait, each printing now and then, and
# the main thread waiting for them: every line names its run.
import threading


def spin(n):
    count = 0
    while True:
        count += 1
        if count % 100000 == 0:
            print('%s busy %d at %d' % (TAG, n, count))


threads = [threading.Thread(target=spin, args=(n,), name='busy%d' % n, daemon=n % 2 == 1) for n in range(8)]
for thread in threads:
    thread.start()
print('%s started' % TAG)
for thread in threads:
    thread.join()
