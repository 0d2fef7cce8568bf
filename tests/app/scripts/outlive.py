# Outlives any timer an earlier run armed: a second of CPU time and a second of wall time.
import signal, time
assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)
end = time.process_time() + 1
while time.process_time() < end:
    pass
time.sleep(1)
