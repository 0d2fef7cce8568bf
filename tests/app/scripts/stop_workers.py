# Three worker threads that sleep and print, the main thread joining them: every line names its run.
import threading
import time


def work(n):
    line = 0
    while True:
        time.sleep(0.5)
        print('%s worker %d line %d' % (TAG, n, line))
        line += 1


workers = [threading.Thread(target=work, args=(n,), name='worker%d' % n) for n in range(3)]
for worker in workers:
    worker.start()
print('%s started' % TAG)
for worker in workers:
    worker.join()
