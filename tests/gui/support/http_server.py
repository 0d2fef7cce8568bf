#!/usr/bin/env python3
"""Loopback HTTP server for the updater and notice tests.

Serves the files of the folder given as the first argument on 127.0.0.1 at a free port, which it
prints as the first line of its output. Paths of the form /status/<code>/... answer with that status
and a small HTML page; /stall/... sends the headers and 2,000 bytes of a 1 MB body and then nothing
more (for at most 30 s). The server ends on its own after 300 s, so a lost test leaves nothing behind.
"""
import http.server
import os
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.split("?", 1)[0].split("/")
        if len(parts) > 2 and parts[1] == "status":
            body = b"<html><body>status page</body></html>"
            self.send_response(int(parts[2]))
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if len(parts) > 1 and parts[1] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                self.wfile.write(b"x" * 2000)
                self.wfile.flush()
                for _ in range(300):
                    time.sleep(0.1)
            except OSError:
                pass
            return
        super().do_GET()


def main():
    root = sys.argv[1]
    handler = lambda *a, **k: Handler(*a, directory=root, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Timer(300, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
