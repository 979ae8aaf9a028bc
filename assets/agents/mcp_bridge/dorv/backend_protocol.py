"""Typed records of the dorv daemon API and board, daemon discovery and the HTTP call."""

from __future__ import annotations

import json
import os
import re
import subprocess
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from typing import Any

API_VERSION = "v1"
HTTP_TIMEOUT = 20.0
SESSION_TERMINAL = {"failed", "terminated"}
TURN_ACTIVE = {"starting", "running"}


class ProtocolError(Exception):
    pass


def _obj(value: Any, subject: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ProtocolError(f"expected {subject} object")
    return value


def _text(d: dict[str, Any], key: str, required: bool = False) -> str | None:
    v = d.get(key)
    if v is None:
        if required:
            raise ProtocolError(f"expected nonempty {key}")
        return None
    if not isinstance(v, str):
        raise ProtocolError(f"expected {key} to be string")
    if required and not v:
        raise ProtocolError(f"expected nonempty {key}")
    return v


def _int(d: dict[str, Any], key: str) -> int | None:
    v = d.get(key)
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, int):
        raise ProtocolError(f"expected {key} to be integer")
    return v


def _list(d: dict[str, Any], key: str) -> list[Any]:
    v = d.get(key, [])
    if v is None:
        return []
    if not isinstance(v, list):
        raise ProtocolError(f"expected {key} array")
    return v


@dataclass
class DaemonEndpoint:
    base_url: str
    token: str = field(repr=False)
    version: str | None = None

    def __str__(self) -> str:
        return f"DaemonEndpoint({self.base_url})"

    @staticmethod
    def from_api_info(payload: Any) -> "DaemonEndpoint":
        if not isinstance(payload, dict):
            raise ProtocolError("expected an API discovery object")
        base = payload.get("base_url")
        if not isinstance(base, str) or not base:
            raise ProtocolError("API discovery requires a nonempty base_url")
        token = payload.get("token")
        if not isinstance(token, str) or not token:
            raise ProtocolError("API discovery requires a nonempty token")
        version = payload.get("version") if isinstance(payload.get("version"), str) else None
        return DaemonEndpoint(base, token, version)

    @staticmethod
    def from_daemon_json(payload: Any) -> "DaemonEndpoint":
        if not isinstance(payload, dict):
            raise ProtocolError("expected a daemon.json object")
        port = payload.get("dashboard_port")
        if isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535:
            raise ProtocolError("daemon.json requires a valid dashboard_port")
        token = payload.get("api_token")
        if not isinstance(token, str) or not token:
            raise ProtocolError("daemon.json requires a nonempty api_token")
        version = payload.get("version") if isinstance(payload.get("version"), str) else None
        return DaemonEndpoint(f"http://127.0.0.1:{port}", token, version)


@dataclass
class CreateSession:
    backend: str
    cwd: str
    safe: bool = False
    origin: str = "mcp"
    name: str | None = None
    model: str | None = None
    board_parent: str | None = None

    def to_wire(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "backend": self.backend, "cwd": self.cwd, "safe": self.safe, "origin": self.origin}
        for key in ("name", "model", "board_parent"):
            v = getattr(self, key)
            if v:
                out[key] = v
        return out


@dataclass
class TurnRecord:
    id: str
    state: str
    generation: int | None = None
    disposition: str | None = None
    completed_at_ms: int | None = None

    @staticmethod
    def parse(v: Any) -> "TurnRecord":
        d = _obj(v, "turn")
        return TurnRecord(_text(d, "id", True) or "", _text(d, "state", True) or "",
                          _int(d, "generation"), _text(d, "disposition"), _int(d, "completed_at_ms"))

    @property
    def done(self) -> bool:
        return self.state not in TURN_ACTIVE

    def summary(self) -> dict[str, Any]:
        out: dict[str, Any] = {"id": self.id, "state": self.state}
        for key in ("generation", "disposition", "completed_at_ms"):
            v = getattr(self, key)
            if v is not None:
                out[key] = v
        return out


@dataclass
class InjectionRecord:
    kind: str = "directive"
    state: str = "queued"
    seq: int | None = None
    sender: str | None = None
    superseded_by_seq: int | None = None

    @staticmethod
    def parse(v: Any) -> "InjectionRecord":
        d = _obj(v, "injection")
        return InjectionRecord(_text(d, "kind") or "directive", _text(d, "state") or "queued",
                               _int(d, "seq"), _text(d, "from"), _int(d, "superseded_by_seq"))

    @property
    def visible(self) -> bool:
        return self.kind == "directive" and (
            self.state in ("queued", "delivering", "superseded") or self.superseded_by_seq is not None)

    def summary(self) -> dict[str, Any]:
        return {"seq": self.seq, "from": self.sender, "state": self.state,
                "superseded_by_seq": self.superseded_by_seq}


