# Forks once the program has put another file of its own under PROGRAM (a number it held when the run
# began) and the script its own file under SCRIPT (one the program held then too); the child writes
# which of the two it still holds.
import fcntl
import os
import time


def held(fd):
    try:
        fcntl.fcntl(fd, fcntl.F_GETFD)
        return True
    except OSError:
        return False


open(os.path.join(FOLDER, 'ready'), 'w').close()
for _ in range(6000):  # a minute at most, against a hang
    if os.path.exists(os.path.join(FOLDER, 'go')):
        break
    time.sleep(0.01)
own = open(os.path.join(FOLDER, 'own.txt'), 'w')
os.dup2(own.fileno(), int(SCRIPT))
pid = os.fork()
if pid == 0:
    seen = 'program %s script %s' % (held(int(PROGRAM)), held(int(SCRIPT)))
    with open(os.path.join(FOLDER, 'child.txt'), 'w') as report:
        report.write(seen)
    os._exit(0)
os.waitpid(pid, 0)
os.close(int(SCRIPT))
