#!/usr/bin/env python3
"""The dashboard page in headless Chromium against a real daemon with sessions.

Starts a daemon in a temporary home through `dorv ui --no-open`, gives it sessions, launch
records, a Ctrl+C event, telemetry, tool runs and a marked process, then drives the page through
ChromeDriver (W3C WebDriver over loopback): the header, every tab, deep links that survive a
reload, and the purge and reap confirmations. Screenshots are saved in the build tree.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

DORV = sys.argv[1]
SHOTS = sys.argv[2]
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    print("chromium or chromedriver is not installed; skipping")
    sys.exit(77)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, what, limit=15.0):
    end = time.time() + limit
    last = None
    while time.time() < end:
        try:
            last = pred()
            if last:
                return last
        except Exception as e:  # the page may be mid-render
            last = e
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": [
                "--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                "--no-first-run", "--disable-background-networking", "--disable-sync",
                "--disable-component-update", "--disable-default-apps", "--disable-extensions",
                "--metrics-recording-only", "--no-default-browser-check",
                "--user-data-dir=" + tempfile.mkdtemp(prefix="dorv-chromium-")]}}}}
        self.sid = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError("webdriver %s %s: %s" % (method, path, e.read()[:500]))

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.sid, path), body)

    def go(self, url):
        self.s("POST", "/url", {"url": url})

    def url(self):
        return self.s("GET", "/url")

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def click_text(self, tag, text):
        return self.js("""
            for (const e of document.querySelectorAll(arguments[0]))
              if (e.innerText.trim() === arguments[1]) { e.click(); return true; }
            return false;""", tag, text)

    def click(self, using, value):
        """A real click through WebDriver (a script click would block on the page's confirm)."""
        try:
            found = self.s("POST", "/element", {"using": using, "value": value})
        except RuntimeError:
            return False
        self.s("POST", "/element/%s/click" % list(found.values())[0], {})
        return True

    def alert_text(self):
        try:
            return self.s("GET", "/alert/text")
        except RuntimeError:
            return None

    def accept(self):
        self.s("POST", "/alert/accept", {})

    def dismiss(self):
        self.s("POST", "/alert/dismiss", {})

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        png = base64.b64decode(self.s("GET", "/screenshot"))
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(png)

    def quit(self):
        try:
            self.call("DELETE", "/session/" + self.sid)
        except Exception:
            pass


def main():
    home = tempfile.mkdtemp(prefix="dorv-dash-home-")
    # A test-mode daemon runs no periodic sweeps and ends by itself once idle, so a run stopped
    # half-way leaves nothing behind that reaps other tests' processes; the process view still
    # needs its host scans.
    env = dict(os.environ, HOME=home, DORV_DAEMON_STATE_DIR=os.path.join(home, "state"),
               DORV_DAEMON_TEST_MODE="1", DORV_DAEMON_TEST_HOST_SCANS="1")
    env.pop("USERPROFILE", None)
    try:
        return run(home, env)
    finally:
        subprocess.run([DORV, "daemon", "stop"], env=env, capture_output=True, timeout=30)
        shutil.rmtree(home, ignore_errors=True)


def run(home, env):
    state = env["DORV_DAEMON_STATE_DIR"]
    out = subprocess.run([DORV, "ui", "--no-open"], env=env, capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, "ui --no-open exits 0: %r" % (out.stderr,))
    url = out.stdout.strip()
    check(url.startswith("http://127.0.0.1:") and "/?token=" in url and len(out.stdout.splitlines()) == 1,
          "ui prints one line, the URL: %r" % out.stdout)
    base = url.split("/?")[0]
    token = url.split("token=")[1]
    port = int(base.rsplit(":", 1)[1])
    cookie = "dorv_dashboard_token=" + token

    def post(path, body):
        req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Cookie": cookie, "Host": "127.0.0.1:%d" % port})
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()

    # `ui --json` wins over --no-open and prints the state document itself.
    js = subprocess.run([DORV, "ui", "--json", "--no-open"], env=env, capture_output=True, text=True, timeout=30)
    check(js.returncode == 0 and json.loads(js.stdout)["daemon"]["dashboard_port"] == port,
          "ui --json prints /state.json: %r" % (js.stdout[:200] + js.stderr,))
    # `dorv log` posts a real report with the variables the daemon exports to its sessions.
    logged = subprocess.run([DORV, "log", "-c", "make lint", "--fail-on-no-server"], capture_output=True, text=True,
                            timeout=30, env=dict(env, DORV_DAEMON_HTTP_SERVER=base, DORV_DAEMON_HTTP_TOKEN=token,
                                                 DORV_MARK="seen"))
    check(logged.returncode == 0, "dorv log posts: %r" % logged.stderr)

    # A marked process for the process view, which the test reaps through the page.
    victim = subprocess.Popen(["sleep", "300"], env=dict(env, RAVELPROC_ORIGINATOR="DORV:%d" % os.getpid()))
    # Sessions: a live one (its worker is this test), an exited one, and a launch record.
    sessions = os.path.join(state, "sessions")
    os.makedirs(sessions, exist_ok=True)
    now_ms = int(time.time() * 1000)
    for sid, live in (("sess-live", True), ("sess-done", False)):
        snap = {"id": sid, "kind": "pty", "backend": "claude", "launch_mode": "pty", "repo_root": "/tmp/repo",
                "command": ["claude", "--dangerously-skip-permissions"], "cwd": "/tmp/repo/" + sid,
                "name": sid, "created_at": now_ms - (1000 if live else 60000), "detachable": True,
                "background": True, "attachable": True, "repeat_interval_secs": None,
                "repeat_next_run_at": None, "repeat_running": False, "daemon_pid": 0,
                "worker_pid": os.getpid() if live else 1, "worker_port": 4321, "root_pid": None,
                "daemon_pid_start": 0, "worker_pid_start": 0, "root_pid_start": 0,
                "exit_code": None if live else 0, "exited_at": None if live else now_ms - 30000, "ctrl_c": None}
        with open(os.path.join(sessions, sid + ".json"), "w") as f:
            json.dump(snap, f)
    with open(os.path.join(sessions, "hostile.json"), "w") as f:
        f.write('{"id": "<img src=x onerror=alert(1)>", "kind": "pty", "command": []')  # malformed: skipped
    os.makedirs(os.path.join(state, "launches"), exist_ok=True)
    with open(os.path.join(state, "launches", "l1.json"), "w") as f:
        json.dump({"id": "l1", "source": "cli", "dorv_pid": 1, "backend": "codex", "launch_mode": "pty",
                   "cwd": "/tmp/other", "repo_root": None, "command": ["codex"], "dorv_argv": ["dorv", "--codex"],
                   "launched_at_ms": now_ms - 120000, "exited_at_ms": now_ms - 100000, "exit_code": 2,
                   "failure_reason": None, "metered_warning": None, "soul": None}, f)
    os.makedirs(os.path.join(state, "ctrl_c_events"), exist_ok=True)
    with open(os.path.join(state, "ctrl_c_events", "%013d-77.json" % now_ms), "w") as f:
        json.dump({"pid": 77, "observed_at_ms": now_ms - 5, "exit_at_ms": now_ms, "elapsed_ms": 5,
                   "kind": "direct", "exit_code": 130, "cwd": "/tmp/repo"}, f)
    check(post("/telemetry/log", {"parent_pid": 4242, "time_ms": now_ms, "cmd": "cargo test",
                                  "cwd": "/tmp/repo"})[0] == 200, "telemetry post")
    post("/telemetry/log", {"parent_pid": 4242, "time_ms": now_ms, "cmd": "<b>not bold</b>", "cwd": "/tmp/repo"})
    post("/tools/event", {"event": "finish", "id": "t1", "name": "pytest", "start_time_ms": now_ms - 15000,
                          "end_time_ms": now_ms - 14000, "exit_code": 0, "stderr_tail": None})
    post("/tools/event", {"event": "start", "id": "t2", "name": "cargo build", "start_time_ms": now_ms - 2000,
                          "end_time_ms": None, "exit_code": None, "stderr_tail": None})

    # Two agents on the board in one worktree: the Repos view lists them under "Board".
    with open(os.path.join(state, "daemon.json")) as f:
        api_token = json.load(f)["api_token"]
    for agent in ("agent-7", "agent-8"):
        req = urllib.request.Request(
            base + "/v1/board/agents", method="POST",
            data=json.dumps({"id": agent, "worktree": "/tmp/repo", "repo": "acme/widgets",
                             "working_on": "tests"}).encode(),
            headers={"Authorization": "Bearer " + api_token, "Host": "127.0.0.1:%d" % port,
                     "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            check(r.status == 200, "board card for %s: %d" % (agent, r.status))

    dport = free_port()
    driver_proc = subprocess.Popen([DRIVER, "--port=%d" % dport], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
    wd = None
    try:
        wait_for(lambda: socket.create_connection(("127.0.0.1", dport), 0.2), "chromedriver")
        wd = WebDriver(dport)
        # The capability address turns into a cookie and a clean address.
        wd.go(url)
        wait_for(lambda: "live / " in (wd.text("#counts") or ""), "the header counts")
        check(wd.url() == base + "/", "the token leaves the address: %s" % wd.url())
        meta = wd.text("#meta")
        check(meta.startswith("pid ") and " · ipc " in meta and " · ui %d · v" % port in meta and " · up " in meta,
              "header line: %r" % meta)
        counts = wd.text("#counts")
        check("1 live / 3 sessions" in counts and "0 tracked" in counts and "0 repos" in counts,
              "header counts: %r" % counts)
        check([t.strip() for t in wd.js("return [...document.querySelectorAll('nav a')].map(a => a.innerText)")]
              == ["Sessions", "Garbage", "Repos", "Ctrl-C", "Tools", "Telemetry", "Processes", "Souls"], "tab order")
        view = wd.text("#view")
        check("sess-live" in view and "sess-done" in view and "launch-l1" in view, "session rows: %r" % view)
        check(wd.js("return document.querySelectorAll('img').length") == 0, "no markup from the state folder")
        wd.shot("01-sessions")

        for tab, expect in (("Ctrl-C", "130"), ("Tools", "pytest"), ("Repos", "nothing here")):
            wd.click_text("nav a", tab)
            wait_for(lambda: expect in (wd.text("#view") or ""), tab)
            check(wd.url() == base + "/" + tab.lower(), "%s address: %s" % (tab, wd.url()))
            wd.shot("02-" + tab.lower())
            if tab == "Repos":
                repos = wd.text("#view")
                check("Board" in repos and "acme/widgets" in repos and "agent-7" in repos and "agent-8" in repos,
                      "board cards in the Repos view: %r" % repos)
            if tab == "Tools":
                tools = wd.text("#view")
                check("cargo build" in tools and "running" in tools and "last 10s" in tools,
                      "tool runs: %r" % tools)

        # Telemetry: the per-pid table links to a detail view that is a deep link.
        wd.click_text("nav a", "Telemetry")
        wait_for(lambda: "4242" in (wd.text("#view") or ""), "telemetry summary")
        wd.click_text("a", "4242")
        wait_for(lambda: "cargo test" in (wd.text("#view") or ""), "telemetry detail")
        check(wd.url() == base + "/telemetry/4242", "detail address: %s" % wd.url())
        check("<b>not bold</b>" in wd.text("#view") and wd.js("return document.querySelectorAll('#view b').length") == 0,
              "commands are shown as text")
        wd.go(base + "/telemetry/4242")  # reload of the deep link
        wait_for(lambda: "cargo test" in (wd.text("#view") or ""), "detail after reload")
        wd.shot("03-telemetry-detail")
        wd.js("history.back()")
        wait_for(lambda: wd.url() == base + "/telemetry", "back to the summary")
        wd.go(base + "/telemetry/%d" % os.getpid())
        wait_for(lambda: "make lint" in (wd.text("#view") or ""), "the report of dorv log")

        # Processes: the marked sleep, its reap confirmation (dismissed, then accepted).
        wd.go(base + "/processes")
        wait_for(lambda: "sleep 300" in (wd.text("#view") or ""), "the marked process")
        wd.shot("04-processes")
        reap_button = 'button[data-pid="%d"]' % victim.pid
        check(wd.click("css selector", reap_button), "a reap button for pid %d" % victim.pid)
        alert = wait_for(wd.alert_text, "the reap confirmation")
        check(alert == "Kill pid %d and every descendant?" % victim.pid, "reap confirmation: %r" % alert)
        wd.dismiss()
        time.sleep(0.5)
        check(victim.poll() is None, "a dismissed confirmation kills nothing")
        wd.click("css selector", reap_button)
        wait_for(wd.alert_text, "the reap confirmation again")
        wd.accept()
        wait_for(lambda: victim.poll() is not None, "the reaped process to end")
        check(victim.returncode == -signal.SIGKILL, "reaped with the kill signal: %r" % victim.returncode)
        # The narrowed view of one launch, as a deep link.
        wd.go(base + "/processes/%d/123" % os.getpid())
        wait_for(lambda: "launch pid %d" % os.getpid() in (wd.text("#view") or ""), "the narrowed process view")
        wd.shot("05-processes-one-launch")

        # Garbage: the registry is not in this build, so the page is given rows to offer; the
        # confirmation, the post and the failure alert are the real ones.
        wd.go(base + "/garbage")
        wait_for(lambda: wd.text("#view") is not None, "garbage tab")
        wd.js("""
            const real = window.fetch;
            window.fetch = async (u, o) => {
              const r = await real(u, o);
              if (u !== '/state.json') return r;
              const s = await r.json();
              s.gc = [{id: 7, kind: 'worktree', path: '/tmp/repo-wt', repo_root: '/tmp/repo', live_locked: false, state: 'reclaimable'},
                      {id: 8, kind: 'worktree', path: '/tmp/repo-busy', repo_root: '/tmp/repo', live_locked: true, state: 'pinned', reason: 'spared: live session'}];
              s.stats.gc_by_kind = {worktree: 2}; s.stats.gc_count = 2;
              return new Response(JSON.stringify(s), {status: 200});
            };
            return refresh();""")
        wait_for(lambda: "Purge all worktree (2)" in (wd.text("#view") or ""), "purge button")
        check(wd.js("return [...document.querySelectorAll('#view button')].filter(b => b.innerText === 'Delete').length") == 1,
              "only the unlocked row has a Delete button")
        wd.shot("06-garbage")
        wd.click("xpath", "//button[normalize-space()='Purge all worktree (2)']")
        check(wait_for(wd.alert_text, "purge confirmation") == "Purge all 2 worktree entries?", "purge confirmation")
        wd.accept()
        # The daemon's registry answers the purge (nothing of the kind is tracked): no alert.
        time.sleep(1)
        check(wd.alert_text() is None, "purge answered without a failure alert")
        wd.click("xpath", "//button[normalize-space()='Delete']")
        confirm = wait_for(wd.alert_text, "delete confirmation")
        check(confirm == "Delete this worktree?\n/tmp/repo-wt\nRemoves the directory from disk and drops the tracking row.",
              "delete confirmation: %r" % confirm)
        wd.dismiss()

        wd.go(base + "/souls")
        wait_for(lambda: wd.text("#view") is not None, "souls tab")
        wd.shot("07-souls")

        # A browser without the cookie (a fresh session) is refused.
        wd.js("return 0")
        req = urllib.request.Request(base + "/state.json", headers={"Host": "127.0.0.1:%d" % port})
        try:
            urllib.request.urlopen(req, timeout=5)
            check(False, "state.json without the capability is refused")
        except urllib.error.HTTPError as e:
            check(e.code == 403, "refused with 403: %d" % e.code)

        # The daemon going away shows in the header.
        subprocess.run([DORV, "daemon", "stop"], env=env, capture_output=True, timeout=30)
        wait_for(lambda: (wd.text("#lost") or "").startswith("connection lost: "), "connection lost", 20)
        wd.shot("08-connection-lost")
    finally:
        if wd:
            wd.quit()
        driver_proc.terminate()
        driver_proc.wait(10)
        if victim.poll() is None:
            victim.kill()
        subprocess.run([DORV, "daemon", "stop"], env=env, capture_output=True, timeout=30)
        shutil.rmtree(home, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("dashboard browser test passed; screenshots in", SHOTS)
    return 0


sys.exit(main())
