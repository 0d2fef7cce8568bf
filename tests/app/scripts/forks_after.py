import gc, os, sys
gc.collect()
kept = [n for n, ref in sys.qx_refs.items() if ref() is not None]
del sys.qx_refs
assert not kept, kept
import logging
os.register_at_fork(after_in_child=lambda: open(os.path.join(FOLDER, 'new_hook'), 'w').close())
pid = os.fork()
if pid == 0:
    logging.getLogger('turntable').warning('in the child')
    os._exit(0)
assert os.waitpid(pid, 0)[1] == 0
import threading, time, concurrent.futures.thread as cft
held = threading.Event()
def hold():
    with cft._global_shutdown_lock:
        held.set()
        time.sleep(0.3)
holder = threading.Thread(target=hold)
holder.start()
held.wait()
pid = os.fork()
if pid == 0:
    os._exit(0 if cft._global_shutdown_lock.acquire(timeout=5) else 3)
holder.join()
assert os.waitpid(pid, 0)[1] == 0, 'the lock stayed taken in the child'