@dataclass
class SessionRecord:
    state: str
    backend: str | None = None
    current_turn_id: str | None = None
    created_at_ms: int | None = None
    last_error: str | None = None
    turns: list[TurnRecord] = field(default_factory=list)
    injections: list[InjectionRecord] = field(default_factory=list)

    @staticmethod
    def parse(v: Any) -> "SessionRecord":
        d = _obj(v, "session")
        return SessionRecord(
            _text(d, "state", True) or "", _text(d, "backend"), _text(d, "current_turn_id"),
            _int(d, "created_at_ms"), _text(d, "last_error"),
            [TurnRecord.parse(t) for t in _list(d, "turns")],
            [InjectionRecord.parse(i) for i in _list(d, "injections")])

    def turn(self, turn_id: str | None = None) -> TurnRecord | None:
        if turn_id:
            for t in self.turns:
                if t.id == turn_id:
                    return t
            return None
        return self.turns[-1] if self.turns else None

    def done(self, turn_id: str | None = None) -> bool:
        t = self.turn(turn_id)
        if t is not None:
            return t.done
        return self.state in SESSION_TERMINAL

    def directives(self) -> list[dict[str, Any]]:
        return [i.summary() for i in self.injections if i.visible]


@dataclass
class BackendResult:
    response: str | None = None
    conversation_id: str | None = None
    error: str | None = None
    usage: Any = None
    has_conversation_id: bool = False
    has_usage: bool = False

    @staticmethod
    def parse(v: Any) -> "BackendResult":
        d = v if isinstance(v, dict) else {}
        resp = d.get("response")
        return BackendResult(resp if isinstance(resp, str) else None,
                             d.get("conversation_id"), d.get("error"), d.get("usage"),
                             "conversation_id" in d, "usage" in d)


@dataclass
class SessionEvent:
    kind: str
    turn_id: str | None
    data: Any
    raw: dict[str, Any]

    @staticmethod
    def parse(v: Any) -> "SessionEvent":
        d = _obj(v, "event")
        return SessionEvent(_text(d, "kind", True) or "", _text(d, "turn_id"), d.get("data"), d)


@dataclass
class EventPage:
    events: list[SessionEvent]
    next_cursor: int | None = None
    retention_gap: bool = False

    @staticmethod
    def parse(v: Any) -> "EventPage":
        d = _obj(v, "event page")
        nc = d.get("next_cursor")
        return EventPage([SessionEvent.parse(e) for e in _list(d, "events")],
                         nc if isinstance(nc, int) and not isinstance(nc, bool) else None,
                         bool(d.get("retention_gap", False)))


@dataclass
class InjectionReply:
    accepted: bool
    session_id: str
    seq: int
    state: str
    duplicate: bool
    turn_id: str | None = None
    error: str | None = None

    @staticmethod
    def parse(v: Any) -> "InjectionReply":
        d = _obj(v, "injection reply")
        if "accepted" not in d or "seq" not in d or "duplicate" not in d:
            raise ProtocolError("injection reply is missing accepted, seq, or duplicate")
        return InjectionReply(bool(d["accepted"]), str(d.get("session_id", "")), d["seq"],
                              str(d.get("state", "")), bool(d["duplicate"]), d.get("turn_id"),
                              d.get("error"))

    def to_wire(self) -> dict[str, Any]:
        out = {"accepted": self.accepted, "session_id": self.session_id, "seq": self.seq,
               "state": self.state, "duplicate": self.duplicate}
        if self.turn_id is not None:
            out["turn_id"] = self.turn_id
        if self.error is not None:
            out["error"] = self.error
        return out


def api_error(payload: Any) -> tuple[str, str]:
    if isinstance(payload, dict):
        err = payload.get("error", payload)
        if isinstance(err, dict):
            return str(err.get("code") or "error"), str(err.get("message") or err)
    return "error", str(payload)


@dataclass
class AgentCard:
    fields: dict[str, Any]

    KEYS = ("parent", "cwd", "worktree", "kind", "repo", "branch", "working_on", "state",
            "lease_remaining_ms", "idle_ms")

    @staticmethod
    def parse(v: Any) -> "AgentCard":
        d = v if isinstance(v, dict) else {}
        return AgentCard({k: d[k] for k in AgentCard.KEYS if k in d})

    def summary(self) -> dict[str, Any]:
        return {k: v for k, v in self.fields.items() if v not in (None, "")}


@dataclass
class BoardPage:
    messages: list[dict[str, Any]]
    next_cursor: int
    raw: dict[str, Any]

    @staticmethod
    def parse(v: Any, cursor: int) -> "BoardPage":
        d = _obj(v, "board page")
        msgs = [m for m in _list(d, "messages") if isinstance(m, dict)]
        nc = d.get("next_cursor")
        return BoardPage(msgs, nc if isinstance(nc, int) and not isinstance(nc, bool) else cursor, d)


