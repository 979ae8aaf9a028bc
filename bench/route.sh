#!/usr/bin/env bash
# `dorv --dry-run --deepseek` as a whole process against /bin/true, with warm caches and no
# network: a fresh model manifest and server settings cache in a temporary HOME, no `codex` on
# PATH. Prints both medians and their ratio; the target ratio is under 5.
# Usage: bench/route.sh BUILD_DIR [RUNS]
set -euo pipefail
build="${1:?usage: bench/route.sh BUILD_DIR [RUNS]}"
runs="${2:-200}"
exe="$build/dorv"
[ -x "$exe" ] || { echo "route: no dorv binary under $build" >&2; exit 1; }
src="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/.dorv/cache/models" "$tmp/.dorv/cache/server-settings" "$tmp/bin"
cat > "$tmp/.dorv/cache/models/manifest.json" <<'JSON'
{"schema_version":1,"source":"openai-models+openrouter-cross-check","checked_at":"2027-01-01T00:00:00Z","trigger":"nightly","families":{"sol":"gpt-6-sol","luna":"gpt-6-luna","terra":null},"defaults":{"codex":{"model":"gpt-6-sol","effort":"low"}}}
JSON
cp "$src/assets/server-settings.json" "$tmp/.dorv/cache/server-settings/server-settings.json"
export HOME="$tmp" DORV_DAEMON_STATE_DIR="$tmp/state" NO_CODEX_PATH="$tmp/bin"

python3 - "$exe" "$runs" <<'PY'
import os, subprocess, sys, time
exe, runs = sys.argv[1], int(sys.argv[2])
env = dict(os.environ, PATH=os.environ["NO_CODEX_PATH"])  # no `codex` to ask
def sample(cmd):
    for _ in range(10):
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    out = []
    for _ in range(runs):
        t = time.perf_counter_ns()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        out.append(time.perf_counter_ns() - t)
    out.sort()
    return out[len(out) // 2], out[len(out) // 10], out[len(out) * 9 // 10]
base = sample(["/bin/true"])
dry = sample([exe, "--dry-run", "--deepseek"])
print(f"route: /bin/true median {base[0]/1e3:.0f} us (p10 {base[1]/1e3:.0f}, p90 {base[2]/1e3:.0f}), "
      f"dorv --dry-run median {dry[0]/1e3:.0f} us (p10 {dry[1]/1e3:.0f}, p90 {dry[2]/1e3:.0f}), "
      f"ratio {dry[0]/base[0]:.2f} (target < 5)")
PY
