#!/usr/bin/env bash
# Start-up cost of `dorv --version` as a whole process against /bin/true (the hook command starts
# this way for every tool call). Prints both medians and their ratio; the target ratio is <= 3.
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
def median_ns(cmd):
    samples = []
    for _ in range(10):  # warm the page cache
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(runs):
        t = time.perf_counter_ns()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        samples.append(time.perf_counter_ns() - t)
    samples.sort()
    return samples[len(samples) // 2]
base = median_ns(["/bin/true"])
dorv = median_ns([exe, "--version"])
ratio = dorv / base
print(f"startup: /bin/true median {base/1e3:.0f} us, dorv --version median {dorv/1e3:.0f} us, "
      f"ratio {ratio:.2f} (target <= 3)")
PY
