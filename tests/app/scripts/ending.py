# A run with a non-daemon thread that ends late, two daemon threads (one that takes every exception and
# goes on), an exit function and a multiprocessing pool, ended as ENDING says: by its end, an
# exception or sys.exit. Its notes go to FOLDER.
import atexit
import multiprocessing
import os
import sys
import threading
import time


def note(text):
    open(os.path.join(FOLDER, 'notes.txt'), 'a').write(text + ' ')


def late():
    time.sleep(0.3)
    note('thread')


def ticker():
    while True:
        try:
            open(os.path.join(FOLDER, 'ticks.txt'), 'a').write('.')
            time.sleep(0.01)
        except BaseException:
            pass


def poller():
    while True:
        time.sleep(0.01)


atexit.register(note, 'exit')
threading.Thread(target=late).start()
threading.Thread(target=ticker, daemon=True).start()
threading.Thread(target=poller, daemon=True, name='poller').start()
pool = multiprocessing.Pool(2)
open(os.path.join(FOLDER, 'workers.txt'), 'w').write(' '.join(str(p.pid) for p in pool._pool))
if ENDING == 'exception':
    raise ValueError('failed')
if ENDING == 'exit':
    sys.exit(3)
