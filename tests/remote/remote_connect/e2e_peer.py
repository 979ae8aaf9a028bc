#!/usr/bin/env python3
"""The service's side of the end-to-end channel, written independently of the client: reads one
JSON request on stdin and answers on stdout.

Request: {"labels": [transcript, c2s, s2c], "session_id": str, "server_secret": b64,
          "server_nonce": b64, "client_key": b64, "client_nonce": b64,
          "open": [b64 frames sealed by the client], "seal": [[kind, b64 message], ...]}
Answer:  {"server_key": b64, "opened": [[kind, b64] or null, ...], "sealed": [b64 frame, ...]}
"""
import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import serialization

from e2e_wire import SUITE, item, nonce



def main():
    req = json.load(sys.stdin)
    d = base64.b64decode
    transcript_label, c2s, s2c = (l.encode() for l in req["labels"])
    secret = X25519PrivateKey.from_private_bytes(d(req["server_secret"]))
    server_key = secret.public_key().public_bytes(serialization.Encoding.Raw,
                                                  serialization.PublicFormat.Raw)
    client_key, client_nonce = d(req["client_key"]), d(req["client_nonce"])
    server_nonce = d(req["server_nonce"])
    shared = secret.exchange(X25519PublicKey.from_public_bytes(client_key))
    t = hashlib.sha256(transcript_label + item(struct.pack(">Q", 1)) + item(SUITE) +
                       item(req["session_id"].encode()) + item(server_key) + item(server_nonce) +
                       item(client_key) + item(client_nonce)).digest()

    def key(info):
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=t, info=info).derive(shared)

    recv = ChaCha20Poly1305(key(c2s))
    send = ChaCha20Poly1305(key(s2c))
    opened = []
    for i, frame in enumerate(req.get("open", [])):
        f = d(frame)
        try:
            assert f[0] == 0xE2
            p = recv.decrypt(nonce(i), f[1:], b"\xe2")
            opened.append([p[0], base64.b64encode(p[1:]).decode()])
        except Exception:
            opened.append(None)
    sealed = []
    for i, (kind, msg) in enumerate(req.get("seal", [])):
        ct = send.encrypt(nonce(i), bytes([kind]) + d(msg), b"\xe2")
        sealed.append(base64.b64encode(b"\xe2" + ct).decode())
    json.dump({"server_key": base64.b64encode(server_key).decode(), "opened": opened,
               "sealed": sealed}, sys.stdout)


if __name__ == "__main__":
    main()
