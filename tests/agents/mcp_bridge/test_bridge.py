"""The dorv MCP bridge against a stand-in MCP SDK and a loopback fake of the daemon API.

Run as: PYTHONPATH=<package parent>:<stub dir>:<this dir> python3 -m unittest test_bridge
"""

import asyncio
import importlib
import json
import os
import stat
import sys
import tempfile
import unittest

from fake_daemon import FakeDaemon


def run(coro):
    return asyncio.run(coro)


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.daemon = FakeDaemon()
        state = os.path.join(self.tmp.name, "state")
        os.makedirs(state)
        with open(os.path.join(state, "daemon.json"), "w") as f:
            json.dump({"dashboard_port": self.daemon.server.server_address[1],
                       "api_token": "tok"}, f)
        self.env = dict(os.environ)
        os.environ["DORV_DAEMON_STATE_DIR"] = state
        os.environ["DORV_BIN"] = self.fake_dorv(
            f'if [ "$1" = daemon ]; then echo \'{{"base_url":"{self.daemon.base_url}",'
            f'"token":"tok"}}\'; exit 0; fi\n'
            'if [ "$1" = serve ]; then echo "dorv serve listening at $FAKE_BANNER"; exec sleep 30; fi\n'
            'echo "$@"; exit 3\n')
        for name in ("DORV_BOARD_ID", "DORV_SESSION_ID", "DORV_BOARD_FIRST_READ_BROADCASTS",
                     "DORV_BOARD_PARENT"):
            os.environ.pop(name, None)
        os.environ["DORV_BOARD_ID"] = "me"
        import dorv.mcp_server as server
        self.s = importlib.reload(server)
        self.s.WAIT_TICK = 0.05

    def tearDown(self):
        os.environ.clear()
        os.environ.update(self.env)
        self.daemon.close()
        self.tmp.cleanup()

    def fake_dorv(self, body):
        path = os.path.join(self.tmp.name, "dorv")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, stat.S_IRWXU)
        return path

    def call(self, tool, **kw):
        return json.loads(run(self.s.server.tools[tool](**kw)))

    # --- input checks ----------------------------------------------------------------------

    def test_input_errors_come_before_any_daemon_call(self):
        cases = [
            ("session_start", {"prompt": "x", "wait_seconds": -1}, "invalid_argument"),
            ("session_start", {"prompt": "  "}, "missing_argument"),
            ("session_start", {"prompt": "x", "backend": "gpt"}, "invalid_backend"),
            ("session_start", {"prompt": "/goal " + "a" * 4001}, "goal_too_long"),
            ("session_start", {"prompt": "x", "model": "claude-opus-4.5"}, "unknown_model"),
            ("session_start", {"prompt": "x", "model": "two words"}, "unknown_model"),
            ("session_start", {"prompt": "x", "cwd": "/no/such/dir"}, "cwd_not_found"),
            ("session_status", {"session_id": ""}, "missing_argument"),
            ("session_status", {"session_id": "../x"}, "invalid_session_id"),
            ("session_wait_any", {"session_ids": [f"s{i}" for i in range(17)]},
             "invalid_argument"),
            ("board_read", {"wait_seconds": -3}, "invalid_argument"),
        ]
        for tool, kw, code in cases:
            with self.subTest(tool=tool, kw=kw):
                out = self.call(tool, **kw)
                self.assertFalse(out["ok"])
                self.assertEqual(out["code"], code)
                self.assertEqual(out["error"], out["message"])
        self.assertEqual(self.daemon.requests, [])
        typo = self.call("session_start", prompt="x", model="claude-opus-4.5")
        self.assertEqual(typo["candidates"], ["claude-opus-4-5", "opus"])

    def test_goal_limit_is_inclusive_and_extra_flags_need_a_flag_first(self):
        v = importlib.import_module("dorv.mcp_validate")
        v.check_goal("/goal " + "a" * 4000)
        with self.assertRaises(v.ToolError) as e:
            v.split_extra_flags("opus --model x")
        self.assertEqual(e.exception.code, "misplaced_argument")
        with self.assertRaises(v.ToolError) as e:
            v.split_extra_flags("--name 'open")
        self.assertEqual(e.exception.code, "invalid_extra_flags")
        self.assertEqual(v.split_extra_flags("--name 'my run'"), ["--name", "my run"])

    def test_normalize(self):
        v = importlib.import_module("dorv.mcp_validate")
        self.assertEqual(v.normalize({"a": 1}), {"ok": True, "a": 1})
        self.assertEqual(v.normalize({"ok": False, "x": 1}), {"ok": False, "x": 1})
        bad = v.normalize({"error": "boom", "session_id": "s"})
        self.assertEqual((bad["ok"], bad["code"], bad["message"], bad["candidates"]),
                         (False, "tool_failed", "boom", []))
        self.assertIn("session_status", bad["fix"])

    # --- sessions --------------------------------------------------------------------------

    def test_start_wait_and_collect_a_turn(self):
        out = self.call("session_start", prompt="do it", backend="codex", cwd=self.tmp.name)
        self.assertEqual((out["ok"], out["state"], out["done"]), (True, "submitted", False))
        sid = out["session_id"]
        req = self.daemon.sessions[sid]["request"]
        self.assertEqual(req, {"backend": "codex", "cwd": self.tmp.name, "safe": False,
                               "origin": "mcp", "board_parent": "me"})
        key = self.daemon.sessions[sid]["last_idempotency_key"]
        self.assertRegex(key, r"^[0-9a-f]{32}$")

        partial = self.call("session_wait", session_id=sid, wait_seconds=0)
        self.assertFalse(partial["done"])
        self.assertEqual(partial["next_wait_seconds"], 540)
        self.assertIn("STILL RUNNING after a", partial["note"])

        self.daemon.seal(sid, "all done")
        done = self.call("session_wait", session_id=sid, wait_seconds=5)
        self.assertTrue(done["done"])
        # the last assistant message and the final result are the same block: it appears once
        self.assertEqual(done["text"], "all done")
        self.assertEqual(done["elapsed_s"], 2.5)
        self.assertEqual(done["turn"], {"id": "turn-1", "state": "completed",
                                        "completed_at_ms": 3500})

    def test_wait_any_waits_once_per_id_and_expands_the_first_sealed(self):
        a = self.call("session_start", prompt="a")["session_id"]
        b = self.call("session_start", prompt="b")["session_id"]
        self.daemon.seal(b, "b finished")
        out = self.call("session_wait_any", session_ids=[a, b, a, ""], wait_seconds=5)
        self.assertTrue(out["done"])
        self.assertEqual(out["session_id"], b)
        self.assertEqual(out["sealed"][0]["text"], "b finished")
        self.assertTrue(out["sealed"][0]["expanded"])
        self.assertEqual([r["session_id"] for r in out["still_running"]], [a])
        self.assertIn("1 child(ren) still running", out["note"])

        gone = self.call("session_wait_any", session_ids=["sess-404"], wait_seconds=5)
        self.assertFalse(gone["done"])
        self.assertIn("NO CHILD COULD BE READ", gone["note"])

    def test_inject_retries_carry_the_same_message_id(self):
        sid = self.call("session_start", prompt="a")["session_id"]
        for _ in range(2):
            out = self.call("session_inject", session_id=sid, message="stop now")
            self.assertTrue(out["accepted"])
        bodies = [r[3] for r in self.daemon.requests if r[1].endswith("/inject")]
        self.assertEqual(bodies[0]["client_msg_id"], bodies[1]["client_msg_id"])
        self.assertRegex(bodies[0]["client_msg_id"], r"^mcp-[0-9a-f]{16}$")
        self.assertEqual(bodies[0]["from"], "me")
        bad = self.call("session_inject", session_id=sid, message="x", kind="order")
        self.assertEqual(bad["error"], "kind must be 'directive' or 'note', not 'order'")

    def test_discovery_falls_back_to_daemon_json(self):
        os.environ["DORV_BIN"] = self.fake_dorv('echo "api-info broke" >&2; exit 1\n')
        out = self.call("session_start", prompt="x")
        self.assertTrue(out["ok"], out)

    # --- blocking runs -------------------------------------------------------------------

    def test_run_returns_the_output_and_the_exit_code(self):
        ctx = importlib.import_module("mcp.server.fastmcp").Context()
        out = run(self.s.run(prompt="hi", backend="codex", extra_flags="--name 'my run'",
                             cwd=self.tmp.name, ctx=ctx))
        self.assertEqual(out, "-p hi --codex --name my run\n\n\n[dorv exited with code 3]")
        self.assertTrue(ctx.logs[0].startswith("running: "))
        self.assertIn("'my run'", ctx.logs[0])
        self.assertIn("[stdout] -p hi --codex --name my run", ctx.logs)

    def test_run_timeout_kills_the_child(self):
        os.environ["DORV_BIN"] = self.fake_dorv("exec sleep 30\n")
        out = run(self.s.run(prompt="hi", timeout=1))
        self.assertEqual(out, "error: dorv run exceeded 1s timeout; process terminated")

    def test_dry_run_returns_the_plan_json(self):
        os.environ["DORV_BIN"] = self.fake_dorv(
            'echo "note before"; echo \'{"command":["claude","-p","x"]}\'; echo after\n')
        out = run(self.s.dry_run(prompt="x", backend="antigravity"))
        self.assertEqual(json.loads(out), {"command": ["claude", "-p", "x"]})
        self.assertIn("\n  ", out)

    # --- board -----------------------------------------------------------------------------

    def post(self, to, body, sender="peer"):
        self.daemon.route("POST", "/v1/board/messages", {}, {"to": to, "from": sender,
                                                            "body": body}, {})

    def test_first_read_caps_broadcasts_and_later_reads_only_see_new(self):
        for i in range(12):
            self.post("all", f"b{i}")
        for i in range(3):
            self.post("me", f"d{i}")
        first = self.call("board_read")
        bodies = [m["body"] for m in first["messages"]]
        self.assertEqual(bodies, [f"b{i}" for i in range(4, 12)] + ["d0", "d1", "d2"])
        self.assertEqual(first["skipped_broadcasts"], 4)
        self.post("me", "new")
        later = self.call("board_read")
        self.assertEqual([m["body"] for m in later["messages"]], ["new"])
        queries = [r[2] for r in self.daemon.requests if r[1] == "/v1/board/messages"]
        self.assertEqual(queries[0]["dedup_direct"], "true")

    def test_first_read_cap_setting(self):
        for value, expect in (("abc", 12), ("0", 0)):
            with self.subTest(value=value):
                self.daemon.messages.clear()
                os.environ["DORV_BOARD_FIRST_READ_BROADCASTS"] = value
                self.s = importlib.reload(self.s)
                for i in range(12):
                    self.post("all", f"b{i}")
                out = self.call("board_read")
                self.assertEqual(len(out["messages"]), expect)

    def test_replay_from_zero_and_sub_agent_cursor(self):
        self.post("me", "one")
        self.call("board_read")
        again = self.call("board_read", after=0)
        self.assertEqual([m["body"] for m in again["messages"]], ["one"])
        self.assertNotIn("dedup_direct", self.daemon.requests[-1][2])
        self.post("child", "for child")
        child = self.call("board_read", agent_id="child")
        self.assertEqual([m["body"] for m in child["messages"]], ["for child"])
        self.assertEqual(self.s._cursors["me"], 1)

    def test_empty_read_says_how_to_wait(self):
        out = self.call("board_read")
        self.assertEqual(out["messages"], [])
        self.assertEqual(out["next_wait_seconds"], 120)
        self.assertIn("board_read(wait_seconds=120)", out["note"])

    # --- gateway ---------------------------------------------------------------------------

    def test_serve_start_checks_and_refuses_a_non_loopback_banner(self):
        self.assertEqual(self.call("serve_start", backend="gpt")["error"],
                         "backend must be claude or codex")
        self.assertEqual(self.call("serve_start", port=70000)["error"],
                         "port must be between 0 and 65535")
        os.environ["FAKE_BANNER"] = "http://localhost:5000"
        out = self.call("serve_start", backend="claude")
        self.assertEqual(out["error"], "gateway startup failed or timed out")
        self.assertEqual(self.call("serve_status"), {"ok": True, "running": False})

    def test_serve_start_describes_the_running_gateway(self):
        os.environ["FAKE_BANNER"] = "http://127.0.0.1:5123"

        async def scenario():
            first = json.loads(await self.s.serve_start(backend="claude", port=5123))
            again = json.loads(await self.s.serve_start(backend="claude", port=5123))
            other = json.loads(await self.s.serve_start(backend="claude", port=5124))
            stopped = json.loads(await self.s.serve_stop())
            return first, again, other, stopped

        first, again, other, stopped = run(scenario())
        self.assertEqual(first["messages_url"], "http://127.0.0.1:5123/v1/messages")
        self.assertEqual(first["auth_header"], "x-api-key")
        self.assertEqual(again["client_token"], first["client_token"])
        self.assertEqual(other["error"],
                         "stop the existing gateway before changing its configuration")
        self.assertEqual(stopped, {"ok": True, "running": False})


if __name__ == "__main__":
    unittest.main()
