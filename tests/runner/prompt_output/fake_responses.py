#!/usr/bin/env python3
"""A scripted Responses upstream on loopback for the Codex CLI (used by record.py): every turn
request gets the next reply of the script (a text, or a shell call), streamed as server-sent events. Requests are
appended to the log file as JSON lines. Usage: fake_responses.py PORT_FILE LOG SCRIPT"""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log_file, script_file = sys.argv[1:4]
script = json.load(open(script_file))
state = {"n": 0}


def shell_tool(req):
    for t in req.get("tools", []) or []:
        name = t.get("name")
        if name in ("shell_command", "exec_command", "shell"):
            return name
    return "shell"


def events(reply, req):
    rid = "resp_%d" % state["n"]
    yield {"type": "response.created", "response": {"id": rid}}
    if "text" in reply:
        item = {"type": "message", "role": "assistant", "id": "msg_%d" % state["n"],
                "content": [{"type": "output_text", "text": reply["text"]}]}
    else:
        name = shell_tool(req)
        if name == "shell":
            args = {"command": ["bash", "-lc", reply["shell"]]}
        elif name == "exec_command":
            args = {"cmd": reply["shell"]}
        else:
            args = {"command": reply["shell"]}
        item = {"type": "function_call", "name": name, "arguments": json.dumps(args),
                "call_id": "call_%d" % state["n"], "id": "fc_%d" % state["n"]}
    yield {"type": "response.output_item.added", "output_index": 0, "item": item}
    yield {"type": "response.output_item.done", "output_index": 0, "item": item}
    yield {"type": "response.completed",
           "response": {"id": rid, "usage": {"input_tokens": 10, "input_tokens_details": None,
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
        if state["n"] < len(script):
            reply = script[state["n"]]
            state["n"] += 1
        else:
            reply = {"text": "ok"}
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.end_headers()
        for data in events(reply, req):
            self.wfile.write(("event: %s\ndata: %s\n\n" % (data["type"], json.dumps(data))).encode())
        self.wfile.flush()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
