# One long call: locks the mutex at ADDRESS, which the test holds.
import ctypes, os, time
libc = ctypes.PyDLL(None)
libc.pthread_mutex_lock.argtypes = libc.pthread_mutex_unlock.argtypes = [ctypes.c_void_p]
open(os.path.join(FOLDER, 'calling'), 'w').close()
try:
    try:
        libc.pthread_mutex_lock(int(ADDRESS))
    finally:
        libc.pthread_mutex_unlock(int(ADDRESS))
except KeyboardInterrupt:
    open(os.path.join(FOLDER, 'caught'), 'w').close()
time.sleep(600)
