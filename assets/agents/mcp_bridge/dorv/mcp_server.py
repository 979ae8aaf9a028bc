"""The `dorv` MCP server: delegate runs and durable sessions, read and post on the board, and
manage a local model gateway. Started by the agent as `python -m dorv.mcp_server` over stdio."""

from __future__ import annotations

import asyncio
import codecs
import hashlib
import json
import os
import re
import secrets
import shlex
import subprocess
import time
import urllib.parse
from typing import Any

from mcp.server.fastmcp import Context, FastMCP

from . import backend_protocol as bp
from . import mcp_validate as v
from .serve_mcp import GatewayManager

RESULT_CAP = 1_000_000
LOG_CAP = 2_000
EVENT_PAGE = 128
EVENT_CAP = 2_048
WAIT_TICK = 1.0
DEFAULT_WAIT = 540
FANOUT_LIMIT = 16
FIRST_READ_BROADCASTS = 8
BOARD_WAIT_CAP = 540
LONG_POLL_SLICE = 15.0
REARM_SUGGESTION = 120
MAIL_HINT_SIZE = 8

INSTRUCTIONS = (
    'To delegate work to a Codex (OpenAI), Claude, or Antigravity sub-agent, call session_start '
    'with backend="codex", backend="claude", or backend="antigravity" and a self-contained prompt '
    'and cwd, then session_wait or session_result for its result. Use run for short blocking jobs. '
    'Pass model to pick a specific model. Read the board with board_read — pass wait_seconds '
    'instead of polling, it blocks until a message arrives — for messages from dorv, Quorix or '
    'other agents, and answer with board_post. To steer a running session_start session without '
    'restarting it, call session_inject (kind="directive" replaces the earlier directive; '
    'kind="note" only informs). When you own more than one child session, prefer '
    'session_wait_any with the whole set of session_ids over one session_wait per child: it '
    'returns as soon as any child seals and reports the rest by id in the same bounded payload.'
)
TITLE = "dorv — agent harness runner and local model gateway"
DESCRIPTION = (
    "Run the dorv agent harness (Claude Code / Codex / Antigravity in YOLO mode) on a prompt — "
    "either as a blocking child process, or as a durable session you can probe, wait on, and "
    "collect. Discover and manage local Claude/Codex Anthropic Messages endpoints with "
    "serve_start, serve_status, and serve_stop."
)
STILL_RUNNING = (
    "STILL RUNNING - the turn has not sealed. Keep the session_id and call session_wait to block "
    "on it (an unwaited probe only re-sends this answer); do not relaunch the work."
)

server = FastMCP("dorv", instructions=INSTRUCTIONS)
gateway = GatewayManager()


# --- identity and board state -------------------------------------------------------------

_fallback_identity: str | None = None
_cursors: dict[str, int] = {}
_has_read: set[str] = set()
_fallback_lease: dict[str, Any] = {"claimed": False, "endpoint": None}


def process_identity() -> str:
    global _fallback_identity
    for name in ("DORV_BOARD_ID", "DORV_SESSION_ID"):
        value = (os.environ.get(name) or "").strip()
        if value:
            return value
    if _fallback_identity is None:
        _fallback_identity = f"mcp-{os.getpid()}-{secrets.token_hex(4)}"
    return _fallback_identity


def caller_identity(agent_id: str) -> str:
    return agent_id.strip() if agent_id and agent_id.strip() else process_identity()


def first_read_cap() -> int | None:
    raw = (os.environ.get("DORV_BOARD_FIRST_READ_BROADCASTS") or "").strip()
    if not raw:
        return FIRST_READ_BROADCASTS
    try:
        n = int(raw)
    except ValueError:
        return None
    return None if n < 0 else n


# --- helpers --------------------------------------------------------------------------------


def _err(e: Exception) -> str:
    return v.dump(e.payload()) if isinstance(e, v.ToolError) else v.dump({"error": str(e)})


async def _discover() -> bp.DaemonEndpoint:
    try:
        return await asyncio.to_thread(bp.discover)
    except bp.ProtocolError as e:
        raise v.daemon_unavailable(str(e))


async def _call(ep: bp.DaemonEndpoint, method: str, path: str, body: Any = None,
                headers: dict[str, str] | None = None) -> tuple[int, Any]:
    return await asyncio.to_thread(bp.http_call, ep, method, path, body, headers)


def _q(s: str) -> str:
    return urllib.parse.quote(s, safe="")


def _round(x: float) -> float:
    return round(x, 1)


async def _record(ep: bp.DaemonEndpoint, sid: str) -> bp.SessionRecord:
    status, body = await _call(ep, "GET", f"/v1/sessions/{_q(sid)}")
    if status != 200:
        raise RuntimeError(f"session lookup failed ({status}): {body}")
    try:
        return bp.SessionRecord.parse(body)
    except bp.ProtocolError:
        raise RuntimeError(f"session lookup failed ({status}): {body}")


