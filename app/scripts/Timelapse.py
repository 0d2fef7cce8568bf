"""{"name": "Timelapse",
"description": "Shoots every camera at a fixed interval until the script is stopped.",
"ui": [
    {"name": "interval", "label": "Interval", "type": "decimal", "ui": "spinbox", "decimals": 1,
     "min": 0.5, "max": 86400, "step": 1, "value": 10, "suffix": " s",
     "description": "The pause between two shots."},
    {"name": "shots", "label": "Shots", "type": "integer", "ui": "spinbox", "min": 0, "max": 100000,
     "value": 0, "description": "The number of shots; 0 shoots until the script is stopped."}
]}"""

import json
import time

import apphooks

# The panel hands its parameters over as texts; run on its own the script uses the defaults.
INTERVAL_SECONDS = float(locals().get("interval", "10"))
SHOTS = int(locals().get("shots", "0"))


def shoot():
    apphooks.send_request(json.dumps({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All"}))
    reply = apphooks.recv_reply()
    return reply is not None and json.loads(reply).get("msg_result", False)


taken = 0
try:
    while apphooks.check_status() and (SHOTS == 0 or taken < SHOTS):
        taken += 1
        print("timelapse shot %d: %s" % (taken, "ok" if shoot() else "failed"))
        deadline = time.monotonic() + INTERVAL_SECONDS
        while apphooks.check_status() and time.monotonic() < deadline:
            time.sleep(0.1)
    print("timelapse finished after %d shots" % taken)
except KeyboardInterrupt:
    # The panel's Stop: the way this script is meant to end.
    print("timelapse stopped after %d shots" % taken)
