"""A loopback stand-in for the daemon's HTTP API: sessions, turns, events, injections and the
board, with a bearer token and a request log."""

import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeDaemon:
    def __init__(self, token="tok"):
        self.token = token
        self.requests = []
        self.sessions = {}
        self.events = {}
        self.messages = []
        self.agents = {}
        self.next_id = 1
        self.lock = threading.Lock()
        daemon = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def _send(self, status, body=None):
                data = b"" if body is None else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                body = json.loads(raw) if raw else None
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                with daemon.lock:
                    daemon.requests.append((method, url.path, query, body, dict(self.headers)))
                if self.headers.get("Authorization") != f"Bearer {daemon.token}":
                    return self._send(401, {"error": {"code": "unauthorized", "message": "no"}})
                status, reply = daemon.route(method, url.path, query, body, self.headers)
                self._send(status, reply)

            def do_GET(self):
                self._handle("GET")

            def do_POST(self):
                self._handle("POST")

            def do_DELETE(self):
                self._handle("DELETE")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def route(self, method, path, query, body, headers):
        parts = [urllib.parse.unquote(p) for p in path.strip("/").split("/")]
        if parts == ["v1", "health"]:
            return 200, {"status": "ok", "api_version": "v1"}
        if parts[:2] == ["v1", "sessions"]:
            return self.route_sessions(method, parts[2:], query, body, headers)
        if parts[:3] == ["v1", "board", "messages"]:
            if method == "POST":
                with self.lock:
                    msg = dict(body, cursor=len(self.messages) + 1)
                    self.messages.append(msg)
                return 201, {"cursor": msg["cursor"]}
            after = int(query.get("after", 0))
            to = query.get("to")
            msgs = [m for m in self.messages if m["cursor"] > after and m["to"] in (to, "all")]
            if query.get("direct_only") == "true":
                msgs = [m for m in msgs if m["to"] == to]
            limit = int(query.get("limit", 1000))
            msgs = msgs[:limit]
            nc = msgs[-1]["cursor"] if msgs and query.get("peek") != "true" else after
            return 200, {"messages": msgs, "next_cursor": nc}
        if parts[:3] == ["v1", "board", "agents"]:
            if method == "POST":
                self.agents[body["id"]] = body
                return 200, {"id": body["id"], "conflicts": []}
            if len(parts) == 4:
                card = self.agents.get(parts[3])
                return (200, card) if card else (404, {"error": "no such agent"})
            return 200, {"agents": list(self.agents.values())}
        if parts[:3] == ["v1", "board", "repos"]:
            return 200, {"repos": []}
        return 404, {"error": "not found"}

    def route_sessions(self, method, rest, query, body, headers):
        if not rest and method == "POST":
            sid = f"sess-{self.next_id}"
            self.next_id += 1
            self.sessions[sid] = {"state": "idle", "backend": body["backend"],
                                  "created_at_ms": 1000, "turns": [], "injections": [],
                                  "request": body}
            self.events[sid] = []
            return 201, {"id": sid}
        sid = rest[0] if rest else ""
        rec = self.sessions.get(sid)
        if rec is None:
            return 404, {"error": {"code": "not_found", "message": "no such session"}}
        if len(rest) == 1 and method == "GET":
            return 200, {k: v for k, v in rec.items() if k != "request"}
        if len(rest) == 1 and method == "DELETE":
            rec["state"] = "terminated"
            return 200, {}
        if rest[1:] == ["turns"]:
            tid = f"turn-{len(rec['turns']) + 1}"
            rec["turns"].append({"id": tid, "state": "running"})
            rec["state"] = "running"
            rec["current_turn_id"] = tid
            rec["last_idempotency_key"] = headers.get("Idempotency-Key")
            return 202, {"turn_id": tid}
        if rest[1:] == ["events"]:
            after = int(query.get("after", 0))
            limit = int(query.get("limit", 128))
            evs = self.events[sid][after:after + limit]
            return 200, {"events": evs, "next_cursor": after + len(evs)}
        if rest[1:] == ["inject"]:
            rec["injections"].append({"kind": body["kind"], "state": "queued",
                                      "seq": len(rec["injections"]) + 1, "from": body["from"]})
            return 202, {"accepted": True, "session_id": sid, "seq": len(rec["injections"]),
                         "state": "queued", "duplicate": False}
        return 404, {"error": "not found"}

    # test helpers
    def seal(self, sid, text, state="completed"):
        rec = self.sessions[sid]
        tid = rec["turns"][-1]["id"]
        rec["turns"][-1].update(state=state, completed_at_ms=3500)
        rec["state"] = "idle"
        line = json.dumps({"type": "assistant",
                           "message": {"content": [{"type": "text", "text": text}]}})
        self.events[sid].append({"kind": "raw_jsonl", "turn_id": tid, "data": {"line": line}})
        self.events[sid].append({"kind": "raw_jsonl", "turn_id": tid,
                                 "data": {"line": json.dumps({"type": "result", "result": text})}})
