# Threads that open and close sockets and pipes as fast as they can, COUNT times each, all inside the
# library's code (so the run's end leaves them running), while the run ends around them.
import collections
import itertools
import os
import socket
import threading

count = int(COUNT)


def sockets():
    collections.deque(map(socket.socket.close, itertools.islice(iter(socket.socket, None), count)), 0)


def pipes():
    opened = itertools.starmap(os.pipe, itertools.repeat((), count))
    collections.deque(map(os.close, itertools.chain.from_iterable(opened)), 0)


for target in (sockets, pipes):
    threading.Thread(target=target, name='churn', daemon=True).start()
