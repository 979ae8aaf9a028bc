#!/usr/bin/env python3
"""An independent loopback stand-in for the whole remote service on one port: session creation
(POST /api/remote/sessions), the status query (GET /api/remote/status) and the WebSocket at
/ws/client, whose framing and handshake come from the websockets package (sans-I/O) and whose
end-to-end channel is derived here with the cryptography package. Prints its port, then serves
until killed.

argv[1] is the scenario (see SCENARIOS), argv[2] the JSON-lines log of what the client sent,
argv[3] "e2e" to offer end-to-end encryption, "plain" otherwise."""
import asyncio
import base64
import hashlib
import json
import os
import struct
import sys
from urllib.parse import parse_qs, urlparse

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from websockets.frames import Opcode
from websockets.http11 import Request
from websockets.server import ServerConnection
from websockets.streams import StreamReader

from e2e_wire import LABELS, SUITE, item, nonce

SCENARIO, LOG = sys.argv[1], sys.argv[2]
E2E = len(sys.argv) > 3 and sys.argv[3] == "e2e"
TOKEN = "hc_" + "b" * 30
STATE = {"status": "active", "connections": 0, "refuse": False}


def log(**kv):
    with open(LOG, "a") as f:
        f.write(json.dumps(kv) + "\n")


class Dropped(Exception):
    pass


class Peer:
    """One WebSocket connection, with the end-to-end channel when it was negotiated."""

    def __init__(self, reader, writer, conn, number):
        self.reader, self.writer, self.conn, self.number = reader, writer, conn, number
        self.frames = []
        self.seal = self.open = None
        self.sc = self.rc = 0

    async def flush(self):
        for data in self.conn.data_to_send():
            if data:
                self.writer.write(data)
        await self.writer.drain()

    async def frame(self):
        while not self.frames:
            data = await self.reader.read(65536)
            if not data:
                raise Dropped()
            self.conn.receive_data(data)
            self.frames.extend(self.conn.events_received())
            await self.flush()
        return self.frames.pop(0)

    async def send_raw_text(self, text):
        self.conn.send_text(text.encode())
        await self.flush()

    async def send_kind(self, kind, payload):
        if self.seal:
            ct = self.seal.encrypt(nonce(self.sc), bytes([kind]) + payload, b"\xe2")
            self.sc += 1
            self.conn.send_binary(b"\xe2" + ct)
        elif kind == 0:
            self.conn.send_text(payload)
        else:
            self.conn.send_binary(payload)
        await self.flush()

    async def send(self, event):
        await self.send_kind(0, json.dumps(event).encode())

    async def binary(self, payload):
        await self.send_kind(1, payload)

    async def tampered(self, event):
        ct = self.seal.encrypt(nonce(self.sc), b"\0" + json.dumps(event).encode(), b"\xe2")
        self.sc += 1
        ct = bytes([ct[0] ^ 1]) + ct[1:]
        self.conn.send_binary(b"\xe2" + ct)
        await self.flush()

    async def recv(self):
        """The next text event or binary payload (pings skipped); a close raises Dropped."""
        while True:
            f = await self.frame()
            if f.opcode == Opcode.CLOSE:
                code = struct.unpack(">H", f.data[:2])[0] if len(f.data) >= 2 else None
                log(conn=self.number, close=code)
                await self.flush()
                raise Dropped()
            if f.opcode not in (Opcode.TEXT, Opcode.BINARY):
                continue
            data = f.data
            if self.open:
                plain = self.open.decrypt(nonce(self.rc), data[1:], b"\xe2")
                self.rc += 1
                kind, data = plain[0], plain[1:]
            else:
                kind = 0 if f.opcode == Opcode.TEXT else 1
            if kind == 0:
                event = json.loads(data)
                log(conn=self.number, event=event)
                if event.get("type") == "ping":
                    continue
                return event
            log(conn=self.number, binary=base64.b64encode(data).decode())
            return data

    async def expect(self, type_):
        while True:
            m = await self.recv()
            if isinstance(m, dict) and m.get("type") == type_:
                return m

    async def negotiate(self):
        secret = X25519PrivateKey.generate()
        pub = secret.public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw)
        snonce = os.urandom(32)
        await self.send_raw_text(json.dumps({"type": "e2e_offer", "v": 1, "suite": SUITE.decode(),
                                             "key": base64.b64encode(pub).decode(),
                                             "nonce": base64.b64encode(snonce).decode()}))
        f = await self.frame()
        accept = json.loads(f.data)
        log(conn=self.number, accept=accept)
        ckey, cnonce = base64.b64decode(accept["key"]), base64.b64decode(accept["nonce"])
        shared = secret.exchange(X25519PublicKey.from_public_bytes(ckey))
        t = hashlib.sha256(LABELS[0] + item(struct.pack(">Q", 1)) + item(SUITE) + item(b"s-1") +
                           item(pub) + item(snonce) + item(ckey) + item(cnonce)).digest()
        kdf = lambda info: HKDF(hashes.SHA256(), 32, t, info).derive(shared)
        self.open, self.seal = ChaCha20Poly1305(kdf(LABELS[1])), ChaCha20Poly1305(kdf(LABELS[2]))

    def drop(self):
        self.writer.transport.abort()


