# apphooks from a thread of the script: what each call does there.
import apphooks, os, threading, time
found = {}
def worker():
    for name, call in [('send_request', lambda: apphooks.send_request('{}')),
                       ('recv_reply', apphooks.recv_reply), ('recv_event', apphooks.recv_event)]:
        try:
            call()
            found[name] = 'returned'
        except RuntimeError as error:
            found[name] = str(error)
    found['check_status'] = apphooks.check_status()
    print('printed from a thread')
thread = threading.Thread(target=worker)
thread.start()
thread.join(60)
open(os.path.join(FOLDER, 'threads.txt'), 'w').write(repr(sorted(found.items())))
