# Two threads the run waits for: a polite one that ends at the stop's interrupt, and a stubborn one
# that takes every interrupt and goes on. Each notes in FOLDER that the interrupt reached it; the main
# thread's code ends once both run.
import os
import threading
import time


def reached(name):
    open(os.path.join(FOLDER, name + '.txt'), 'w').write('reached')


def polite():
    try:
        while True:
            time.sleep(0.01)
    except KeyboardInterrupt:
        reached('polite')


def stubborn():
    while True:
        try:
            time.sleep(0.01)
        except KeyboardInterrupt:
            reached('stubborn')


threading.Thread(target=polite).start()
threading.Thread(target=stubborn, name='stubborn').start()
open(os.path.join(FOLDER, 'waiting'), 'w').close()
