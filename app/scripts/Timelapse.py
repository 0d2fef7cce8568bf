"""Timelapse: shoot every camera at a fixed interval until the script is stopped.

INTERVAL_SECONDS sets the pause between shots and SHOTS the number of shots (0 means no limit)."""

import json
import time

import apphooks

INTERVAL_SECONDS = 10
SHOTS = 0


def shoot():
    apphooks.send_request(json.dumps({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All"}))
    reply = apphooks.recv_reply()
    return reply is not None and json.loads(reply).get("msg_result", False)


taken = 0
while apphooks.check_status() and (SHOTS == 0 or taken < SHOTS):
    taken += 1
    print("timelapse shot %d: %s" % (taken, "ok" if shoot() else "failed"))
    deadline = time.monotonic() + INTERVAL_SECONDS
    while apphooks.check_status() and time.monotonic() < deadline:
        time.sleep(0.1)
print("timelapse finished after %d shots" % taken)
