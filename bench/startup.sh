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
def sample_ns(cmd):
    samples = []
    for _ in range(10):  # warm the page cache
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(runs):
        t = time.perf_counter_ns()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        samples.append(time.perf_counter_ns() - t)
    samples.sort()
    n = len(samples)
    return samples[n // 2], samples[n // 4], samples[(3 * n) // 4]
def show(name, s):
    return f"{name} median {s[0]/1e3:.0f} us (p25-p75 {s[1]/1e3:.0f}-{s[2]/1e3:.0f})"
base = sample_ns(["/bin/true"])
dorv = sample_ns([exe, "--version"])
ratio = dorv[0] / base[0]
print(f"startup: {show('/bin/true', base)}, {show('dorv --version', dorv)}, "
      f"ratio {ratio:.2f} (target <= 2)")
PY
