"""A scripted stand-in for the app's External API: a REP socket answering
requests and a PUB socket for events, both on loopback ports picked by the
system. Used by the control tool's black-box tests and its benchmark."""

import json
import threading
import time

import zmq

FAILED_REPLY = {"msg_type": "Reply", "msg_id": 0, "msg_seq_num": 0, "msg_result": False,
                "msg_error": "the request could not be handled"}


class Raw:
    """A scripted answer: body is bytes sent as they are, or a dict sent as
    JSON; delay is how long to wait before answering."""

    def __init__(self, body, delay=0.0):
        self.body = body
        self.delay = delay


def default_state():
    return {
        "NodeInfo": [{"NodeName": "studio-pc", "NodeVersion": "v6.8", "NodePlatform": "linux-x64",
                      "NodeUpTime": 90061000, "NodeDiskSpace": 1610612736}],
        "OptionsInfo": {"DownloadPath": "/srv/photos", "enableBarcode": True, "sessionNum": 3,
                        "liveviewScale": 0.5, "applicationName": "Studio A"},
        "CameraInfo": [{"CameraKey": "k1", "CameraName": "Front", "CameraMake": "Acme",
                        "CameraModel": "X100", "CameraStatus": "Ready"},
                       {"CameraKey": "k22", "CameraName": "Side", "CameraMake": "",
                        "CameraModel": "Z9", "CameraStatus": "Busy"}],
        "PhotoInfo": [{}, {}, {}],
    }


class FakeApi:
    def __init__(self):
        self.ctx = zmq.Context()
        self.rep = self.ctx.socket(zmq.REP)
        self.rep.linger = 0
        self.rep.bind("tcp://127.0.0.1:*")
        self.endpoint = self.rep.getsockopt_string(zmq.LAST_ENDPOINT)
        self.pub = self.ctx.socket(zmq.PUB)
        self.pub.linger = 0
        self.pub.bind("tcp://127.0.0.1:*")
        self.events_endpoint = self.pub.getsockopt_string(zmq.LAST_ENDPOINT)
        self.state = default_state()
        self.apply_options = True      # SetOptions changes OptionsInfo
        self.overrides = {}            # msg_id -> list of Raw/dict, used in turn (the last one stays)
        self.requests = []             # raw request texts, in arrival order
        self.lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ scripting
    def answer(self, msg_id, *replies):
        with self.lock:
            self.overrides[msg_id] = list(replies)

    def received(self):
        with self.lock:
            return [json.loads(r) for r in self.requests]

    def received_ids(self):
        return [r.get("msg_id") for r in self.received()]

    def publish(self, event):
        data = event if isinstance(event, bytes) else json.dumps(event).encode()
        self.pub.send(data)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.rep.close(0)
        self.pub.close(0)
        self.ctx.term()

    # ------------------------------------------------------------ serving
    def _reply_for(self, text):
        try:
            req = json.loads(text)
        except ValueError:
            return Raw(FAILED_REPLY)
        msg_id = req.get("msg_id") if isinstance(req, dict) else None
        with self.lock:
            queue = self.overrides.get(msg_id)
            if queue:
                return queue.pop(0) if len(queue) > 1 else queue[0]
        base = {"msg_type": "Reply", "msg_id": msg_id, "msg_seq_num": req.get("msg_seq_num", 0),
                "msg_result": True}
        if msg_id == "Synchronise":
            base.update(self.state)
            return Raw(base)
        if msg_id == "SetOptions":
            if self.apply_options:
                for k, v in req.items():
                    if not k.startswith("msg_"):
                        self.state["OptionsInfo"][k] = v
            return Raw(base)
        if msg_id in ("SetConfig", "DetectCameras", "Shutdown", "Shoot"):
            return Raw(base)
        return Raw(FAILED_REPLY)

    def _serve(self):
        poller = zmq.Poller()
        poller.register(self.rep, zmq.POLLIN)
        while not self._stop.is_set():
            if not poller.poll(20):
                continue
            text = self.rep.recv()
            with self.lock:
                self.requests.append(text.decode("utf-8", "replace"))
            reply = self._reply_for(text)
            if not isinstance(reply, Raw):
                reply = Raw(reply)
            end = time.monotonic() + reply.delay
            while time.monotonic() < end and not self._stop.is_set():
                time.sleep(0.01)
            body = reply.body if isinstance(reply.body, bytes) else json.dumps(reply.body).encode()
            self.rep.send(body)


def main():
    """Run a server by hand: prints its two endpoints, serves until Ctrl-C."""
    api = FakeApi()
    print(api.endpoint, api.events_endpoint, flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    api.close()


if __name__ == "__main__":
    main()
