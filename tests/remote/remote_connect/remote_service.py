#!/usr/bin/env python3
"""An independent loopback stand-in for the remote service's HTTP side. Prints its port, then
serves until killed. argv[1] is the behaviour of POST /api/remote/sessions:
  ok            a valid session
  flaky         503 for the first two requests, then ok
  forbidden     403
  oversized     a body of 16385 bytes
  exact         a valid session padded to exactly 16384 bytes
  badkeyword    keyword with a lower-case letter
  othertoken    ws_url whose token differs from client_token
Requests are appended as JSON lines to argv[2]. argv[3] and argv[4], when given, are the
certificate chain and key to serve HTTPS with (the session's socket is then wss)."""
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

MODE = sys.argv[1]
LOG = sys.argv[2]
COUNT = {"n": 0}
TLS = len(sys.argv) > 4
WS = "wss" if TLS else "ws"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path, "type": self.headers.get("Content-Type"),
                                "body": json.loads(body)}) + "\n")
        if self.path != "/api/remote/sessions":
            return self.reply(404, {})
        COUNT["n"] += 1
        host = self.headers["Host"]
        token = "hc_" + "a" * 30
        session = {"session_id": "s-1", "keyword": "ABCDE-FGH23", "client_token": token,
                   "ws_url": "%s://%s/ws/client?token=%s" % (WS, host, token), "extra": True}
        if MODE == "flaky" and COUNT["n"] <= 2:
            return self.reply(503, {})
        if MODE == "forbidden":
            return self.reply(403, {})
        if MODE == "oversized":
            return self.reply(200, b" " * 16385)
        if MODE == "exact":
            data = json.dumps(session).encode()
            return self.reply(200, data + b" " * (16384 - len(data)))
        if MODE == "badkeyword":
            session["keyword"] = "ABCDE-FGh23"
        if MODE == "othertoken":
            session["ws_url"] = "%s://%s/ws/client?token=other&token=%s" % (WS, host, token)
        self.reply(200, session)

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/api/remote/status":
            kw = parse_qs(url.query).get("keyword", [""])[0]
            return self.reply(200, {"state": "expired" if kw == "ABCDE-FGH23" else "unknown"})
        self.reply(404, {})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if TLS:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
