# The typical inputs of the whole-process benches, shared with scripts/hot-order, which replays
# them to find the code a hook decision runs.
import json
import os


def bash(repo, cmd, tool="Bash"):
    return json.dumps({"session_id": "bench", "hook_event_name": "PreToolUse", "tool_name": tool,
                       "tool_input": {"command": cmd}, "cwd": repo}).encode()


def hook_payloads(repo):
    """The hook payloads of bench/hook.sh by name, each the bytes `dorv __cmd-scan` reads."""
    return {
        "read": json.dumps({"session_id": "bench", "tool_name": "Read", "cwd": repo,
                            "tool_input": {"file_path": repo + "/src/main.rs"}}).encode(),
        "edit": json.dumps({"session_id": "bench", "tool_name": "Edit", "cwd": repo,
                            "tool_input": {"file_path": repo + "/a.py", "old_string": "a",
                                           "new_string": "b"}}).encode(),
        "bash ls": bash(repo, "ls -la src"),
        "build": bash(repo, "cargo build --release 2>&1 | tail -20"),
        "git": bash(repo, "git status && git diff --stat && git log --oneline -5"),
        "pipeline": bash(repo, "find . -name '*.rs' | xargs grep -n 'fn main' | sort | uniq -c | "
                         "awk '{print $1}' | head -50 > /tmp/out.txt"),
        "powershell": bash(repo, "Get-ChildItem -Recurse *.cs | Select-String 'TODO'",
                           "PowerShell"),
        "denied": bash(repo, "find / -name secrets"),
    }


def statusline(exe, tmp):
    """A live status state under tmp/state and the `dorv statusline` command and payload that
    read it, as (argv, stdin bytes)."""
    pid = 4242
    os.makedirs(f"{tmp}/state/toasts", exist_ok=True)
    with open(f"{tmp}/state/toasts/{pid}.json", "w") as f:
        # No owner: live by its age, which stays 0 for a time stamp ahead of the clock.
        json.dump({"updated_ms": 2**63, "owner_identity": None, "launch_nonce": "n",
                   "provider_label": "claude",
                   "toast": {"text": "build finished", "severity": "info", "expires_ms": None},
                   "usage": {"provider": "claude", "model": "m-1", "request_count": 3,
                             "cached_input_tokens": 12345, "uncached_input_tokens": 4500,
                             "output_tokens": 1234, "cache_health": "unavailable"},
                   "redaction": {"kinds": {"aws": 2}, "unknown_tokens": 0},
                   "efforts": [{"ms": 0, "level": "high", "agent": True}]}, f,
                  separators=(",", ":"))
    payload = json.dumps({"session_id": "s", "transcript_path": f"{tmp}/t.jsonl", "cwd": tmp,
                          "model": {"id": "claude-x", "display_name": "Opus"},
                          "workspace": {"current_dir": tmp}, "version": "2.0.0",
                          "effort": {"level": "high"}}).encode()
    return [exe, "statusline", "--session-pid", str(pid), "--state-dir", f"{tmp}/state"], payload
