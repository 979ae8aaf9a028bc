#!/usr/bin/env bash
# Whole-process time of one hook decision (`dorv __cmd-scan`) on long pipelines up to the hook's
# 64 KiB command size: well formed, and with the mistakes that once sent the shell parser into
# seconds of error recovery (`|,` stages, bytes that are not UTF-8, empty stages). Prints each
# one's answer (allowed, rewritten, or refused as too complex) and median time to answer, then the
# slowest; the target: every answer within 100 ms in a release build, none near the hook's 10 s
# deadline.
# Usage: bench/hook_pipelines.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: bench/hook_pipelines.sh BUILD_DIR [RUNS]}"
runs="${2:-5}"
exe="$build/dorv"
[ -x "$exe" ] || { echo "hook_pipelines: no dorv binary under $build" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" DORV_DAEMON_STATE_DIR="$tmp/state"

python3 - "$exe" "$runs" <<'PY'
import subprocess, sys, time
exe, runs = sys.argv[1], int(sys.argv[2])
LIMIT = 64 * 1024

def pipeline(stage, mistake=b"", every=1, tail=b"rm -rf /tmp/x"):
    out, i = bytearray(), 0
    while len(out) + len(stage) + len(mistake) + len(tail) < LIMIT:
        out += stage
        if mistake and i % every == every // 2:
            out += mistake
        i += 1
    return bytes(out + tail)

def payload(cmd):
    # By hand: the command may hold bytes that are not UTF-8, which the hook reads as they are.
    return (b'{"session_id":"bench","hook_event_name":"PreToolUse","tool_name":"Bash",'
            b'"tool_input":{"command":"' + cmd + b'"},"cwd":"/tmp"}')

cases = {
    "well formed": pipeline(b"cat | "),
    "tight well formed": pipeline(b"a|"),
    "|, stages": pipeline(b"a|,", b"$( ", 25),
    "|, and empty": pipeline(b"cat |, | ", b"$( ", 25),
    "not UTF-8": pipeline(b"cat \xff\xfe| ", b";| "),
    "not UTF-8 mixed": pipeline(b"cat| \xff", b"( ", 25),
    "empty stages": pipeline(b"cat | | ", b"| ", 25),
    "tight empty": pipeline(b"cat| |"),
}

def answer(out, code):
    if b"too complex" in out:
        return "too complex"
    if b"too large to check" in out:
        return "deadline"
    if b"updatedInput" in out:
        return "rewritten"
    return "allowed" if code == 0 else f"refused ({code})"

slowest = ("", 0)
for name, cmd in cases.items():
    times = []
    for _ in range(runs):
        t = time.perf_counter_ns()
        r = subprocess.run([exe, "__cmd-scan"], input=payload(cmd), capture_output=True)
        times.append(time.perf_counter_ns() - t)
    times.sort()
    m = times[len(times) // 2]
    if m > slowest[1]:
        slowest = (name, m)
    print(f"hook_pipelines: {name:<18} {len(cmd):6d} bytes  {answer(r.stdout, r.returncode):<12}"
          f" median {m/1e6:8.2f} ms")
print(f"hook_pipelines: slowest ({slowest[0]}) median {slowest[1]/1e6:.2f} ms (target <= 100)")
PY
