"""The request-carrying part of the tunnel daemon, for tests: every request that arrives on
127.0.0.1:FAKE_CLOUDFLARED_PROXY_PORT is sent on to FAKE_CLOUDFLARED_ORIGIN over a connection of
this process, with its headers (Host, Cf-Connecting-Ip) as they came, and the answer goes back.
Started by fake-cloudflared with exec, so that it is the daemon process itself."""

import http.client
import os
import signal
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ORIGIN = urllib.parse.urlsplit(os.environ["FAKE_CLOUDFLARED_ORIGIN"])
HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"}


class Relay(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def relay(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {name: value for name, value in self.headers.items() if name.lower() not in HOP_BY_HOP}
        upstream = http.client.HTTPConnection(ORIGIN.hostname, ORIGIN.port, timeout=60)
        try:
            upstream.request(self.command, self.path, body=body, headers=headers)
            answer = upstream.getresponse()
            data = answer.read()
        finally:
            upstream.close()
        self.send_response(answer.status, answer.reason)
        for name, value in answer.getheaders():
            if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = relay

    def log_message(self, *args):
        pass


signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
ThreadingHTTPServer(("127.0.0.1", int(os.environ["FAKE_CLOUDFLARED_PROXY_PORT"])), Relay).serve_forever()
