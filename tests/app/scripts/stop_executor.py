# An executor's workers run the script's own function; the main thread waits for their results.
from concurrent.futures import ThreadPoolExecutor
import time


def work(n):
    for line in range(8):
        time.sleep(0.1)
        print('%s item %d line %d' % (TAG, n, line))
    return n


pool = ThreadPoolExecutor(max_workers=3)
futures = [pool.submit(work, n) for n in range(6)]
print('%s started' % TAG)
for future in futures:
    future.result()
