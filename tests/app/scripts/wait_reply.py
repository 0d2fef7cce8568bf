# Waits for a reply that never comes; the flag is made inside the try, so a stop that comes before
# the wait lands there too.
import apphooks, os
apphooks.send_request('{}')
try:
    open(os.path.join(FOLDER, 'waiting'), 'w').close()
    r = apphooks.recv_reply()
except KeyboardInterrupt:
    open(os.path.join(FOLDER, 'handled.txt'), 'w').write('1')
    open(os.path.join(FOLDER, 'handled.txt'), 'a').write('2')
    raise
open(os.path.join(FOLDER, 'after'), 'w').close()