# --- daemon discovery and calls -------------------------------------------------------------


def home_dir() -> str:
    return os.environ.get("USERPROFILE") or os.path.expanduser("~")


def state_dir() -> str:
    return os.environ.get("DORV_DAEMON_STATE_DIR") or os.path.join(home_dir(), ".dorv", "state")


def _api_info(program: str) -> DaemonEndpoint:
    try:
        proc = subprocess.run([program, "daemon", "api-info", "--json"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
    except OSError:
        raise ProtocolError(f"dorv binary '{program}' not found")
    except subprocess.TimeoutExpired:
        raise ProtocolError("dorv daemon api-info timed out")
    if proc.returncode != 0:
        raise ProtocolError(proc.stderr.strip() or f"exit code {proc.returncode}")
    try:
        return DaemonEndpoint.from_api_info(json.loads(proc.stdout))
    except (ValueError, ProtocolError) as e:
        raise ProtocolError(f"unexpected api-info payload: {e}")


def _health_checked(endpoint: DaemonEndpoint) -> DaemonEndpoint:
    status, body = http_call(endpoint, "GET", "/v1/health")
    if status != 200 or not isinstance(body, dict) or body.get("status") != "ok":
        raise ProtocolError(f"daemon at {endpoint.base_url} is not healthy")
    api = body.get("api_version")
    if api == API_VERSION:
        return endpoint
    if isinstance(api, str) and api:
        version = f" (version {endpoint.version})" if endpoint.version else ""
        raise ProtocolError(
            f"daemon at {endpoint.base_url}{version} serves API '{api}', incompatible with this "
            f"MCP bridge (requires '{API_VERSION}'); upgrade with `uv tool upgrade dorv`")
    raise ProtocolError(f"daemon at {endpoint.base_url} did not name its API version")


def _version_key(name: str) -> tuple[int, int, int]:
    m = re.match(r"^v(\d+)\.(\d+)\.(\d+)", name)
    return (int(m.group(1)), int(m.group(2)), int(m.group(3))) if m else (0, 0, 0)


def _installed_programs() -> list[str]:
    out: list[str] = []
    versions = os.path.join(state_dir(), "versions")
    try:
        names = sorted(os.listdir(versions), key=_version_key, reverse=True)
    except OSError:
        names = []
    for name in names:
        out.append(os.path.join(versions, name, "image", "dorv"))
    out.append(os.path.join(home_dir(), ".local", "bin", "dorv"))
    out.append(os.path.join(home_dir(), ".cargo", "bin", "dorv"))
    return [p for p in out if os.path.isfile(p)]


def discover() -> DaemonEndpoint:
    program = os.environ.get("DORV_BIN") or "dorv"
    try:
        return _api_info(program)
    except ProtocolError as first:
        error = str(first)
    low = error.lower()
    if ("newer than this dorv" in low or "cannot compare" in low
            or os.environ.get("DORV_DAEMON_STATE_DIR") or not os.environ.get("DORV_BIN")):
        try:
            with open(os.path.join(state_dir(), "daemon.json"), encoding="utf-8") as f:
                return _health_checked(DaemonEndpoint.from_daemon_json(json.load(f)))
        except ProtocolError as e:
            if "incompatible with this MCP bridge" in str(e):
                raise
        except (OSError, ValueError):
            pass
    if not os.environ.get("DORV_BIN"):
        tried = os.path.realpath(_which(program) or program)
        for candidate in _installed_programs():
            if os.path.realpath(candidate) == tried:
                continue
            try:
                return _api_info(candidate)
            except ProtocolError:
                continue
    raise ProtocolError(f"dorv daemon api-info failed: {error}")


def _which(program: str) -> str | None:
    import shutil
    return shutil.which(program)


def http_call(endpoint: DaemonEndpoint, method: str, path: str, body: Any = None,
              headers: dict[str, str] | None = None) -> tuple[int, Any]:
    data = None
    req_headers = {"Authorization": f"Bearer {endpoint.token}"}
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        req_headers["Content-Type"] = "application/json"
    req_headers.update(headers or {})
    req = urllib.request.Request(endpoint.base_url + path, data=data, method=method,
                                 headers=req_headers)
    try:
        with urllib.request.urlopen(req, timeout=HTTP_TIMEOUT) as resp:
            status, raw = resp.status, resp.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    text = raw.decode("utf-8", errors="replace")
    if not text.strip():
        return status, None
    try:
        return status, json.loads(text)
    except ValueError:
        return status, ({"error": text} if status >= 400 else text)
