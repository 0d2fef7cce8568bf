# Finds no tracer, profiler or memory tracing left by an earlier run, and its own profiler works.
import cProfile, sys, threading, tracemalloc
seen = []
def look():
    seen.append((sys.gettrace(), sys.getprofile()))
look()
thread = threading.Thread(target=look)
thread.start()
thread.join()
assert seen == [(None, None)] * 2, seen
assert not tracemalloc.is_tracing()
assert cProfile.Profile().runcall(lambda: sum([1])) == 1
