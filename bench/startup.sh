#!/usr/bin/env bash
# Start-up cost of `dorv --version` as a whole process against /bin/true (the hook command starts
# this way for every tool call). Prints both medians with their spread (the middle half of the runs,
# p25-p75) and the ratio of the medians; the target ratio is <= 2.
# Usage: bench/startup.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: bench/startup.sh BUILD_DIR [RUNS]}"
runs="${2:-200}"
exe="$build/dorv"
[ -x "$exe" ] || { echo "startup: no dorv binary under $build" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" DORV_DAEMON_STATE_DIR="$tmp/state"

python3 - "$exe" "$runs" <<'PY'
import os, subprocess, sys, time
exe, runs = sys.argv[1], int(sys.argv[2])
# Alternating the two commands, so a change of load on a shared machine weighs on both alike.
def sample_ns(cmds):
    times = [[] for _ in cmds]
    for i in range(runs + 10):
        for slot, cmd in enumerate(cmds):
            t = time.perf_counter_ns()
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
base, dorv = sample_ns([["/bin/true"], [exe, "--version"]])
ratio = dorv[0] / base[0]
print(f"startup: {show('/bin/true', base)}, {show('dorv --version', dorv)}, "
      f"ratio {ratio:.2f} (target <= 2)")
PY
