# Asks the program in a finally clause that a stop runs.
import apphooks, os, time
try:
    open(os.path.join(FOLDER, 'waiting'), 'w').close()
    time.sleep(600)
finally:
    apphooks.send_request('{"n": 1}')
    reply = apphooks.recv_reply()
    open(os.path.join(FOLDER, 'handler.txt'), 'w').write(repr((reply, apphooks.check_status())))
