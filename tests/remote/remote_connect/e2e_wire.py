"""The end-to-end channel's fixed words and framing, shared by the test services that speak it."""
import struct

LABELS = [b"help.tovi.dev remote e2e transcript", b"help.tovi.dev remote e2e v1 client->server",
          b"help.tovi.dev remote e2e v1 server->client"]
SUITE = b"x25519-hkdf-sha256-chacha20poly1305"


def item(b):
    return struct.pack(">I", min(len(b), 0xFFFFFFFF)) + b


def nonce(counter):
    return b"\0\0\0\0" + struct.pack(">Q", counter)