def _fragments_of(ev: bp.SessionEvent) -> list[str]:
    if ev.kind == "backend_result":
        r = bp.BackendResult.parse(ev.data)
        return [r.response] if r.response else []
    if ev.kind != "raw_jsonl":
        return []
    line = ev.data.get("line") if isinstance(ev.data, dict) else None
    try:
        obj = json.loads(line) if isinstance(line, str) else None
    except ValueError:
        return []
    if not isinstance(obj, dict):
        return []
    kind = obj.get("type")
    if kind == "result":
        res = obj.get("result")
        if isinstance(res, str):
            return [res]
        if isinstance(res, dict):
            inner = res.get("result", res.get("text"))
            return [inner] if isinstance(inner, str) else []
        return []
    if kind == "item.completed":
        item = obj.get("item")
        if isinstance(item, dict) and item.get("type") == "agent_message":
            t = item.get("text")
            return [t] if isinstance(t, str) else []
        return []
    if kind == "assistant":
        msg = obj.get("message")
        content = msg.get("content") if isinstance(msg, dict) else None
        out = []
        for block in content if isinstance(content, list) else []:
            if isinstance(block, dict) and block.get("type") == "text" and isinstance(
                    block.get("text"), str):
                out.append(block["text"])
        return out
    return []


def _agy_delta(ev: bp.SessionEvent) -> str | None:
    if ev.kind != "raw_jsonl" or not isinstance(ev.data, dict):
        return None
    try:
        obj = json.loads(ev.data.get("line", ""))
    except (ValueError, TypeError):
        return None
    if not isinstance(obj, dict) or obj.get("type") != "step_update":
        return None
    step = obj.get("step") if isinstance(obj.get("step"), dict) else obj
    if step.get("step_type") != "agent_response":
        return None
    delta = step.get("text_delta")
    return delta if isinstance(delta, str) and delta else None


def assemble_text(events: list[bp.SessionEvent]) -> str:
    answered = {e.turn_id for e in events
                if e.kind == "backend_result" and bp.BackendResult.parse(e.data).response}
    fragments: list[str] = []
    pending: list[str] = []
    pending_turn: list[Any] = [None]

    def add(fragment: str) -> None:
        if not fragment.strip():
            return
        if fragments and fragments[-1].strip() == fragment.strip():
            return
        fragments.append(fragment)

    def flush() -> None:
        if pending:
            add("".join(pending))
            pending.clear()

    for ev in events:
        delta = _agy_delta(ev) if ev.turn_id not in answered else None
        if delta is not None:
            if pending and pending_turn[0] != ev.turn_id:
                flush()
            pending_turn[0] = ev.turn_id
            pending.append(delta)
            continue
        flush()
        for f in _fragments_of(ev):
            add(f)
    flush()
    return "\n".join(fragments).strip()


async def collect(ep: bp.DaemonEndpoint, sid: str, after: int,
                  turn_id: str | None) -> tuple[list[bp.SessionEvent], int, bool]:
    cursor = max(0, after)
    events: list[bp.SessionEvent] = []
    gap = False
    while len(events) < EVENT_CAP:
        status, body = await _call(
            ep, "GET", f"/v1/sessions/{_q(sid)}/events?after={cursor}&limit={EVENT_PAGE}")
        if status != 200:
            raise RuntimeError(f"event fetch failed ({status}): {body}")
        try:
            page = bp.EventPage.parse(body)
        except bp.ProtocolError as e:
            raise RuntimeError(f"invalid event page: {e}")
        gap = gap or page.retention_gap
        events.extend(page.events)
        cursor = page.next_cursor if page.next_cursor is not None else cursor + len(page.events)
        if not page.events or len(page.events) < EVENT_PAGE:
            break
    events = events[:EVENT_CAP]
    if turn_id:
        events = [e for e in events if e.turn_id == turn_id]
    return events, cursor, gap


def _elapsed(rec: bp.SessionRecord, turn: bp.TurnRecord | None) -> float:
    if not rec.created_at_ms:
        return 0.0
    end = turn.completed_at_ms if turn and turn.completed_at_ms else int(time.time() * 1000)
    return _round(max(0, end - rec.created_at_ms) / 1000)