HELLO = {"type": "hello", "state": "connected", "resume": {}}


async def control(p):
    """Accepted, control requested, a shell opened, driven and exited, then ended."""
    await p.send(HELLO)
    await p.expect("caps")
    await p.send({"type": "control_request", "request_id": "c-1"})
    answer = await p.expect("control_response")
    if not answer["allow"]:
        await p.send({"type": "disconnect"})
        return
    await p.send({"type": "control_granted", "request_id": "c-1"})
    await p.send({"type": "pty_open", "pty_id": "t-1", "cols": 10, "rows": 1000})
    opened = await p.expect("pty_opened")
    try:
        with open("/proc/%d/environ" % opened["pid"], "rb") as f:
            names = [v.split(b"=", 1)[0].decode() for v in f.read().split(b"\0") if v]
        log(shell_environment=names)
    except OSError as e:
        log(shell_environment_error=repr(e))
    await p.binary(b"\x01echo remote-$((6*7)) \"$ANTHROPIC_API_KEY\"\r")
    await p.send({"type": "pty_resize", "pty_id": "t-1", "cols": 100, "rows": 30})
    await p.binary(b"\x01stty size; exit 3\r")
    while True:
        m = await p.recv()
        if isinstance(m, dict) and m.get("type") == "pty_exit":
            break
    await p.send({"type": "message", "body": "all done"})
    await p.send({"type": "disconnect"})
    await p.expect("never")


async def waiting(p):
    """Connected, never accepted: only the client's Ctrl+C ends it."""
    await p.send({"type": "hello", "state": "waiting", "resume": {}})
    await p.expect("never")


async def ended(p):
    """A greeting whose state ends the session."""
    await p.send({"type": "hello", "state": "denied"})
    await p.expect("never")


async def noresume(p):
    """No resume object: a dropped connection is final."""
    await p.send({"type": "hello", "state": "connected"})
    await p.expect("caps")
    p.drop()


async def resume(p):
    """Dropped once; the second connection gets the resume sequence and then ends."""
    if p.number == 1:
        await p.send(HELLO)
        await p.expect("caps")
        await p.send({"type": "key_request", "request_id": 7})
        await p.expect("key_supplied")
        p.drop()
        return
    await p.send({"type": "hello", "state": "connected", "resume": {"control": "none"}})
    await p.expect("caps")
    await p.expect("resume")
    await p.send({"type": "state", "state": "ended"})
    await p.expect("never")


async def regrant(p):
    """Control granted and a shell running; the connection drops while the shell prints; the
    service confirms the grant on resume (first drop) and then reports another grant id."""
    if p.number == 1:
        await p.send(HELLO)
        await p.expect("caps")
        await p.send({"type": "control_request", "request_id": "c-1"})
        await p.expect("control_response")
        await p.send({"type": "control_granted", "request_id": "c-1"})
        await p.send({"type": "pty_open", "pty_id": "t-1", "cols": 80, "rows": 24})
        await p.expect("pty_opened")
        await p.binary(b"\x01sleep 1; echo while-away-$((40+2))\r")
        p.drop()
        return
    if p.number == 2:
        await p.send({"type": "hello", "state": "connected",
                      "resume": {"control": "granted", "grant_id": "c-1"}})
        await p.expect("caps")
        await p.expect("resume")
        deadline = asyncio.get_event_loop().time() + 20
        seen = b""
        while b"while-away-42" not in seen and asyncio.get_event_loop().time() < deadline:
            m = await asyncio.wait_for(p.recv(), 20)
            if isinstance(m, bytes):
                seen += m
        p.drop()
        return
    await p.send({"type": "hello", "state": "connected",
                  "resume": {"control": "granted", "grant_id": "c-other"}})
    await p.expect("caps")
    await p.expect("resume")
    await p.send({"type": "disconnect"})
    await p.expect("never")


async def expire(p):
    """Dropped once; later upgrades are refused and the status says the keyword expired."""
    await p.send(HELLO)
    await p.expect("caps")
    STATE["refuse"] = True
    STATE["status"] = "expired"
    p.drop()


async def tamper(p):
    """A sealed frame that fails authentication."""
    await p.send(HELLO)
    await p.expect("caps")
    await p.tampered({"type": "message", "body": "x"})
    await p.expect("never")


async def proxy_denied(p):
    await p.send({"type": "hello", "state": "waiting", "resume": {}})
    await p.expect("caps")
    await p.send({"type": "key_request", "request_id": 7})
    await p.expect("key_supplied")
    await p.send({"type": "denied"})
    await p.expect("never")


