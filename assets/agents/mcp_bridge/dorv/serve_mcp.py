"""The local model gateway (`dorv serve`) owned by one MCP connection."""

from __future__ import annotations

import asyncio
import base64
import os
import secrets
import signal
import urllib.parse
from dataclasses import dataclass, field
from typing import Any

BANNER = "dorv serve listening at "
STARTUP_TIMEOUT = 30.0
REMEDY = (
    "Check the port and upstream credentials: dorv auth login codex --acknowledge-experimental or "
    "OPENAI_API_KEY for Codex; ANTHROPIC_API_KEY for Claude; dorv auth login openrouter for "
    "OpenRouter"
)


def valid_endpoint(url: str) -> bool:
    try:
        u = urllib.parse.urlsplit(url)
        port = u.port
    except ValueError:
        return False
    return (u.scheme == "http" and u.hostname == "127.0.0.1" and port is not None
            and u.username is None and u.password is None and u.path in ("", "/")
            and not u.query and not u.fragment and "@" not in u.netloc)


@dataclass
class GatewayConnection:
    backend: str
    openrouter: bool
    port: int
    base_url: str = ""
    client_token: str = field(default="", repr=False)

    def selection(self) -> tuple[str, bool, int]:
        return (self.backend, self.openrouter, self.port)

    def to_wire(self) -> dict[str, Any]:
        return {
            "running": True,
            "base_url": self.base_url,
            "protocol": "anthropic_messages",
            "models_url": f"{self.base_url}/v1/models",
            "messages_url": f"{self.base_url}/v1/messages",
            "auth_header": "x-api-key",
            "client_token": self.client_token,
            "backend": self.backend,
            "openrouter": self.openrouter,
            "lifetime": "MCP server connection; stopped on disconnect",
        }


class GatewayManager:
    def __init__(self) -> None:
        self._lock = asyncio.Lock()
        self._proc: asyncio.subprocess.Process | None = None
        self._conn: GatewayConnection | None = None
        self._ready = False
        self._readers: list[asyncio.Task] = []

    def status(self) -> dict[str, Any]:
        if self._proc is None or self._conn is None:
            return {"running": False}
        if not self._ready:
            return {"running": False, "starting": True}
        return self._conn.to_wire()

    async def start(self, backend: str, openrouter: bool, port: int) -> dict[str, Any]:
        if backend not in ("claude", "codex"):
            return {"error": "backend must be claude or codex"}
        if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
            return {"error": "port must be between 0 and 65535"}
        async with self._lock:
            if self._proc is not None and self._ready and self._proc.returncode is None:
                assert self._conn is not None
                if self._conn.selection() == (backend, openrouter, port):
                    return self._conn.to_wire()
                return {"error": "stop the existing gateway before changing its configuration"}
            await self._stop_locked()
            token = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode("ascii").rstrip("=")
            words = [os.environ.get("DORV_BIN") or "dorv", "serve", f"--{backend}", "--port",
                     str(port)]
            if openrouter:
                words.append("--openrouter")
            env = dict(os.environ, DORV_SERVE_CLIENT_TOKEN=token)
            self._conn = GatewayConnection(backend, openrouter, port, client_token=token)
            try:
                self._proc = await asyncio.create_subprocess_exec(
                    *words, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
                    stderr=asyncio.subprocess.PIPE, env=env)
                assert self._proc.stderr is not None and self._proc.stdout is not None
                self._readers.append(asyncio.create_task(_drain(self._proc.stderr)))
                line = await asyncio.wait_for(self._proc.stdout.readline(), STARTUP_TIMEOUT)
                text = line.decode("utf-8", errors="replace").strip()
                if not text.startswith(BANNER):
                    raise RuntimeError("missing startup banner")
                url = text[len(BANNER):].strip()
                if not valid_endpoint(url):
                    raise RuntimeError("invalid gateway endpoint")
                self._conn.base_url = url.rstrip("/")
                self._readers.append(asyncio.create_task(_drain(self._proc.stdout)))
                self._ready = True
                return self._conn.to_wire()
            except asyncio.CancelledError:
                await asyncio.shield(self._stop_locked())
                raise
            except (OSError, RuntimeError, asyncio.TimeoutError):
                await self._stop_locked()
                return {"error": "gateway startup failed or timed out", "remedy": REMEDY}

    async def stop(self) -> dict[str, Any]:
        async with self._lock:
            await asyncio.shield(self._stop_locked())
        return {"running": False}

    async def _stop_locked(self) -> None:
        proc, self._proc = self._proc, None
        self._conn = None
        self._ready = False
        if proc is not None and proc.returncode is None:
            try:
                proc.send_signal(signal.SIGINT if os.name != "nt" else signal.SIGTERM)
                await asyncio.wait_for(proc.wait(), 10)
            except (ProcessLookupError, asyncio.TimeoutError):
                try:
                    proc.kill()
                    await asyncio.wait_for(proc.wait(), 5)
                except (ProcessLookupError, asyncio.TimeoutError):
                    pass
        for task in self._readers:
            task.cancel()
        self._readers = []


async def _drain(stream: asyncio.StreamReader) -> None:
    try:
        while await stream.read(8192):
            pass
    except (asyncio.CancelledError, OSError):
        pass
