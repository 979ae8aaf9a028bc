#!/usr/bin/env python3
"""Records the session files the real agent CLIs (fetched by scripts/setup into
third_party/test-tools) write, offline against the scripted loopback upstream: a Claude Code
session of two turns (a Bash call, then a text; then a resumed turn and a /compact) and a Codex
session. The work folder becomes /repo, the home /home/agent; the session's random ids stay.

Usage: record_transcript.py claude|codex
Writes recordings/claude_session.jsonl or recordings/codex_rollout.jsonl."""
import glob, json, os, shutil, subprocess, sys, tempfile, time

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.abspath(os.path.join(here, "../../.."))
harness = sys.argv[1]
tmp = tempfile.mkdtemp(prefix="dorv-record-")
home, work = os.path.join(tmp, "home"), os.path.join(tmp, "work")
os.makedirs(os.path.join(home, ".codex"))
os.makedirs(work)
subprocess.run(["git", "init", "-q", work], check=True)
script = [{"bash": "ls"}, {"text": "The folder is empty."}, {"text": "Still empty."}] \
    if harness == "claude" else [{"exec": "ls"}, {"text": "The folder is empty."}]
open(os.path.join(tmp, "script.json"), "w").write(json.dumps(script))
port_file = os.path.join(tmp, "port")
srv = subprocess.Popen([sys.executable, os.path.join(top, "tests/main/launch/fake_messages.py"),
                        port_file, os.path.join(tmp, "log.jsonl"), os.path.join(tmp, "script.json")],
                       stdout=subprocess.DEVNULL)
while not os.path.exists(port_file):
    time.sleep(0.05)
port = open(port_file).read().strip()
env = {"HOME": home, "PATH": "/usr/bin:/bin", "IS_SANDBOX": "1", "DISABLE_TELEMETRY": "1",
       "DISABLE_AUTOUPDATER": "1"}


def run(cmd):
    return subprocess.run(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=120)


if harness == "claude":
    env.update(ANTHROPIC_BASE_URL="http://127.0.0.1:" + port,
               ANTHROPIC_API_KEY="sk-ant-api03-offline-test-key-000000")
    claude = os.path.join(top, "third_party/test-tools/claude/claude")
    first = run([claude, "-p", "What is in this folder?", "--output-format", "json",
                 "--dangerously-skip-permissions"])
    sid = json.loads(first.stdout)["session_id"]
    run([claude, "-p", "And now?", "--resume", sid, "--output-format", "json",
         "--dangerously-skip-permissions"])
    run([claude, "-p", "/compact", "--resume", sid, "--output-format", "json",
         "--dangerously-skip-permissions"])
    files = glob.glob(os.path.join(home, ".claude/projects/*/*.jsonl"))
    out = "claude_session.jsonl"
else:
    env.update(CODEX_HOME=os.path.join(home, ".codex"), FAKE_KEY="x")
    open(os.path.join(home, ".codex/config.toml"), "w").write(
        'model = "gpt-5.1-codex"\nmodel_provider = "fake"\n[model_providers.fake]\nname = "fake"\n'
        'base_url = "http://127.0.0.1:%s/v1"\nwire_api = "responses"\nenv_key = "FAKE_KEY"\n' % port)
    run([os.path.join(top, "third_party/test-tools/codex/codex"), "exec", "--json",
         "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
         "What is in this folder?"])
    files = glob.glob(os.path.join(home, ".codex/sessions/*/*/*/rollout-*.jsonl"))
    out = "codex_rollout.jsonl"
srv.terminate()


def trim(value, keep=False):
    """Long texts outside the conversation's own messages (system prompts, tool lists, file
    attachments) are shortened: the reader never looks at them, and the fixture stays small."""
    if isinstance(value, dict):
        return {k: trim(v, keep or k == "message") for k, v in value.items()}
    if isinstance(value, list):
        return [trim(v, keep) for v in value]
    if isinstance(value, str) and not keep and len(value) > 400:
        return value[:200] + "...[trimmed]"
    return value


lines = []
for path in sorted(files, key=os.path.getmtime):
    for l in open(path):
        if l.strip():
            l = l.rstrip("\n").replace(os.path.realpath(work), "/repo").replace(work, "/repo")
            l = l.replace(os.path.realpath(home), "/home/agent").replace(home, "/home/agent")
            l = l.replace(os.path.basename(tmp), "rec")
            lines.append(json.dumps(trim(json.loads(l)), ensure_ascii=False,
                                    separators=(",", ":")))
open(os.path.join(here, "recordings", out), "w").write("\n".join(lines) + "\n")
print("%s: %d lines from %d file(s)" % (out, len(lines), len(files)))
shutil.rmtree(tmp, ignore_errors=True)