BRIDGE_CALL = (b"\x01p=${DORV_REMOTE_PROXY_BRIDGE#http://127.0.0.1:}; exec 3<>/dev/tcp/127.0.0.1/${p%/}; "
               b"printf 'POST /api/proxy/v1/messages?beta=true HTTP/1.1\\r\\nHost: b\\r\\n"
               b"Authorization: Bearer %s\\r\\nanthropic-version: 2023-06-01\\r\\n"
               b"Content-Length: 11\\r\\n\\r\\n{\\\"model\\\":1}' \"$ANTHROPIC_AUTH_TOKEN\" >&3; "
               b"cat <&3; echo; echo \"user-key=[$ANTHROPIC_API_KEY]\"; exit 0\r")


async def bridge(p):
    """The proxy offered: a shell opened after the grant calls the model through the bridge."""
    await p.send({"type": "hello", "state": "connected", "resume": {}, "proxy_channel": 2})
    await p.expect("caps")
    await p.send({"type": "control_request", "request_id": "c-1"})
    await p.expect("control_response")
    await p.send({"type": "control_granted", "request_id": "c-1"})
    await p.send({"type": "pty_open", "pty_id": "t-1", "cols": 120, "rows": 30})
    await p.expect("pty_opened")
    await p.binary(BRIDGE_CALL)
    request = {"body": b""}
    while True:
        m = await p.recv()
        if isinstance(m, dict):
            if m.get("type") == "pty_exit":
                break
            continue
        if m[:1] != b"\x02":
            continue
        channel, kind = struct.unpack(">I", m[1:5])[0], m[5]
        if kind == 0:
            request["head"] = json.loads(m[6:])
        elif kind == 1:
            request["body"] += m[6:]
        elif kind == 2:
            log(proxy_request={"channel": channel, "head": request["head"],
                               "body": request["body"].decode()})
            head = struct.pack(">BIB", 2, channel, 0)
            await p.send_kind(1, head + json.dumps({"status": 200,
                                                    "content_type": "application/json"}).encode())
            await p.send_kind(1, struct.pack(">BIB", 2, channel, 1) + b'{"ok":"from-service"}')
            await p.send_kind(1, struct.pack(">BIB", 2, channel, 2))
    await p.send({"type": "disconnect"})
    await p.expect("never")


async def silent(p):
    """Greets, then sends nothing while logging the client's pings; the client's next connection
    gets the resume sequence and then the end."""
    if p.number == 1:
        await p.send(HELLO)
        await p.expect("never")
        return
    await p.send({"type": "hello", "state": "connected", "resume": {"control": "none"}})
    await p.expect("resume")
    await p.send({"type": "state", "state": "ended"})
    await p.expect("never")


SCENARIOS = {"silent": silent, "waiting": waiting, "bridge": bridge, "regrant": regrant, "control": control, "ended": ended, "noresume": noresume, "resume": resume,
             "expire": expire, "tamper": tamper, "proxy_denied": proxy_denied}


def reply(writer, status, body):
    data = json.dumps(body).encode()
    writer.write(b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                 b"Connection: close\r\n\r\n" % (status, len(data)) + data)


async def handle(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        line, *lines = head.decode().split("\r\n")
        method, target, _ = line.split(" ", 2)
        headers = dict(l.split(": ", 1) for l in lines if ": " in l)
        url = urlparse(target)
        if method == "POST" and url.path == "/api/remote/sessions":
            n = int(headers.get("Content-Length", headers.get("content-length", "0")))
            body = json.loads(await reader.readexactly(n))
            log(session_request=body)
            host = headers.get("Host") or headers.get("host")
            session = {"session_id": "s-1", "keyword": "ABCDE-FGH23", "client_token": TOKEN,
                       "ws_url": "ws://%s/ws/client?token=%s" % (host, TOKEN)}
            if body.get("mode"):
                session["mode"] = body["mode"]
            if E2E:
                session["e2e"] = 1
            reply(writer, 200, session)
        elif method == "GET" and url.path == "/api/remote/status":
            log(status_query=parse_qs(url.query))
            reply(writer, 200, {"state": STATE["status"]})
        elif method == "GET" and url.path == "/ws/client":
            log(upgrade=target)
            if STATE["refuse"]:
                reply(writer, 403, {})
            else:
                await websocket(reader, writer, head)
                return
        else:
            reply(writer, 404, {})
        await writer.drain()
    except (Dropped, ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def websocket(reader, writer, head):
    conn = ServerConnection(max_size=1 << 20)
    conn.receive_data(head)
    request = conn.events_received()[0]
    conn.send_response(conn.accept(request))
    STATE["connections"] += 1
    p = Peer(reader, writer, conn, STATE["connections"])
    await p.flush()
    try:
        if E2E:
            await p.negotiate()
        await SCENARIOS[SCENARIO](p)
    except (Dropped, ConnectionError):
        pass
    except Exception as e:  # a client frame the service could not read
        log(conn=p.number, error=repr(e))


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
