# Leaves a daemon thread inside a queue's put, holding its lock.
import os, queue, sys, threading, time
class Slow(queue.Queue):
    def _put(self, item):
        open(os.path.join(FOLDER, 'putting'), 'w').close()
        time.sleep(0.5)
        super()._put(item)
sys.qx_left = Slow()
threading.Thread(target=sys.qx_left.put, args=(1,), daemon=True).start()
while not os.path.exists(os.path.join(FOLDER, 'putting')):
    time.sleep(0.01)
