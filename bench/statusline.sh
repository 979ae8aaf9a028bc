#!/usr/bin/env bash
# Whole-process time of `dorv statusline` with a typical payload and a live status state, against
# `dorv --version` in the same run (the agent runs the status line on every refresh). Prints both
# medians with their spread (p25-p75) and the ratio of the medians; the target ratio is <= 1.5.
# Usage: bench/statusline.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: bench/statusline.sh BUILD_DIR [RUNS]}"
runs="${2:-200}"
exe="$build/dorv"
[ -x "$exe" ] || { echo "statusline: no dorv binary under $build" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" DORV_DAEMON_STATE_DIR="$tmp/state"

python3 - "$exe" "$runs" "$tmp" <<'PY'
import json, os, subprocess, sys, time
exe, runs, tmp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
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
               "efforts": [{"ms": 0, "level": "high", "agent": True}]}, f, separators=(",", ":"))
payload = json.dumps({"session_id": "s", "transcript_path": f"{tmp}/t.jsonl", "cwd": tmp,
                      "model": {"id": "claude-x", "display_name": "Opus"},
                      "workspace": {"current_dir": tmp}, "version": "2.0.0",
                      "effort": {"level": "high"}}).encode()
status = [exe, "statusline", "--session-pid", str(pid), "--state-dir", f"{tmp}/state"]
def sample_ns(cmds):
    times = [[] for _ in cmds]
    for i in range(runs + 10):
        for slot, (cmd, stdin) in enumerate(cmds):
            t = time.perf_counter_ns()
            subprocess.run(cmd, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if i >= 10:  # the first rounds warm the page cache
                times[slot].append(time.perf_counter_ns() - t)
    out = []
    for samples in times:
        samples.sort()
        n = len(samples)
        out.append((samples[n // 2], samples[n // 4], samples[(3 * n) // 4]))
    return out
def show(name, s):
    return f"{name} median {s[0]/1e3:.0f} us (p25-p75 {s[1]/1e3:.0f}-{s[2]/1e3:.0f})"
version, line = sample_ns([([exe, "--version"], b""), (status, payload)])
print(f"statusline: {show('dorv --version', version)}, {show('dorv statusline', line)}, "
      f"ratio {line[0] / version[0]:.2f} (target <= 1.5)")
PY
