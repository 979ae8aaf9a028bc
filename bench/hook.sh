#!/usr/bin/env bash
# Whole-process time of one hook decision (`dorv __cmd-scan`, the payload on standard input) over
# typical payloads, beside `dorv --version` and /bin/true in the same rounds. Prints the median and
# p99 of each; the targets: every payload's median decision within 1.5x `dorv --version`, no
# payload's p99 over 50 ms.
# Usage: bench/hook.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: bench/hook.sh BUILD_DIR [RUNS]}"
runs="${2:-200}"
exe="$build/dorv"
[ -x "$exe" ] || { echo "hook: no dorv binary under $build" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" DORV_DAEMON_STATE_DIR="$tmp/state"
mkdir -p "$tmp/repo" && git -C "$tmp/repo" init -q

python3 - "$exe" "$runs" "$tmp/repo" "$(dirname "$0")" <<'PY'
import subprocess, sys, time
exe, runs, repo, here = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, here)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from payloads import hook_payloads

payloads = hook_payloads(repo)

def run_once(cmd, stdin):
    t = time.perf_counter_ns()
    subprocess.run(cmd, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter_ns() - t

# Round robin over every command, so a change of load on a shared machine weighs on all of them
# alike, and no payload repeats itself back to back (the repeat guard would refuse the same call
# after 200 in a row and the bench would time refusals).
cmds = {"/bin/true": (["/bin/true"], b""), "--version": ([exe, "--version"], b"")}
for name, body in payloads.items():
    cmds[name] = ([exe, "__cmd-scan"], body)
times = {name: [] for name in cmds}
for i in range(runs + 10):
    for name, (cmd, stdin) in cmds.items():
        ns = run_once(cmd, stdin)
        if i >= 10:  # the first rounds warm the page cache
            times[name].append(ns)

def stats(name):
    out = sorted(times[name])
    return out[len(out) // 2], out[min(len(out) - 1, int(len(out) * 0.99))]

def show(name, m, p):
    print(f"hook: {name:<12} median {m/1e6:6.2f} ms  p99 {p/1e6:6.2f} ms")

version = stats("--version")
show("/bin/true", *stats("/bin/true"))
show("--version", *version)
worst, slowest = 0, ("", 0)
for name in payloads:
    m, p = stats(name)
    worst = max(worst, p)
    if m > slowest[1]:
        slowest = (name, m)
    show(name, m, p)
ratio = slowest[1] / version[0]
print(f"hook: slowest decision ({slowest[0]}) median {slowest[1]/1e6:.2f} ms = {ratio:.2f}x "
      f"dorv --version (target <= 1.5), worst p99 {worst/1e6:.2f} ms (target <= 50)")
PY
