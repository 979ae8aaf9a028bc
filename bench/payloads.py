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


def shell_commands():
    """Typical commands an agent runs, by grammar ("bash", "powershell"): the commands of the hook
    payloads above first, then others of the same kinds. scripts/grammar-order parses them to find
    the parse states a decision visits."""
    payload = [json.loads(body) for body in hook_payloads("/repo").values()]
    bash = [p["tool_input"]["command"] for p in payload if p["tool_name"] == "Bash"]
    powershell = [p["tool_input"]["command"] for p in payload if p["tool_name"] == "PowerShell"]
    bash += [
        "ls", "pwd", "cat README.md", "cd src && ls -la", "git diff", "git log --oneline -20",
        "git add -A && git commit -m 'Fix the parser'", "git checkout -b feature/x",
        "git show HEAD~1 --stat", "git status --short | head -40", "cargo test 2>&1 | tail -30",
        "cargo clippy --all-targets -- -D warnings", "npm install", "npm run build",
        "npm test -- --watch=false", "pnpm lint", "python3 -m pytest -q tests/",
        "python3 -c 'import sys; print(sys.version)'", "pip install -r requirements.txt",
        "make -j8", "cmake --build build -j 8", "ctest --test-dir build --output-on-failure",
        "go test ./...", "go build -o bin/app ./cmd/app", "rg -n 'TODO' src/",
        "grep -rn \"fn main\" --include='*.rs' .", "find . -type f -name '*.py' | wc -l",
        "sed -n '1,80p' src/main.rs", "head -50 src/lib.rs", "tail -n 100 build.log",
        "wc -l src/*.rs", "mkdir -p out/tmp && cp a.txt out/tmp/", "mv old.txt new.txt",
        "rm -rf target/debug/incremental", "echo \"$HOME\" && echo $PATH",
        "export RUST_LOG=debug; cargo run -- --help", "for f in *.txt; do wc -l \"$f\"; done",
        "if [ -f Cargo.toml ]; then cargo check; fi", "test -d node_modules || npm ci",
        "cat <<'EOF' > notes.md\n# Notes\nfirst line\nEOF", "diff -u a.txt b.txt",
        "jq '.dependencies' package.json", "curl -s http://localhost:8080/health",
        "docker ps --format '{{.Names}}'", "chmod +x scripts/run.sh && ./scripts/run.sh",
        "ps aux | grep -v grep | grep server", "kill %1", "sleep 2; echo done",
        "tar -czf out.tar.gz dist/", "du -sh * | sort -h", "awk -F: '{print $1}' /etc/passwd",
        "xargs -n1 echo < list.txt", "time make test", "env | sort", "which python3",
        "gh pr view 12 --json title,body", "git stash && git pull --rebase && git stash pop",
        "python3 scripts/gen.py > out.json 2>/dev/null || true", "ls -la $(git rev-parse --show-toplevel)",
        "echo $((1 + 2))", "[[ -n \"$CI\" ]] && echo ci", "sort -u names.txt | uniq -c",
    ]
    powershell += [
        "Get-ChildItem", "Get-Content README.md", "Set-Location src; Get-ChildItem -Force",
        "dotnet build", "dotnet test --no-build", "git status", "Remove-Item -Recurse -Force bin",
        "Get-Process | Where-Object { $_.CPU -gt 100 }", "$env:PATH -split ';'",
        "Select-String -Path *.cs -Pattern 'class'", "New-Item -ItemType Directory -Path out",
        "Copy-Item a.txt b.txt", "Write-Output \"done $x\"", "npm run build",
        "Get-Content log.txt -Tail 50", "if (Test-Path out) { Remove-Item out -Recurse }",
    ]
    return {"bash": bash, "powershell": powershell}
