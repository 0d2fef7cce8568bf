# The event follows the reply; the wait for it is bounded only against a hang.
import apphooks, json, os, time
assert apphooks.recv_event() is None
assert apphooks.check_status()
apphooks.send_request('{"n": 5}')
reply = json.loads(apphooks.recv_reply())
event = None
deadline = time.monotonic() + 60
while not event and time.monotonic() < deadline:
    event = apphooks.recv_event()
open(os.path.join(FOLDER, 'hooks.txt'), 'w').write(json.dumps([reply, event]))
