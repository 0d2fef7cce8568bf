# Daemon threads left running the script's code at its end (never in a call the end would not wait
# for): one whose cleanup is quick, one whose cleanup takes longer than the run's end waits for it.
import threading
import time

started = threading.Barrier(3)


def quick():
    try:
        started.wait()
        while True:
            pass
    finally:
        print('quick cleaned up')


def slow():
    try:
        started.wait()
        while True:
            pass
    finally:
        time.sleep(3)
        print('slow cleaned up')


threading.Thread(target=quick, name='quick', daemon=True).start()
threading.Thread(target=slow, name='slow', daemon=True).start()
started.wait()