async def result_payload(ep: bp.DaemonEndpoint, sid: str, turn_id: str, after: int,
                         include_events: bool, waited: float | None = None) -> dict[str, Any]:
    rec = await _record(ep, sid)
    turn = rec.turn(turn_id or None)
    tid = turn_id or (turn.id if turn else "") or ""
    done = rec.done(turn_id or None)
    events, cursor, gap = await collect(ep, sid, after, tid or None)
    out: dict[str, Any] = {
        "session_id": sid, "turn_id": tid, "state": rec.state, "done": done,
        "elapsed_s": _elapsed(rec, turn), "turn": turn.summary() if turn else None,
        "text": assemble_text(events), "next_cursor": cursor, "retention_gap": gap,
        "last_error": rec.last_error, "directives": rec.directives(),
    }
    if rec.backend == "antigravity":
        last = None
        for e in events:
            if e.kind == "backend_result":
                last = bp.BackendResult.parse(e.data)
        if last is not None:
            if last.has_conversation_id:
                out["conversation_id"] = last.conversation_id
            if last.has_usage:
                out["usage"] = last.usage
        if turn is not None and turn.state == "failed":
            out["last_error"] = (last.error if last and last.error else None) or rec.last_error \
                or turn.disposition
    if include_events:
        out["events"] = [e.raw for e in events]
    if waited is not None:
        out["waited_s"] = _round(waited)
    if not done:
        if waited is None:
            out["note"] = STILL_RUNNING
        else:
            out["next_wait_seconds"] = DEFAULT_WAIT
            out["note"] = (
                f"STILL RUNNING after a {_round(waited)} s wait - the budget ran out, not the work. "
                "Re-arm with session_wait(wait_seconds=540) and repeat until done: true; keep the "
                "session_id, do not relaunch, and do not poll session_status/session_result "
                "between waits.")
    return out


async def wait_turn(ep: bp.DaemonEndpoint, sid: str, turn_id: str | None,
                    wait_seconds: int) -> float:
    start = time.monotonic()
    budget = max(0, wait_seconds)
    while True:
        rec = await _record(ep, sid)
        if rec.done(turn_id) or time.monotonic() - start >= budget:
            return time.monotonic() - start
        await asyncio.sleep(WAIT_TICK)


async def start_turn(tool: str, prompt: str, backend: str, cwd: str, model: str, safe: bool,
                     name: str, resume_session_id: str) -> tuple[bp.DaemonEndpoint, str, str]:
    v.check_prompt(tool, prompt)
    v.check_backend(tool, backend)
    v.check_goal(prompt)
    v.check_model(model)
    resolved = v.check_cwd(cwd)
    if resume_session_id:
        v.check_session_id(tool, resume_session_id)
    ep = await _discover()
    if not os.path.isdir(resolved):
        raise RuntimeError(f"cwd '{resolved}' is not a directory")
    sid = resume_session_id.strip() if resume_session_id else ""
    if not sid:
        req = bp.CreateSession(backend, resolved, safe, "mcp", name or None, model or None,
                               process_identity())
        status, body = await _call(ep, "POST", "/v1/sessions", req.to_wire())
        if status != 201 or not isinstance(body, dict) or not body.get("id"):
            raise RuntimeError(f"create session failed ({status}): {body}")
        sid = body["id"]
    status, body = await _call(ep, "POST", f"/v1/sessions/{_q(sid)}/turns",
                               {"message": prompt, "interrupt_running": False},
                               {"Idempotency-Key": secrets.token_hex(16)})
    if status not in (200, 202) or not isinstance(body, dict) or not body.get("turn_id"):
        raise RuntimeError(f"submit turn failed ({status}): {body}")
    return ep, sid, body["turn_id"]


async def mail_hint() -> dict[str, Any] | None:
    ident = process_identity()
    cursor = _cursors.get(ident, 0)
    try:
        ep = await asyncio.to_thread(bp.discover)
        q = urllib.parse.urlencode({"to": ident, "direct_only": "true", "dedup_direct": "true",
                                    "peek": "true", "limit": MAIL_HINT_SIZE, "after": cursor})
        status, body = await _call(ep, "GET", f"/v1/board/messages?{q}")
    except Exception:
        return None
    if status != 200 or not isinstance(body, dict) or not isinstance(body.get("messages"), list):
        return None
    msgs = [m for m in body["messages"] if isinstance(m, dict) and m.get("to") == ident]
    if not msgs:
        return None
    senders: list[str] = []
    for m in msgs:
        s = m.get("from") or "unknown"
        if s not in senders:
            senders.append(s)
    cursors = [m["cursor"] for m in msgs
               if isinstance(m.get("cursor"), int) and not isinstance(m.get("cursor"), bool)]
    return {"count": len(msgs), "senders": senders,
            "latest_cursor": max(cursors) if cursors else cursor,
            "note": f"{len(msgs)} unread direct board message(s) waiting for `{ident}`; call "
                    "`board_read` to read them."}


# --- run tools ------------------------------------------------------------------------------


def _backend_flag(backend: str) -> list[str]:
    return {"codex": ["--codex"], "claude": ["--claude"], "antigravity": ["--antigravity"]}[backend]


@server.tool(description=(
    "Run dorv on a prompt as a blocking child process and return its output. Only for short jobs: "
    "anything that may outlast a tool-call deadline belongs in session_start + session_wait."))
