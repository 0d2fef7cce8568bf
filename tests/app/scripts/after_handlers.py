import os, signal, subprocess
found = [subprocess.run(['false']).returncode, os.system('exit 3') >> 8,
         signal.SIGUSR1 in signal.pthread_sigmask(signal.SIG_BLOCK, [])]
found += [signal.getsignal(s).name for s in (signal.SIGCHLD, signal.SIGHUP, signal.SIGUSR1)]
open(os.path.join(FOLDER, 'after.txt'), 'w').write(repr(found))
