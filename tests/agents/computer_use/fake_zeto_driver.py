#!/usr/bin/env python3
# A stand-in zeto-driver for the proxy tests: an MCP server on stdio whose behaviour at
# `initialize` is chosen by FAKE_ZETO_MODE (ok, slow, hang, crash, refuse, die_on_call).
import json
import os
import sys
import time

mode = os.environ.get("FAKE_ZETO_MODE", "ok")


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


if mode == "crash":
    sys.stderr.write("fake driver crashed at start\n")
    sys.exit(7)

for raw in sys.stdin:
    raw = raw.strip()
    if not raw:
        continue
    if os.environ.get("FAKE_ZETO_LOG"):
        with open(os.environ["FAKE_ZETO_LOG"], "a") as log:
            log.write(raw + "\n")
    msg = json.loads(raw)
    method = msg.get("method")
    if method == "initialize":
        if mode == "hang":
            continue
        if mode == "slow":
            print("fake driver warming up", flush=True)
            time.sleep(1.0)
        if mode == "refuse":
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -1, "message": "no"}})
            continue
        send({"jsonrpc": "2.0", "id": msg["id"],
              "result": {"protocolVersion": "2025-06-18",
                         "serverInfo": {"name": "zeto-driver", "version": "9.9.9"},
                         "capabilities": {}, "seen": msg.get("params")}})
    elif "id" in msg:
        if method == "tools/call" and mode == "die_on_call":
            sys.exit(3)
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"method": method}})
    elif method == "notifications/initialized":
        sys.stderr.write("fake driver initialized\n")
sys.exit(int(os.environ.get("FAKE_ZETO_EXIT", "0")))
