#!/usr/bin/env python3
"""A scripted Messages upstream on loopback: every request gets the next reply of the script
(a text, a Bash call, or a call of any tool), streamed as server-sent events when the request asks
for a stream. A POST to .../responses is answered in the Responses dialect the Codex CLI speaks (a
text, an `exec` reply as an exec_command call, or a Bash or named tool call as a function call), and
only a request that offers tools takes the next reply. Requests are appended to the log file as JSON
lines. Usage: fake_messages.py PORT_FILE LOG SCRIPT"""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log_file, script_file = sys.argv[1:4]
script = json.load(open(script_file))
state = {"n": 0}


def response_events(reply, n):
    rid = "resp_%d" % n
    yield "response.created", {"type": "response.created", "response": {"id": rid}}
    if "text" in reply:
        item = {"type": "message", "role": "assistant", "id": "msg_%d" % n,
                "content": [{"type": "output_text", "text": reply["text"]}]}
    elif "exec" in reply:
        item = {"type": "function_call", "id": "fc_%d" % n, "call_id": "call_%d" % n,
                "name": "exec_command", "arguments": json.dumps({"cmd": reply["exec"]})}
    else:
        name = reply.get("tool", "Bash")
        args = reply["input"] if "tool" in reply else {"command": reply["bash"], "description": "run"}
        item = {"type": "function_call", "id": "fc_%d" % n, "call_id": "call_%d" % n,
                "name": name, "arguments": json.dumps(args)}
    yield "response.output_item.done", {"type": "response.output_item.done", "item": item}
    yield "response.completed", {"type": "response.completed", "response": {"id": rid, "usage": {
        "input_tokens": 10, "input_tokens_details": None, "output_tokens": 5,
        "output_tokens_details": None, "total_tokens": 15}}}


def events(reply, model, tools=()):
    msg = {"id": "msg_%d" % state["n"], "type": "message", "role": "assistant", "model": model,
           "content": [], "stop_reason": None, "stop_sequence": None,
           "usage": dict({"input_tokens": 10, "output_tokens": 1}, **reply.get("usage", {}))}
    yield "message_start", {"type": "message_start", "message": msg}
    if "text" in reply:
        yield "content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "text", "text": ""}}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "text_delta", "text": reply["text"]}}
        stop = "end_turn"
    else:
        # A Bash call, or any tool named by "tool" with its "input".
        name = reply.get("tool", "Bash")
        if name == "@subagent":
            # The sub-agent tool under whichever name this client offers it.
            offered = [t.get("name") for t in tools]
            name = next((n for n in ("Agent", "Task") if n in offered), "Task")
        tool_input = reply["input"] if "tool" in reply else {"command": reply["bash"],
                                                             "description": "run"}
        yield "content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "tool_use", "id": "toolu_%d" % state["n"],
                                                        "name": name, "input": {}}}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "input_json_delta",
                                                "partial_json": json.dumps(tool_input)}}
        stop = "tool_use"
    yield "content_block_stop", {"type": "content_block_stop", "index": 0}
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": 5}}
    yield "message_stop", {"type": "message_stop"}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.end_headers()
        self.wfile.write(b'{"data":[]}')

    def do_HEAD(self):
        self.send_response(200)
        self.end_headers()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0") or 0))
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            req = {}
        with open(log_file, "a") as f:
            f.write(json.dumps({"path": self.path, "body": req,
                                "authorization": self.headers.get("authorization")}) + "\n")
        if self.path.endswith("/responses"):
            # Side requests (titles, summaries) offer no tools and get plain text.
            n = state["n"]
            if req.get("tools") and n < len(script):
                reply = script[n]
                state["n"] += 1
            else:
                reply = {"text": "ok"}
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.end_headers()
            for name, data in response_events(reply, n):
                self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
            self.wfile.flush()
            return
        if not self.path.startswith("/v1/messages") or "count_tokens" in self.path:
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.end_headers()
            self.wfile.write(b'{"input_tokens":10}')
            return
        # Side requests (titles, summaries) get plain text; the conversation follows the script.
        is_main = any(t.get("name") in ("Bash", "bash") for t in req.get("tools", []) or [])
        if is_main and state["n"] < len(script):
            reply = script[state["n"]]
            state["n"] += 1
        else:
            reply = {"text": "ok"}
        model = req.get("model", "claude")
        if req.get("stream"):
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.end_headers()
            for name, data in events(reply, model, req.get("tools", []) or []):
                self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
                self.wfile.flush()
        else:
            content = [{"type": "text", "text": reply.get("text", "ok")}]
            stop = "end_turn"
            if "text" not in reply:
                name = reply.get("tool", "Bash")
                tool_input = reply["input"] if "tool" in reply else {"command": reply["bash"],
                                                                     "description": "run"}
                content = [{"type": "tool_use", "id": "toolu_%d" % state["n"], "name": name,
                            "input": tool_input}]
                stop = "tool_use"
            out = {"id": "msg", "type": "message", "role": "assistant", "model": model, "content": content,
                   "stop_reason": stop, "stop_sequence": None,
                   "usage": {"input_tokens": 10, "output_tokens": 5}}
            data = json.dumps(out).encode()
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
