#!/usr/bin/env python3
"""A scripted Responses upstream on loopback for the real Codex CLI: every model request gets the
next reply of the script (a text, or a shell tool call), streamed as server-sent events. Requests
are appended to the log file as JSON lines. Usage: fake_responses.py PORT_FILE LOG SCRIPT"""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log_file, script_file = sys.argv[1:4]
script = json.load(open(script_file))
state = {"n": 0}


def events(reply, n):
    rid = "resp_%d" % n
    yield "response.created", {"type": "response.created", "response": {"id": rid}}
    if "text" in reply:
        item = {"type": "message", "role": "assistant", "id": "msg_%d" % n,
                "content": [{"type": "output_text", "text": reply["text"]}]}
    else:
        item = {"type": "function_call", "id": "fc_%d" % n, "call_id": "call_%d" % n,
                "name": reply.get("tool", "shell"),
                "arguments": json.dumps(reply["args"])}
    yield "response.output_item.done", {"type": "response.output_item.done", "item": item}
    yield "response.completed", {"type": "response.completed",
                                 "response": {"id": rid, "usage": {
                                     "input_tokens": 10, "input_tokens_details": None,
                                     "output_tokens": 5, "output_tokens_details": None,
                                     "total_tokens": 15}}}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.end_headers()
        self.wfile.write(b'{"data":[],"models":[]}')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0") or 0))
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            req = {}
        with open(log_file, "a") as f:
            f.write(json.dumps({"path": self.path, "body": req}) + "\n")
        if not self.path.endswith("/responses"):
            self.send_response(404)
            self.end_headers()
            return
        reply = script[min(state["n"], len(script) - 1)]
        n = state["n"]
        state["n"] += 1
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.end_headers()
        for name, data in events(reply, n):
            self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
        self.wfile.flush()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
