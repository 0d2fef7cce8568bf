# Waits (a minute at most, against a hang) until no thread of the given name is left.
import threading
import time

for _ in range(6000):
    if NAME not in [thread.name for thread in threading.enumerate()]:
        break
    time.sleep(0.01)
else:
    raise AssertionError('%s still runs' % NAME)
