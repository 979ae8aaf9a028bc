#!/usr/bin/env python3
"""Records an event stream of the real agent CLIs (fetched by scripts/setup into
third_party/test-tools) offline against the scripted loopback upstreams, trimmed for the renderer
tests: bulky members the renderer never reads are emptied and the work folder becomes /repo.

Usage: record.py claude|codex NAME 'SCRIPT_JSON' 'PROMPT'
  claude script: [{"bash":"ls"}, {"tool":"Write","input":{...}}, {"text":"done"}]
  codex script:  [{"shell":"ls"}, {"text":"done"}]
Writes recordings/<harness>_NAME.jsonl (and, for Codex, the session log's turn as
recordings/codex_NAME.rollout.jsonl)."""
import glob, json, os, shutil, subprocess, sys, tempfile, time

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.abspath(os.path.join(here, "../../.."))
harness, name, script, prompt = sys.argv[1:5]
tmp = tempfile.mkdtemp(prefix="dorv-record-")
home, work = os.path.join(tmp, "home"), os.path.join(tmp, "work")
os.makedirs(os.path.join(home, ".codex"))
os.makedirs(work)
subprocess.run(["git", "init", "-q", work], check=True)
open(os.path.join(tmp, "script.json"), "w").write(script)
server = os.path.join(top, "tests/main/launch/fake_messages.py") if harness == "claude" else \
    os.path.join(here, "fake_responses.py")
port_file = os.path.join(tmp, "port")
srv = subprocess.Popen([sys.executable, server, port_file, os.path.join(tmp, "log.jsonl"),
                        os.path.join(tmp, "script.json")], stdout=subprocess.DEVNULL)
while not os.path.exists(port_file):
    time.sleep(0.05)
port = open(port_file).read().strip()
env = {"HOME": home, "PATH": "/usr/bin:/bin", "IS_SANDBOX": "1", "DISABLE_TELEMETRY": "1",
       "DISABLE_AUTOUPDATER": "1"}
if harness == "claude":
    env.update(ANTHROPIC_BASE_URL="http://127.0.0.1:" + port,
               ANTHROPIC_API_KEY="sk-ant-api03-offline-test-key-000000")
    cmd = [os.path.join(top, "third_party/test-tools/claude/claude"), "-p", prompt,
           "--output-format", "stream-json", "--verbose", "--include-partial-messages",
           "--dangerously-skip-permissions"]
else:
    env.update(CODEX_HOME=os.path.join(home, ".codex"), FAKE_KEY="x")
    open(os.path.join(home, ".codex/config.toml"), "w").write(
        'model = "gpt-5.1-codex"\nmodel_provider = "fake"\n[model_providers.fake]\nname = "fake"\n'
        'base_url = "http://127.0.0.1:%s/v1"\nwire_api = "responses"\nenv_key = "FAKE_KEY"\n' % port)
    cmd = [os.path.join(top, "third_party/test-tools/codex/codex"), "exec", "--json",
           "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", prompt]
out = subprocess.run(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                     text=True, timeout=120).stdout
srv.terminate()


def trim(event):
    if event.get("type") == "system" and event.get("subtype") == "init":
        for k, v in list(event.items()):
            if isinstance(v, (list, dict)):
                event[k] = type(v)()
    for k in ("uuid", "api_message_id"):
        event.pop(k, None)
    if event.get("type") == "result":
        usage = event.get("usage", {})
        event["modelUsage"] = {}
        event["usage"] = {k: usage.get(k, 0) for k in ("input_tokens", "output_tokens")}
    return json.dumps(event, ensure_ascii=False, separators=(",", ":")).replace(work, "/repo")


lines = [trim(json.loads(l)) for l in out.splitlines() if l.strip()]
os.makedirs(os.path.join(here, "recordings"), exist_ok=True)
open(os.path.join(here, "recordings", "%s_%s.jsonl" % (harness, name)), "w").write(
    "\n".join(lines) + "\n")
if harness == "codex":
    kept = []
    for path in glob.glob(os.path.join(home, ".codex/sessions/*/*/*/rollout-*.jsonl")):
        for l in open(path):
            e, p = json.loads(l), None
            p = e.get("payload") if isinstance(e.get("payload"), dict) else {}
            if e.get("type") == "event_msg" and (
                    p.get("type") in ("task_started", "turn_started", "patch_apply_end") or
                    (p.get("type") == "item_completed" and p.get("item", {}).get("type") == "FileChange")):
                kept.append(json.dumps(e, separators=(",", ":")).replace(work, "/repo"))
    open(os.path.join(here, "recordings", "codex_%s.rollout.jsonl" % name), "w").write(
        "\n".join(kept) + "\n")
shutil.rmtree(tmp, ignore_errors=True)
