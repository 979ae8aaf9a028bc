#!/usr/bin/env python3
"""An independent loopback stand-in for the remote service's WebSocket side (websockets and
cryptography, nothing shared with the client). Prints its port, then serves until killed.
argv[1] is the behaviour:
  plain     greets with {"type":"hello"}, then answers each text message with "echo:" + text
  e2e       offers end-to-end encryption, derives its own keys from the client's accept, answers
            each sealed message with a sealed "echo:" + text; the text "tamper" gets a frame
            with a flipped bit instead
  reject    refuses the upgrade with 403
  busy      refuses the upgrade with 503
argv[2] is a log file: the request path, the accept, and the close code the client sent.
argv[3] and argv[4], when given, are the certificate chain and key to serve TLS with."""
import asyncio
import base64
import hashlib
import http
import json
import ssl
import struct
import sys

import websockets
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from e2e_wire import LABELS, SUITE, item, nonce

MODE, LOG = sys.argv[1], sys.argv[2]
SESSION_ID = "s-1"


def log(**kv):
    with open(LOG, "a") as f:
        f.write(json.dumps(kv) + "\n")


async def process_request(path, headers):
    log(path=path)
    if MODE == "reject":
        return http.HTTPStatus.FORBIDDEN, [], b"no\n"
    if MODE == "busy":
        return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"busy\n"
    return None


async def handler(ws, path):
    try:
        if MODE == "plain":
            await ws.send(json.dumps({"type": "hello"}))
            async for msg in ws:
                await ws.send("echo:" + msg)
            return
        secret = X25519PrivateKey.generate()
        pub = secret.public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw)
        snonce = bytes(range(32))
        await ws.send(json.dumps({"type": "e2e_offer", "v": 1, "suite": SUITE.decode(),
                                  "key": base64.b64encode(pub).decode(),
                                  "nonce": base64.b64encode(snonce).decode()}))
        accept = json.loads(await ws.recv())
        log(accept=accept)
        ckey, cnonce = base64.b64decode(accept["key"]), base64.b64decode(accept["nonce"])
        shared = secret.exchange(X25519PublicKey.from_public_bytes(ckey))
        t = hashlib.sha256(LABELS[0] + item(struct.pack(">Q", 1)) + item(SUITE) +
                           item(SESSION_ID.encode()) + item(pub) + item(snonce) + item(ckey) +
                           item(cnonce)).digest()
        kdf = lambda info: HKDF(hashes.SHA256(), 32, t, info).derive(shared)
        recv, send = ChaCha20Poly1305(kdf(LABELS[1])), ChaCha20Poly1305(kdf(LABELS[2]))
        rc = sc = 0
        async for frame in ws:
            assert isinstance(frame, bytes) and frame[0] == 0xE2, frame
            plain = recv.decrypt(nonce(rc), frame[1:], b"\xe2")
            rc += 1
            text = plain[1:].decode()
            log(received=[plain[0], text])
            out = b"\xe2" + send.encrypt(nonce(sc), b"\0" + ("echo:" + text).encode(), b"\xe2")
            sc += 1
            if text == "tamper":
                out = out[:5] + bytes([out[5] ^ 1]) + out[6:]
            await ws.send(out)
    except websockets.ConnectionClosed:
        pass
    finally:
        log(close_code=ws.close_code, close_reason=ws.close_reason)


async def main():
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request,
                                ssl=context) as srv:
        print(srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