async def run(prompt: str, backend: str = "claude", cwd: str = "", model: str = "",
              timeout: int = 1800, extra_flags: str = "", ctx: Context | None = None) -> str:
    try:
        v.check_prompt("run", prompt)
        v.check_backend("run", backend)
        v.check_goal(prompt)
        v.check_model(model)
        flags = v.split_extra_flags(extra_flags)
        resolved = v.check_cwd(cwd)
        v.check_seconds("run", "timeout", timeout, 1)
        program = v.check_program()
    except v.ToolError as e:
        return _err(e)
    words = [program, "-p", prompt, *_backend_flag(backend)]
    if model:
        words += ["--model", model]
    words += flags
    logs = {"sent": 0, "ok": True}

    async def log(line: str) -> None:
        if not logs["ok"] or logs["sent"] >= LOG_CAP or ctx is None:
            return
        try:
            await ctx.info(line)
            logs["sent"] += 1
        except Exception:
            logs["ok"] = False

    await log(f"running: {shlex.join(words)}")
    try:
        proc = await asyncio.create_subprocess_exec(
            *words, cwd=resolved, stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    except FileNotFoundError:
        return f"error: could not start '{program}'"
    except OSError as e:
        return f"error: failed to launch dorv: {e}"
    held: list[str] = []
    size = [0]

    async def pump(stream: asyncio.StreamReader, tag: str) -> None:
        dec = codecs.getincrementaldecoder("utf-8")(errors="replace")
        partial = ""
        while True:
            chunk = await stream.read(8192)
            text = dec.decode(chunk, final=not chunk)
            if size[0] < RESULT_CAP and text:
                held.append(text)
                size[0] += len(text)
            partial += text
            *lines, partial = partial.split("\n")
            for line in lines:
                if line.strip():
                    await log(f"[{tag}] {line}")
            if not chunk:
                if partial.strip():
                    await log(f"[{tag}] {partial}")
                return

    assert proc.stdout is not None and proc.stderr is not None
    readers = asyncio.gather(pump(proc.stdout, "stdout"), pump(proc.stderr, "stderr"))
    try:
        await asyncio.wait_for(asyncio.shield(readers), timeout)
        code = await proc.wait()
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        readers.cancel()
        return f"error: dorv run exceeded {timeout}s timeout; process terminated"
    text = "".join(held)[:RESULT_CAP]
    return f"{text}\n\n[dorv exited with code {code}]"


@server.tool(description="Show the launch plan dorv would run for a prompt, without running it.")
async def dry_run(prompt: str, backend: str = "claude", model: str = "",
                  extra_flags: str = "") -> str:
    try:
        v.check_prompt("dry_run", prompt)
        v.check_backend("dry_run", backend)
        v.check_model(model)
        flags = v.split_extra_flags(extra_flags)
        program = v.check_program()
    except v.ToolError as e:
        return _err(e)
    words = [program, "--dry-run", "-p", prompt]
    if backend in ("codex", "antigravity"):
        words.append(f"--{backend}")
    if model:
        words += ["--model", model]
    words += flags
    proc = await asyncio.to_thread(subprocess.run, words, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True)
    out = proc.stdout
    first, last = out.find("{"), out.rfind("}")
    if first >= 0 and last > first:
        try:
            return json.dumps(json.loads(out[first:last + 1]), indent=2, ensure_ascii=False)
        except ValueError:
            pass
    return out + ("\n" + proc.stderr if out and proc.stderr else "")


@server.tool(description="Run one durable session turn and block until it seals (or timeout).")
async def run_json(prompt: str, backend: str = "claude", cwd: str = "", model: str = "",
                   safe: bool = False, timeout: int = 1800, resume_session_id: str = "") -> str:
    try:
        v.check_seconds("run_json", "timeout", timeout, 1)
        ep, sid, tid = await start_turn("run_json", prompt, backend, cwd, model, safe, "",
                                        resume_session_id)
        await wait_turn(ep, sid, tid, timeout)
        rec = await _record(ep, sid)
        if not rec.done(tid):
            return (f"error: turn did not finish within {timeout}s (last state '{rec.state}'); "
                    f"session_id={sid}, turn_id={tid}. The daemon still owns the run - probe it "
                    "with session_result instead of relaunching.")
        full = await result_payload(ep, sid, tid, 0, True)
        out = {k: full[k] for k in ("session_id", "turn_id", "state", "text", "events")}
        for k in ("conversation_id", "usage"):
            if k in full:
                out[k] = full[k]
        return json.dumps(out, indent=2, ensure_ascii=False)
    except Exception as e:
        return _err(e)


@server.tool(description=(
    "Start a durable session turn owned by the daemon; keep its session_id. Prefer this with "
    "session_wait over run for anything that may outlast a tool-call deadline."))
async def session_start(prompt: str, backend: str = "claude", cwd: str = "", model: str = "",
                        safe: bool = False, name: str = "", resume_session_id: str = "",
                        wait_seconds: int = 0) -> str:
    try:
        v.check_seconds("session_start", "wait_seconds", wait_seconds, 0)
        ep, sid, tid = await start_turn("session_start", prompt, backend, cwd, model, safe, name,
                                        resume_session_id)
    except Exception as e:
        return _err(e)
    if wait_seconds == 0:
        return v.dump({
            "session_id": sid, "turn_id": tid, "state": "submitted", "done": False,
            "waited_s": 0.0,
            "note": "Turn submitted; the daemon owns it. Probe with session_status/session_result, "
                    "or wait with session_wait. The agent reads the bulletin board at its "
                    "session_id: board_post(to=session_id, ...) steers it."})
    try:
        waited = await wait_turn(ep, sid, tid, wait_seconds)
        return v.dump(await result_payload(ep, sid, tid, 0, False, waited))
    except Exception as e:
        return v.dump({"error": str(e), "session_id": sid})


@server.tool(description="Probe a session once. Never poll it in a loop between waits.")
async def session_status(session_id: str) -> str:
    try:
        sid = v.check_session_id("session_status", session_id)
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    try:
        rec = await _record(ep, sid)
        turn = rec.turn()
        return v.dump({"session_id": sid, "state": rec.state,
                       "current_turn_id": rec.current_turn_id, "done": rec.done(),
                       "elapsed_s": _elapsed(rec, turn), "turn": turn.summary() if turn else None,
                       "last_error": rec.last_error, "directives": rec.directives()})
    except Exception as e:
        return v.dump({"error": str(e), "session_id": sid})


@server.tool(description="Collect a session's result so far without waiting.")
async def session_result(session_id: str, turn_id: str = "", after: int = 0,
                         include_events: bool = False) -> str:
    try:
        sid = v.check_session_id("session_result", session_id)
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    try:
        return v.dump(await result_payload(ep, sid, turn_id, after, include_events))
    except Exception as e:
        return v.dump({"error": str(e), "session_id": sid})


@server.tool(description=(
    "Block until a session's turn seals or the budget runs out (a partial result, never an "
    "error). Re-arm the wait instead of relaunching work."))
async def session_wait(session_id: str, wait_seconds: int = DEFAULT_WAIT, turn_id: str = "",
                       after: int = 0, include_events: bool = False) -> str:
    try:
        sid = v.check_session_id("session_wait", session_id)
        v.check_seconds("session_wait", "wait_seconds", wait_seconds, 0)
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    try:
        waited = await wait_turn(ep, sid, turn_id or None, wait_seconds)
        out = await result_payload(ep, sid, turn_id, after, include_events, waited)
    except Exception as e:
        return v.dump({"error": str(e), "session_id": sid})
    hint = await mail_hint()
    if hint:
        out["board_unread"] = hint
    return v.dump(out)


@server.tool(description=(
    "Wait on several child sessions at once; returns as soon as any seals and reports the rest "
    "by id."))
async def session_wait_any(session_ids: list[str], wait_seconds: int = DEFAULT_WAIT,
                           include_events: bool = False) -> str:
    ids = [s for s in (session_ids or []) if s and s.strip()]
    try:
        if not ids:
            raise v.ToolError(
                "missing_argument", "session_ids is required",
                'Pass the ids session_start returned, e.g. session_wait_any(session_ids='
                '["sess-...", "sess-..."]).')
        if len(ids) > FANOUT_LIMIT:
            raise v.ToolError(
                "invalid_argument", f"session_ids accepts at most {FANOUT_LIMIT} ids (got {len(ids)})",
                "Wait on the live children only and re-arm with the rest once a batch returns.")
        ids = [v.check_session_id("session_wait_any", s) for s in ids]
        v.check_seconds("session_wait_any", "wait_seconds", wait_seconds, 0)
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    unique: list[str] = []
    for s in ids:
        if s not in unique:
            unique.append(s)
    start = time.monotonic()

    async def read(s: str) -> tuple[str, Any]:
        try:
            return s, await _record(ep, s)
        except Exception as e:
            return s, e

    while True:
        rows = await asyncio.gather(*(read(s) for s in unique))
        done_ids = [s for s, r in rows if isinstance(r, bp.SessionRecord) and r.done()]
        readable = [s for s, r in rows if isinstance(r, bp.SessionRecord)]
        waited = time.monotonic() - start
        if done_ids or not readable or waited >= max(0, wait_seconds):
            break
        await asyncio.sleep(WAIT_TICK)
    unreadable = [{"session_id": s, "error": str(r)} for s, r in rows
                  if not isinstance(r, bp.SessionRecord)]
    running = [{"session_id": s, "state": r.state, "current_turn_id": r.current_turn_id,
                "elapsed_s": _elapsed(r, r.turn())} for s, r in rows
               if isinstance(r, bp.SessionRecord) and not r.done()]
    sealed: list[dict[str, Any]] = []
    first = ""
    for s in done_ids:
        if not first:
            try:
                full = await result_payload(ep, s, "", 0, False)
                row = {k: full[k] for k in ("session_id", "turn_id", "state", "elapsed_s", "text",
                                            "next_cursor", "retention_gap", "last_error")}
                row["expanded"] = True
                sealed.append(row)
                first = s
                continue
            except Exception as e:
                unreadable.append({"session_id": s, "error": str(e)})
                continue
        sealed.append({"session_id": s, "expanded": False,
                       "note": "collect with session_result(session_id=...)"})
    out: dict[str, Any] = {"session_id": first, "done": bool(first), "waited_s": _round(waited),
                           "sealed": sealed, "still_running": running, "unreadable": unreadable}
    if not first and running:
        out["next_wait_seconds"] = DEFAULT_WAIT
        out["note"] = ("NO CHILD FINISHED inside the budget. Re-arm with "
                       "session_wait_any(wait_seconds=540) and the same ids; do not fall back to "
                       "session_status polling and do not relaunch the work.")
    elif not first:
        out["note"] = ("NO CHILD COULD BE READ - these session ids are gone (killed, or the "
                       "daemon restarted). Drop them from the fan-out; do not relaunch the work "
                       "from here.")
    elif running:
        out["note"] = (f"{len(running)} child(ren) still running. Call session_wait_any again "
                       "with the ids you have not collected yet (drop this one).")
    hint = await mail_hint()
    if hint:
        out["board_unread"] = hint
    return v.dump(out)


@server.tool(description="Terminate a session.")
async def session_kill(session_id: str) -> str:
    try:
        sid = v.check_session_id("session_kill", session_id)
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    status, body = await _call(ep, "DELETE", f"/v1/sessions/{_q(sid)}")
    if status == 200:
        return v.dump({"session_id": sid, "status": "terminated"})
    return v.dump({"error": f"kill failed ({status}): {body}", "session_id": sid})


@server.tool(description=(
    'Steer a running session: kind="directive" replaces your earlier pending directive; '
    'kind="note" only informs.'))
async def session_inject(session_id: str, message: str, interrupt: bool = False,
                         client_msg_id: str = "", ticket: str = "", kind: str = "directive") -> str:
    try:
        sid = v.check_session_id("session_inject", session_id)
    except v.ToolError as e:
        return _err(e)
    if kind not in ("directive", "note"):
        return v.dump({"accepted": False, "session_id": sid,
                       "error": f"kind must be 'directive' or 'note', not '{kind}'"})
    if not message or not message.strip():
        return v.dump({"accepted": False, "session_id": sid, "error": "message must not be empty"})
    try:
        ep = await asyncio.to_thread(bp.discover)
    except bp.ProtocolError as e:
        return v.dump({"accepted": False, "session_id": sid,
                       "error": f"could not discover dorv daemon API: {e}"})
    msg_id = client_msg_id or "mcp-" + hashlib.sha256(
        f"{sid}\n{message}".encode("utf-8")).hexdigest()[:16]
    body: dict[str, Any] = {"message": message, "client_msg_id": msg_id, "interrupt": interrupt,
                            "from": process_identity(), "kind": kind}
    if ticket:
        body["ticket"] = ticket
    status, reply = await _call(ep, "POST", f"/v1/sessions/{_q(sid)}/inject", body)
    if status == 202:
        try:
            return v.dump(bp.InjectionReply.parse(reply).to_wire())
        except bp.ProtocolError as e:
            return v.dump({"accepted": False, "session_id": sid, "error": str(e)})
    code, text = bp.api_error(reply)
    return v.dump({"accepted": False, "session_id": sid, "code": code,
                   "error": f"inject failed ({status}): {text}"})


# --- board tools ----------------------------------------------------------------------------


def git_facts(directory: str) -> dict[str, str]:
    facts: dict[str, str] = {}
    d = os.path.abspath(directory)
    while True:
        dot = os.path.join(d, ".git")
        if os.path.exists(dot):
            break
        parent = os.path.dirname(d)
        if parent == d:
            return facts
        d = parent
    try:
        if os.path.isdir(dot):
            gitdir = dot
        else:
            with open(dot, encoding="utf-8") as f:
                text = f.read().strip()
            if not text.startswith("gitdir:") or not text[7:].strip():
                return facts
            gitdir = os.path.normpath(os.path.join(d, text[7:].strip()))
        facts["worktree"] = d
        with open(os.path.join(gitdir, "HEAD"), encoding="utf-8") as f:
            head = f.read().strip()
        if head.startswith("ref: refs/heads/"):
            facts["branch"] = head[len("ref: refs/heads/"):]
        common = gitdir
        try:
            with open(os.path.join(gitdir, "commondir"), encoding="utf-8") as f:
                common = os.path.normpath(os.path.join(gitdir, f.read().strip()))
        except OSError:
            pass
        with open(os.path.join(common, "config"), encoding="utf-8") as f:
            config = f.read()
        section = re.search(r'\[remote "origin"\]([^\[]*)', config)
        url = re.search(r"^\s*url\s*=\s*(\S+)", section.group(1), re.M) if section else None
        if url and "github.com" in url.group(1):
            slug = url.group(1).split("github.com", 1)[1].lstrip(":/").rstrip("/")
            if slug.endswith(".git"):
                slug = slug[:-4]
            parts = slug.split("/")
            if len(parts) == 2 and all(parts):
                facts["repo"] = slug
    except OSError:
        pass
    return facts


def _query(**params: Any) -> str:
    pairs = []
    for key in ("parent", "repo", "cwd", "active_only"):
        value = params.get(key)
        if not value:
            continue
        if key == "cwd":
            value = v.resolve_cwd(value)
        if key == "active_only":
            value = "true"
        pairs.append((key, value))
    return "?" + urllib.parse.urlencode(pairs) if pairs else ""


@server.tool(description="Your own board id and card.")
async def board_whoami(agent_id: str = "") -> str:
    ident = caller_identity(agent_id)
    card: dict[str, Any] = {}
    try:
        ep = await asyncio.to_thread(bp.discover)
        status, body = await _call(ep, "GET", f"/v1/board/agents/{_q(ident)}")
        if status == 200:
            card = bp.AgentCard.parse(body).summary()
    except Exception:
        pass
    return v.dump({"id": ident, **card})


@server.tool(description=(
    "Claim (or release with working_on=\"\") your worktree on the board. The daemon's default "
    "lease is 300 s, clamped to 1 to 900 s."))
async def board_status(working_on: str, agent_id: str = "", cwd: str = "",
                       lease_seconds: int = 0) -> str:
    try:
        v.check_seconds("board_status", "lease_seconds", lease_seconds, 0)
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    ident = caller_identity(agent_id)
    reported = v.resolve_cwd(cwd) if cwd else None
    parent = None
    if ident != process_identity():
        status, body = await _call(ep, "GET", f"/v1/board/agents/{_q(ident)}")
        card = bp.AgentCard.parse(body).fields if status == 200 else {}
        if not card.get("parent"):
            parent = process_identity()
        if reported is None and not card.get("cwd"):
            reported = os.getcwd()
        probe = reported or card.get("cwd") or os.getcwd()
    else:
        reported = reported or os.getcwd()
        parent = os.environ.get("DORV_BOARD_PARENT") or None
        probe = reported
    facts = git_facts(probe)
    update: dict[str, Any] = {"id": ident, "working_on": working_on}
    for key, value in (("parent", parent), ("cwd", reported), ("worktree", facts.get("worktree")),
                       ("repo", facts.get("repo")), ("branch", facts.get("branch"))):
        if value:
            update[key] = value
    if lease_seconds > 0:
        update["lease_ttl_ms"] = lease_seconds * 1000
    status, body = await _call(ep, "POST", "/v1/board/agents", update)
    if status != 200:
        return v.dump({"error": f"status update failed ({status}): {body}"})
    if ident == _fallback_identity:
        _fallback_lease["claimed"] = bool(working_on.strip())
        _fallback_lease["endpoint"] = ep if working_on.strip() else None
    out = dict(body) if isinstance(body, dict) else {"reply": body}
    conflicts = [c.get("id") for c in out.get("conflicts") or [] if isinstance(c, dict)
                 and c.get("id")]
    if conflicts:
        out["warning"] = (f"active agent(s) already occupy this worktree: {', '.join(conflicts)}. "
                          "Coordinate via board_post or work in a separate worktree before editing.")
    return v.dump(out)


@server.tool(description="List agents on the board (compact).")
async def board_agents(parent: str = "", repo: str = "", cwd: str = "",
                       active_only: bool = False) -> str:
    try:
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    status, body = await _call(ep, "GET", "/v1/board/agents" + _query(
        parent=parent, repo=repo, cwd=cwd, active_only=active_only))
    if status != 200 or not isinstance(body, dict):
        return v.dump({"error": f"list failed ({status}): {body}"}, compact=True)
    return v.dump(body, compact=True)


@server.tool(description="Repositories and worktrees in use on the board (compact).")
async def board_repos(repo: str = "", cwd: str = "", active_only: bool = False) -> str:
    try:
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    status, body = await _call(ep, "GET", "/v1/board/repos" + _query(
        repo=repo, cwd=cwd, active_only=active_only))
    if status != 200 or not isinstance(body, dict):
        return v.dump({"error": f"repos list failed ({status}): {body}"}, compact=True)
    return v.dump(body, compact=True)


@server.tool(description='Post a message to an agent id or "all".')
async def board_post(to: str, body: str, agent_id: str = "") -> str:
    try:
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    status, reply = await _call(ep, "POST", "/v1/board/messages",
                                {"to": to, "from": caller_identity(agent_id), "body": body})
    if status != 201:
        return v.dump({"error": f"post failed ({status}): {reply}"})
    return v.dump(reply if isinstance(reply, dict) else {"reply": reply})


@server.tool(description=(
    "Read new board messages. Pass wait_seconds instead of polling: one call blocks until a "
    "message lands."))
async def board_read(after: int = -1, wait_seconds: int = 0, agent_id: str = "") -> str:
    try:
        v.check_seconds("board_read", "wait_seconds", wait_seconds, 0)
        ep = await _discover()
    except v.ToolError as e:
        return _err(e)
    ident = caller_identity(agent_id)
    cursor = _cursors.get(ident, 0) if after < 0 else after
    first_read = ident not in _has_read and after < 0
    budget = min(wait_seconds, BOARD_WAIT_CAP)
    capped = wait_seconds > BOARD_WAIT_CAP
    start = time.monotonic()
    page = None
    requests = 0
    while True:
        remaining = budget - (time.monotonic() - start)
        wait_ms = int(min(remaining, LONG_POLL_SLICE) * 1000) if remaining * 1000 >= 1 else 0
        if requests > 0 and wait_ms < 1:
            page = bp.BoardPage([], cursor, {})
            break
        params: list[tuple[str, Any]] = [("to", ident)]
        if after < 0:
            params.append(("dedup_direct", "true"))
        if wait_ms >= 1:
            params.append(("wait_ms", max(1, wait_ms)))
        params.append(("after", cursor))
        sent = time.monotonic()
        status, body = await _call(ep, "GET", "/v1/board/messages?" + urllib.parse.urlencode(params))
        requests += 1
        if status != 200:
            return v.dump({"error": f"read failed ({status}): {body}"}, compact=True)
        try:
            page = bp.BoardPage.parse(body, cursor)
        except bp.ProtocolError as e:
            return v.dump({"error": f"invalid board page: {e}"}, compact=True)
        if page.messages or budget <= 0 or time.monotonic() - start >= budget:
            break
        took = time.monotonic() - sent
        if wait_ms >= 1 and took < min(0.25, wait_ms / 2000):
            await asyncio.sleep(min(1.0, max(0.0, budget - (time.monotonic() - start))))
        cursor = page.next_cursor
    out: dict[str, Any] = dict(page.raw)
    messages = list(page.messages)
    if first_read:
        cap = first_read_cap()
        broadcasts = [i for i, m in enumerate(messages) if m.get("to") == "all"]
        if cap is not None and len(broadcasts) > cap:
            drop = set(broadcasts[:len(broadcasts) - cap])
            messages = [m for i, m in enumerate(messages) if i not in drop]
            out["skipped_broadcasts"] = len(drop)
            out["note"] = (f"{len(drop)} older broadcast message(s) withheld from this first read; "
                           "they are still on the board. Call board_read(after=0) to replay the "
                           "whole backlog.")
    out["messages"] = messages
    out["next_cursor"] = page.next_cursor
    _cursors[ident] = page.next_cursor
    _has_read.add(ident)
    waited = time.monotonic() - start
    if not messages:
        out["waited_s"] = _round(waited)
        out["next_wait_seconds"] = budget if budget > 0 else REARM_SUGGESTION
        tail = (f"Call board_read with wait_seconds instead of polling again: "
                f"wait_seconds={budget} blocks until a message arrives." if budget > 0 else
                "If you are polling, call board_read(wait_seconds=120) so one call covers the wait.")
        out["note"] = f"nothing on the board; waited {waited:.0f}s. " + tail
        if capped:
            out["wait_seconds_capped_to"] = budget
    elif waited >= 1:
        out["waited_s"] = _round(waited)
    return v.dump(out, compact=True)


# --- gateway tools --------------------------------------------------------------------------


@server.tool(description=(
    "Start a local Anthropic Messages gateway (dorv serve) for claude or codex, owned by this MCP "
    "connection."))
async def serve_start(backend: str = "codex", openrouter: bool = False, port: int = 0) -> str:
    return v.dump(await gateway.start(backend, openrouter, port))


@server.tool(description="Describe the gateway this connection started, if any.")
async def serve_status() -> str:
    return v.dump(gateway.status())


@server.tool(description="Stop the gateway this connection started. Safe to repeat.")
async def serve_stop() -> str:
    return v.dump(await gateway.stop())


async def shutdown() -> None:
    if _fallback_lease["claimed"] and _fallback_lease["endpoint"] is not None:
        try:
            await asyncio.wait_for(_call(_fallback_lease["endpoint"], "POST", "/v1/board/agents",
                                         {"id": _fallback_identity, "release": True}), 2.0)
        except Exception:
            pass
    await gateway.stop()


def main() -> None:
    try:
        server.run()
    finally:
        try:
            asyncio.run(shutdown())
        except Exception:
            pass


if __name__ == "__main__":
    main()
