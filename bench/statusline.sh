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

python3 - "$exe" "$runs" "$tmp" "$(dirname "$0")" <<'PY'
import subprocess, sys, time
exe, runs, tmp, here = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, here)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from payloads import statusline
status, payload = statusline(exe, tmp)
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
