# Spends its time in finalizers, with its own unraisable hook.
import os, sys, time
swallowed = []
sys.unraisablehook = lambda unraisable: swallowed.append(unraisable.exc_type)
class Slow:
    def __del__(self):
        time.sleep(0.05)
open(os.path.join(FOLDER, 'looping'), 'w').close()
while True:
    Slow()
