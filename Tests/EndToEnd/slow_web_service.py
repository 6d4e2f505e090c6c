#!/usr/bin/env python3
"""A web service that answers as another one does, but as slowly as a file says.

Forwards every request (any method, body and headers) to the web service on
127.0.0.1:UPSTREAM and sends its answer back, after waiting the delay that
DELAY_FILE holds when the request arrives: seconds ("1.5"), a range of seconds
("1-3", a delay drawn in it for each request), or nothing (no delay). Stopped,
it stands for a web service that was killed; started again on the same port,
for one that came back.

  slow_web_service.py --port N --port-file FILE --upstream PORT --delay-file FILE
                      [--stop-with-parent]
"""

import argparse
import ctypes
import http.client
import http.server
import os
import random
import signal
import socket
import sys
import time

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "expect", "host", "content-length"}


def read_delay(path):
    try:
        with open(path) as file:
            text = file.read().strip()
    except OSError:
        return 0.0
    if not text:
        return 0.0
    if "-" in text:
        low, high = (float(part) for part in text.split("-", 1))
        return random.uniform(low, high)
    return float(text)


def make_handler(upstream, delay_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else None
            delay = read_delay(delay_file)
            if delay > 0:
                time.sleep(delay)

            headers = {name: value for name, value in self.headers.items() if name.lower() not in HOP_BY_HOP}
            connection = http.client.HTTPConnection("127.0.0.1", upstream, timeout=30)
            try:
                connection.request(self.command, self.path, body=body, headers=headers)
                answer = connection.getresponse()
                data = answer.read()
            except OSError:
                self.close_connection = True   # no answer, as from a service that is gone
                return
            finally:
                connection.close()

            try:
                self.send_response(answer.status)
                self.send_header("Content-Type", answer.getheader("Content-Type") or "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except OSError:
                self.close_connection = True   # the caller gave up waiting

        do_GET = forward
        do_POST = forward
        do_PUT = forward
        do_DELETE = forward

        def log_message(self, format, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--delay-file", required=True)
    parser.add_argument("--stop-with-parent", action="store_true")
    options = parser.parse_args()

    if options.stop_with_parent:
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    http.server.ThreadingHTTPServer.daemon_threads = True
    http.server.ThreadingHTTPServer.request_queue_size = 128
    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port),
                                             make_handler(options.upstream, options.delay_file))

    temporary = options.port_file + ".tmp"
    with open(temporary, "w") as file:
        file.write(str(server.server_address[1]))
    os.replace(temporary, options.port_file)

    server.serve_forever()


if __name__ == "__main__":
    main()
