// API sessions end to end: a real daemon in test mode runs turns of a fake agent CLI that answers
// print-mode turns with a small stream-json document.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/daemon_client/client.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The last argument is the message: "hang" ignores Ctrl+C and waits on a child whose pid it
// leaves in child.pid; anything else is answered at once.
constexpr const char* kFakeClaude = R"(#!/bin/sh
# Other dorv daemons on a shared host sweep processes marked as some dorv's children; the fake
# sheds the marker so that only its own daemon ever ends it.
if [ -n "$RAVELPROC_ORIGINATOR" ]; then
  exec env -u RAVELPROC_ORIGINATOR -u DORV_ORIGIN_START_TIME "$0" "$@"
fi
sid=""; prev=""; last=""
for a in "$@"; do
  if [ "$prev" = "--session-id" ] || [ "$prev" = "--resume" ]; then sid="$a"; fi
  prev="$a"; last="$a"
done
# Every argument whole (record separators between them, a group separator after the call), and
# the soul variables the turn was given.
for a in "$@"; do printf '%s\036' "$a"; done >> "$FAKE_DIR/argv.log"
printf '\035' >> "$FAKE_DIR/argv.log"
env | grep '^DORV_SOUL_' | sort >> "$FAKE_DIR/claude-soul.log"
printf '{"type":"system","subtype":"init","session_id":"%s"}\n' "$sid"
if [ "$last" = "hang" ]; then
  trap '' INT
  sleep 120 &
  echo $! > "$FAKE_DIR/child.pid"
  wait
  exit 0
fi
echo "a diagnostic" >&2
printf '{"type":"result","subtype":"success","result":"echo: %s"}\n' "$last"
)";

// The Antigravity CLI in print mode: it announces its conversation (a new one, or the one it was
// asked to continue), notes whether the session overlay folder it was given exists, and reports
// the turn's verdict in its result event.
constexpr const char* kFakeAgy = R"(#!/bin/sh
if [ -n "$RAVELPROC_ORIGINATOR" ]; then
  exec env -u RAVELPROC_ORIGINATOR -u DORV_ORIGIN_START_TIME "$0" "$@"
fi
conv="conv-new"; dir=""; prompt=""; prev=""
for a in "$@"; do
  case "$prev" in
    --conversation) conv="$a" ;;
    --add-dir) dir="$a" ;;
    --print) prompt="$a" ;;
  esac
  prev="$a"
done
printf '%s
' "$*" >> "$FAKE_DIR/agy-args.log"
[ -n "$dir" ] && [ -f "$dir/.agents/hooks.json" ] && echo "$dir" >> "$FAKE_DIR/agy-overlay.log"
env | grep '^DORV_SOUL_' | sort >> "$FAKE_DIR/agy-soul.log"
printf '{"event":"init","conversation_id":"%s"}
' "$conv"
echo "agy diagnostic" >&2
status=SUCCESS
[ "$prompt" = "fail" ] && status=ERROR
printf '{"event":"result","result":{"conversation_id":"%s","status":"%s"}}
' "$conv" "$status"
)";

int run(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string stat_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return std::string((std::istreambuf_iterator<char>(stat)), {});
}

// A zombie waiting for its reaper has ended.
bool alive(pid_t pid) {
  auto s = stat_of(pid);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

class DaemonApiSessions : public ::testing::Test {
 protected:
  test::TempDir tmp{"dorv-api-sessions"};
  fs::path home = tmp.path() / "home", state = tmp.path() / "state", bin = tmp.path() / "bin",
           work = tmp.path() / "work";
  state_files::DaemonInfo info;
  std::string host;

  std::string env() const {
    return "env HOME='" + home.string() + "' DORV_DAEMON_STATE_DIR='" + state.string() +
           "' DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 FAKE_DIR='" + tmp.path().string() +
           "' PATH='" + bin.string() + ":" + std::getenv("PATH") + "' ";
  }
  void start_daemon() {
    ASSERT_EQ(run(env() + DORV_EXE " daemon restart"), 0);
    auto i = state_files::read_daemon_info_file(state / "daemon.json");
    ASSERT_TRUE(i.has_value());
    info = *i;
    ASSERT_TRUE(info.dashboard_port && info.api_token);
    host = "127.0.0.1:" + std::to_string(*info.dashboard_port);
  }
  void SetUp() override {
    for (const auto& d : {home, bin, work}) fs::create_directories(d);
    std::ofstream(bin / "claude") << kFakeClaude;
    fs::permissions(bin / "claude", fs::perms::owner_all);
    std::ofstream(bin / "agy") << kFakeAgy;
    fs::permissions(bin / "agy", fs::perms::owner_all);
    start_daemon();
  }
  void TearDown() override {
    // A daemon that never started has pid 0, and kill(0) would end the test runner's own group.
    if (!daemon_client::shutdown_daemon(state) && info.pid > 0)
      ::kill(static_cast<pid_t>(info.pid), SIGKILL);
    std::ifstream pidf(tmp.path() / "child.pid");
    if (pid_t p = 0; pidf >> p && p > 0) ::kill(p, SIGKILL);
  }
  test::HttpReply api(std::string_view method, std::string_view target, std::string_view body = {},
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
    test::HttpConnection c(*info.dashboard_port);
    extra.emplace_back("Host", host);
    extra.emplace_back("Authorization", "Bearer " + *info.api_token);
    return c.request(method, target, extra, body);
  }
  std::string create(const std::string& backend = "claude") {
    auto r = api("POST", "/v1/sessions",
                 json{{"backend", backend}, {"cwd", work.string()}, {"origin", "test"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).value("id", "");
  }
  json show(const std::string& id) { return json::parse(api("GET", "/v1/sessions/" + id).body); }
  // Polls until the session leaves "running".
  json settled(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      auto s = show(id);
      if (s["state"] != "running" && s["state"] != "interrupting") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return show(id);
  }
  test::HttpReply turn(const std::string& id, const std::string& message,
                       std::optional<std::string> key = std::nullopt, bool interrupt = false) {
    std::vector<std::pair<std::string, std::string>> h;
    if (key) h.emplace_back("Idempotency-Key", *key);
    return api("POST", "/v1/sessions/" + id + "/turns",
               json{{"message", message}, {"interrupt_running", interrupt}}.dump(), h);
  }
  // The fake Claude's calls, each its arguments whole.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string text = test::slurp(tmp.path() / "argv.log");
    std::size_t start = 0;
    for (auto end = text.find('\035'); end != std::string::npos;
         start = end + 1, end = text.find('\035', start)) {
      std::vector<std::string> argv;
      const std::string call = text.substr(start, end - start);
      for (std::size_t a = 0, b = call.find('\036'); b != std::string::npos;
           a = b + 1, b = call.find('\036', a))
        argv.push_back(call.substr(a, b - a));
      out.push_back(std::move(argv));
    }
    return out;
  }
  pid_t child_pid() {
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(tmp.path() / "child.pid");
      if (pid_t p = 0; in >> p && p > 0) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
};

TEST_F(DaemonApiSessions, TurnsRunResumeAndReplay) {
  auto id = create();
  ASSERT_FALSE(id.empty());
  auto rec = show(id);
  EXPECT_EQ(rec["state"], "starting");
  EXPECT_EQ(rec["origin"], "test");
  EXPECT_EQ(rec["next_event_cursor"], 1);
  EXPECT_FALSE(rec.contains("name"));

  auto first = turn(id, "hello", "k1");
  ASSERT_EQ(first.status, 202) << first.body;
  auto started = json::parse(first.body);
  EXPECT_EQ(started["status"], "started");
  EXPECT_EQ(started["generation"], 1);
  auto done = settled(id);
  EXPECT_EQ(done["state"], "idle");
  ASSERT_EQ(done["turns"].size(), 1u);
  EXPECT_EQ(done["turns"][0]["state"], "completed");
  EXPECT_EQ(done["turns"][0]["disposition"], "exit_0");
  EXPECT_TRUE(done["turns"][0].contains("root_identity"));
  const std::string provider = done.value("provider_session_id", "");
  EXPECT_EQ(provider.size(), 36u);
  std::vector<std::string> kinds;
  for (const auto& e : done["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "provider_identity"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "backend_malformed"), 1);  // the stderr line
  EXPECT_TRUE(fs::exists(state / "logs" / "api" / id / "1.jsonl"));

  // The same key and body answer the first turn again; another body under it is a conflict.
  auto replay = turn(id, "hello", "k1");
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(
      replay.body,
      json({{"session_id", id}, {"turn_id", started["turn_id"]}, {"status", "replayed"}}).dump());
  auto conflict = turn(id, "hello", "k1", true);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(
      conflict.body,
      R"({"code":"idempotency_conflict","message":"Idempotency-Key was reused with a different request"})");

  // The second turn resumes the provider conversation the first one announced.
  ASSERT_EQ(turn(id, "again").status, 202);
  EXPECT_EQ(settled(id)["turns"][1]["state"], "completed");
  auto argv = calls();
  ASSERT_EQ(argv.size(), 2u);
  auto after = [](const std::vector<std::string>& a, const std::string& flag) {
    auto it = std::find(a.begin(), a.end(), flag);
    return it != a.end() && it + 1 != a.end() ? *(it + 1) : std::string();
  };
  EXPECT_EQ(after(argv[0], "--session-id"), provider);
  EXPECT_EQ(after(argv[1], "--resume"), provider);

  auto events = api("GET", "/v1/sessions/" + id + "/events?after=1&limit=2");
  ASSERT_EQ(events.status, 200);
  auto page = json::parse(events.body);
  ASSERT_EQ(page["events"].size(), 2u);
  EXPECT_EQ(page["events"][0]["cursor"], 2);
  EXPECT_EQ(page["next_cursor"], 3);

  auto list = json::parse(api("GET", "/v1/sessions").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
}

// Antigravity turns: print mode with stream-json, the session overlay (with dorv's hooks) given
// and kept while the turn runs, the conversation announced by the CLI resumed by the next turn,
// and a result that reports an error failing the turn.
TEST_F(DaemonApiSessions, AntigravityTurnsResumeTheirConversation) {
  // The soul of the working directory reaches each turn's environment.
  const fs::path soul = tmp.path() / "soul";
  fs::create_directories(soul);
  std::ofstream(soul / "SOUL.md") << "# the soul\n";
  ASSERT_EQ(
      run("cd '" + work.string() + "' && " + env() + DORV_EXE " set-soul '" + soul.string() + "'"),
      0);
  auto id = create("antigravity");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(turn(id, "hello").status, 202);
  auto done = settled(id);
  ASSERT_EQ(done["turns"].size(), 1u);
  EXPECT_EQ(done["turns"][0]["state"], "completed") << done.dump();
  EXPECT_EQ(done.value("provider_session_id", ""), "conv-new");
  std::vector<std::string> kinds;
  for (const auto& e : done["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "backend_result"), 1) << done.dump();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "backend_diagnostic"), 1) << done.dump();

  ASSERT_EQ(turn(id, "fail").status, 202);
  auto failed = settled(id);
  ASSERT_EQ(failed["turns"].size(), 2u);
  EXPECT_EQ(failed["turns"][1]["state"], "failed");
  EXPECT_EQ(failed["turns"][1]["disposition"], "backend_result_error");

  std::ifstream args(tmp.path() / "agy-args.log");
  std::string l1, l2;
  std::getline(args, l1);
  std::getline(args, l2);
  for (const auto& l : {l1, l2}) {
    EXPECT_NE(l.find("--print "), std::string::npos) << l;
    EXPECT_NE(l.find("--output-format stream-json"), std::string::npos) << l;
    EXPECT_NE(l.find("--add-dir "), std::string::npos) << l;
  }
  EXPECT_EQ(l1.find("--conversation"), std::string::npos) << l1;
  EXPECT_NE(l2.find("--conversation conv-new"), std::string::npos) << l2;
  // The overlay stood while each turn ran and is gone once the turn has ended.
  std::ifstream overlays(tmp.path() / "agy-overlay.log");
  std::vector<std::string> dirs;
  for (std::string d; std::getline(overlays, d);) dirs.push_back(d);
  ASSERT_EQ(dirs.size(), 2u) << l1;
  for (int i = 0; i < 100 && fs::exists(dirs[1]); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(dirs[0]));
  EXPECT_FALSE(fs::exists(dirs[1]));
  const std::string souls = test::slurp(tmp.path() / "agy-soul.log");
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = souls.find(what); at != std::string::npos; at = souls.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("DORV_SOUL_PATH="), 2u) << souls;
  EXPECT_EQ(count("SOUL.md\n"), 2u) << souls;
  EXPECT_EQ(count("DORV_SOUL_SOURCE="), 2u) << souls;
}

// A Claude turn gets the API session's MCP configuration: the board server of this launch's
// bridge in its one --mcp-config, the board and password paragraphs after the launch's own
// prompt, and, once the working directory has a soul, the soul's prompt after them and its
// variables in the turn's environment.
TEST_F(DaemonApiSessions, ClaudeTurnsGetTheSessionMcpConfigurationAndTheSoul) {
  // A `uv` on the daemon's PATH gives the launch its board bridge; it is never run here.
  std::ofstream(bin / "uv") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "uv", fs::perms::owner_all);
  auto run_turn = [&](const std::string& message) {
    auto id = create();
    EXPECT_EQ(turn(id, message).status, 202);
    EXPECT_EQ(settled(id)["turns"][0]["state"], "completed");
  };
  struct Seen {
    std::vector<json> configs;
    std::string prompt;
  };
  auto seen = [](const std::vector<std::string>& argv) {
    Seen s;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      if (argv[i].starts_with("--mcp-config=")) s.configs.push_back(json::parse(argv[i].substr(13)));
      if (argv[i] == "--append-system-prompt" && i + 1 < argv.size()) s.prompt = argv[i + 1];
    }
    return s;
  };
  const std::string board = "You are connected to dorv's agent bulletin board through the `dorv`";
  const std::string password = "Passwords and sudo: when a command needs root or sudo";

  run_turn("plain");
  auto first = calls();
  ASSERT_EQ(first.size(), 1u);
  auto plain = seen(first[0]);
  ASSERT_EQ(plain.configs.size(), 1u) << plain.prompt;
  const json& servers = plain.configs[0]["mcpServers"];
  ASSERT_EQ(servers.size(), 1u) << servers.dump();
  EXPECT_EQ(servers["dorv"]["cwd"], work.string());
  EXPECT_EQ(servers["dorv"]["timeoutSeconds"], 600);
  EXPECT_EQ(servers["dorv"]["command"], (bin / "uv").string());
  const auto b = plain.prompt.find(board), p = plain.prompt.find(password);
  ASSERT_NE(b, std::string::npos) << plain.prompt;
  EXPECT_GT(b, 0u);  // after the launch's own prompt
  EXPECT_GT(p, b);
  EXPECT_EQ(plain.prompt.find("Active soul:"), std::string::npos);
  EXPECT_EQ(test::slurp(tmp.path() / "claude-soul.log"), "");

  const fs::path soul = tmp.path() / "soul";
  fs::create_directories(soul);
  std::ofstream(soul / "SOUL.md") << "# the soul\n";
  ASSERT_EQ(
      run("cd '" + work.string() + "' && " + env() + DORV_EXE " set-soul '" + soul.string() + "'"),
      0);
  run_turn("souled");
  auto second = calls();
  ASSERT_EQ(second.size(), 2u);
  auto souled = seen(second[1]);
  ASSERT_EQ(souled.configs.size(), 1u);
  EXPECT_EQ(souled.configs[0], plain.configs[0]);
  // The soul's prompt follows the builder's instructions, after a blank line.
  const auto s = souled.prompt.find("\n\nActive soul: read " + (soul / "SOUL.md").string());
  ASSERT_NE(s, std::string::npos) << souled.prompt;
  EXPECT_GT(s, souled.prompt.find(password));
  EXPECT_EQ(souled.prompt.substr(0, s), plain.prompt);
  EXPECT_NE(test::slurp(tmp.path() / "claude-soul.log").find("DORV_SOUL_PATH="),
            std::string::npos);
}

// The pinned Claude Code as the agent of an API session, offline against a scripted upstream: it
// takes the session's --mcp-config, and the model's request carries the board and password
// paragraphs and then the soul's prompt.
TEST_F(DaemonApiSessions, RealClaudeTakesTheSessionMcpConfigurationAndTheSoul) {
  const fs::path claude = test::real_claude_path();
  if (!fs::exists(claude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  fs::remove(bin / "claude");
  fs::create_symlink(claude, bin / "claude");
  std::ofstream(bin / "uv") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "uv", fs::perms::owner_all);
  const fs::path soul = tmp.path() / "soul";
  fs::create_directories(soul);
  std::ofstream(soul / "SOUL.md") << "# Careful\nBe careful.\n";
  ASSERT_EQ(
      run("cd '" + work.string() + "' && " + env() + DORV_EXE " set-soul '" + soul.string() + "'"),
      0);
  test::FakeMessagesUpstream upstream(tmp.path(), R"([{"text":"Noted."}])");
  ASSERT_TRUE(upstream.ready());
  // The daemon's environment is what its turns inherit.
  ASSERT_EQ(run(env() + "ANTHROPIC_BASE_URL=" + upstream.base_url() +
                " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
                "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 " DORV_EXE " daemon restart"),
            0);
  auto i = state_files::read_daemon_info_file(state / "daemon.json");
  ASSERT_TRUE(i && i->dashboard_port && i->api_token);
  info = *i;
  host = "127.0.0.1:" + std::to_string(*info.dashboard_port);
  auto id = create();
  ASSERT_EQ(turn(id, "hello").status, 202);
  auto done = settled(id);
  ASSERT_EQ(done["turns"].size(), 1u);
  EXPECT_EQ(done["turns"][0]["state"], "completed") << done.dump();
  const std::string requests = upstream.requests();
  const auto board = requests.find("You are connected to dorv's agent bulletin board");
  const auto password = requests.find("Passwords and sudo: when a command needs root or sudo");
  const auto souled = requests.find("Active soul: read " + (soul / "SOUL.md").string());
  ASSERT_NE(board, std::string::npos) << requests.substr(0, 4000);
  ASSERT_NE(password, std::string::npos);
  ASSERT_NE(souled, std::string::npos);
  EXPECT_LT(board, password);
  EXPECT_LT(password, souled);
}

TEST_F(DaemonApiSessions, RouteAnswersForBadRequests) {
  auto id = create();
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/sessions", R"({"backend":"claude","cwd":"relative"})", 400,
       R"({"code":"invalid_request","message":"request violates the session contract"})"},
      {"POST", "/v1/sessions", R"({"backend":"Claude","cwd":"/"})", 400,
       R"({"code":"invalid_request","message":"expected typed backend and cwd"})"},
      {"GET", "/v1/sessions/sess-0-0", "", 404,
       R"({"code":"not_found","message":"session not found"})"},
      {"POST", "/v1/sessions/" + id + "/turns", R"({"message":"   "})", 400,
       R"({"code":"invalid_request","message":"message must be non-empty and at most 64 KiB"})"},
      {"POST", "/v1/sessions/" + id + "/interrupt", "", 409,
       R"({"code":"session_not_running","message":"no active API turn"})"},
      {"DELETE", "/v1/sessions/sess-0-0", "", 404,
       R"({"code":"not_found","message":"session not found"})"},
  };
  for (const auto& c : cases) {
    auto r = api(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
  }
}

TEST_F(DaemonApiSessions, InterruptBusyAndTerminateEndTheProcessTree) {
  auto id = create();
  ASSERT_EQ(turn(id, "hang").status, 202);
  pid_t child = child_pid();
  ASSERT_GT(child, 0);
  auto busy = turn(id, "more");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"code":"session_busy","message":"an API turn is already active"})");

  // The backend ignores Ctrl+C: after the grace period its whole tree is killed.
  auto t0 = std::chrono::steady_clock::now();
  auto intr = api("POST", "/v1/sessions/" + id + "/interrupt");
  EXPECT_EQ(intr.status, 200);
  EXPECT_EQ(intr.body, R"({"status":"interrupted","forced":true})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  auto s = settled(id);
  EXPECT_EQ(s["state"], "idle") << s.dump();
  EXPECT_EQ(s["turns"][0]["state"], "interrupted");
  EXPECT_EQ(s["turns"][0]["disposition"], "forced_interrupt");
  for (int i = 0; i < 40 && alive(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive(child)) << stat_of(child);

  fs::remove(tmp.path() / "child.pid");
  ASSERT_EQ(turn(id, "hang").status, 202);
  child = child_pid();
  ASSERT_GT(child, 0);
  auto del = api("DELETE", "/v1/sessions/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"status":"terminated"})");
  s = show(id);
  EXPECT_EQ(s["state"], "terminated");
  EXPECT_EQ(s["turns"][1]["state"], "killed");
  EXPECT_EQ(s["turns"][1]["disposition"], "terminal_kill");
  for (int i = 0; i < 40 && alive(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive(child)) << stat_of(child);
  auto sealed = turn(id, "after");
  EXPECT_EQ(sealed.status, 409);
  EXPECT_EQ(sealed.body,
            R"({"code":"session_terminated","message":"session has been terminated"})");
}

TEST_F(DaemonApiSessions, RestartFailsTheInterruptedTurnAndTheNextDropsTheRecord) {
  auto id = create();
  ASSERT_EQ(turn(id, "hang").status, 202);
  ASSERT_GT(child_pid(), 0);
  start_daemon();
  auto s = show(id);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_EQ(s["last_error"],
            "daemon restarted while a turn was active; provider process ownership was not "
            "recovered");
  EXPECT_EQ(s["turns"][0]["state"], "failed");
  EXPECT_EQ(s["turns"][0]["disposition"], "daemon_restart");
  start_daemon();
  EXPECT_EQ(api("GET", "/v1/sessions/" + id).status, 404);
}

TEST_F(DaemonApiSessions, InjectionsQueueDeliverAndDeduplicate) {
  auto id = create();
  auto inject = [&](json body) {
    return api("POST", "/v1/sessions/" + id + "/inject", body.dump());
  };
  // An idle session takes the injection as a turn at once.
  auto first = inject({{"message", "hello"}, {"client_msg_id", "m1"}, {"from", "agent-a"}});
  ASSERT_EQ(first.status, 202) << first.body;
  auto o1 = json::parse(first.body);
  EXPECT_EQ(o1["state"], "delivered");
  EXPECT_EQ(o1["seq"], 1);
  EXPECT_EQ(o1["duplicate"], false);
  EXPECT_TRUE(o1["turn_id"].get<std::string>().starts_with("turn-1-"));
  EXPECT_EQ(settled(id)["turns"][0]["state"], "completed");

  auto dup = inject({{"message", "hello"}, {"client_msg_id", "m1"}, {"from", "agent-a"}});
  EXPECT_EQ(dup.status, 202);
  EXPECT_EQ(json::parse(dup.body)["duplicate"], true);
  EXPECT_EQ(json::parse(dup.body)["turn_id"], o1["turn_id"]);
  auto conflict = inject({{"message", "other"}, {"client_msg_id", "m1"}, {"from", "agent-a"}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(
      conflict.body,
      R"({"code":"injection_conflict","message":"client_msg_id was reused with a different message or kind"})");

  // While a turn runs, directives queue; a later one of the same sender supersedes the earlier.
  ASSERT_EQ(turn(id, "hang").status, 202);
  ASSERT_GT(child_pid(), 0);
  auto q2 =
      json::parse(inject({{"message", "two"}, {"client_msg_id", "m2"}, {"from", "agent-a"}}).body);
  EXPECT_EQ(q2["state"], "queued");
  auto q3 = json::parse(
      inject({{"message", "three"}, {"client_msg_id", "m3"}, {"from", "agent-a"}}).body);
  EXPECT_EQ(q3["state"], "queued");
  auto s = show(id);
  ASSERT_EQ(s["injections"].size(), 3u);
  EXPECT_EQ(s["injections"][1]["state"], "superseded");
  EXPECT_EQ(s["injections"][1]["superseded_by_seq"], 3);

  // An interrupting injection ends the running turn and goes ahead of the queue.
  auto now = json::parse(
      inject({{"message", "urgent"}, {"client_msg_id", "m4"}, {"interrupt", true}}).body);
  EXPECT_EQ(now["state"], "delivered");
  s = settled(id);
  EXPECT_EQ(s["turns"][1]["state"], "interrupted");
  // When the urgent turn ends, the watcher delivers the queued directive.
  // Claimed ("delivering") comes before its turn is begun: wait until it has settled.
  auto pending = [&] {
    auto st = show(id)["injections"][2]["state"];
    return st == "queued" || st == "delivering";
  };
  for (int i = 0; i < 400 && pending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s = settled(id);
  EXPECT_EQ(s["injections"][2]["state"], "delivered") << s.dump();
  EXPECT_EQ(s["injections"][1]["state"], "superseded");
  EXPECT_EQ(s["turns"].size(), 4u);

  ASSERT_EQ(api("DELETE", "/v1/sessions/" + id).status, 200);
  auto sealed = inject({{"message", "late"}, {"client_msg_id", "m5"}});
  EXPECT_EQ(sealed.status, 409);
  EXPECT_EQ(sealed.body,
            R"({"code":"session_sealed","message":"session is terminated; injection rejected"})");
  EXPECT_EQ(inject({{"message", "hello"}, {"client_msg_id", "m1"}, {"from", "agent-a"}}).status,
            202);
}

struct CliRun {
  int code = -1;
  std::string out, err;
};

TEST_F(DaemonApiSessions, InjectAndSessionNewCommands) {
  auto cli = [&](const std::string& args) {
    const auto out = tmp.path() / "cli.out", err = tmp.path() / "cli.err";
    int st = std::system((env() + "DORV_BOARD_ID= DORV_SESSION_ID= " DORV_EXE " " + args + " >'" +
                          out.string() + "' 2>'" + err.string() + "'")
                             .c_str());
    auto slurp = [](const fs::path& p) {
      std::ifstream in(p);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    return CliRun{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
  };
  EXPECT_EQ(cli("session new --backend Claude").code, 2);
  auto made = cli("session new --cwd '" + work.string() + "'");
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  EXPECT_TRUE(id.starts_with("sess-"));

  auto first = cli("inject " + id + " hello");
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("[dorv] injection seq 1: delivered (turn turn-1-"))
      << first.out;
  auto again = cli("inject " + id + " hello");
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(again.out.ends_with(") [duplicate client_msg_id; not delivered again]\n"))
      << again.out;
  auto from = show(id)["injections"][0];
  EXPECT_EQ(from["from"], "");  // DORV_BOARD_ID set and empty is the sender as it stands
  EXPECT_TRUE(from["client_msg_id"].get<std::string>().starts_with("cli-"));
  EXPECT_EQ(from["client_msg_id"].get<std::string>().size(), 20u);

  settled(id);
  ASSERT_EQ(turn(id, "hang").status, 202);
  ASSERT_GT(child_pid(), 0);
  auto detached = cli("inject " + id + " later --detach --from me");
  EXPECT_EQ(detached.code, 0);
  EXPECT_EQ(detached.out, "[dorv] injection seq 2: queued\n");
  auto waited = cli("inject " + id + " later2 --timeout 0 --from you --json");
  EXPECT_EQ(waited.code, 0);
  auto j = json::parse(waited.out);
  EXPECT_EQ(j["state"], "queued");
  EXPECT_EQ(j["note"],
            "still queued after 0s; the running turn has not ended. It stays queued and is "
            "delivered at the next turn boundary");

  auto missing = cli("inject sess-0-0 hi");
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("[dorv] inject failed: not_found: ")) << missing.err;
  EXPECT_TRUE(missing.err.ends_with(" (HTTP 404)\n"));
  auto missing_json = cli("inject sess-0-0 hi --json");
  EXPECT_EQ(missing_json.code, 1);
  EXPECT_TRUE(missing_json.err.empty());
  EXPECT_EQ(json::parse(missing_json.out).begin().key(), "accepted");
  EXPECT_EQ(json::parse(missing_json.out)["accepted"], false);
}

// The session's board card follows its turns: filed without a lease at creation, leased by the
// running turn, the lease cleared when the turn ends and released by an interrupt; a sender whose
// queued directive was superseded is told on the board.
TEST_F(DaemonApiSessions, TheBoardCardFollowsTheTurnsAndSendersAreTold) {
  auto id = create();
  auto card = [&] {
    auto r = api("GET", "/v1/board/agents?state=all");
    EXPECT_EQ(r.status, 200) << r.body;
    const json listed = json::parse(r.body);
    for (const auto& a : listed["agents"])
      if (a["id"] == id) return a;
    return json();
  };
  auto filed = card();
  ASSERT_FALSE(filed.is_null()) << api("GET", "/v1/board/agents?state=all").body;
  EXPECT_EQ(filed["kind"], "claude");
  EXPECT_EQ(filed["state"], "idle");
  EXPECT_EQ(filed["lease_expires_ms"], 0);

  ASSERT_EQ(turn(id, "quick").status, 202);
  EXPECT_EQ(settled(id)["turns"][0]["state"], "completed");
  // The lease is cleared just after the turn's end is stored.
  json after = card();
  for (int i = 0; i < 200 && after["state"] != "idle"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    after = card();
  }
  EXPECT_EQ(after["state"], "idle") << after.dump();
  EXPECT_GT(after["last_active_ms"].get<std::uint64_t>(), 0u);

  ASSERT_EQ(turn(id, "hang").status, 202);
  ASSERT_GT(child_pid(), 0);
  auto running = card();
  EXPECT_EQ(running["state"], "active") << running.dump();
  EXPECT_GT(running["lease_remaining_ms"].get<std::uint64_t>(), 200'000u);

  auto intr = api("POST", "/v1/sessions/" + id + "/interrupt");
  EXPECT_EQ(intr.status, 200) << intr.body;
  EXPECT_EQ(card()["state"], "idle");

  fs::remove(tmp.path() / "child.pid");
  ASSERT_EQ(turn(id, "hang").status, 202);
  ASSERT_GT(child_pid(), 0);
  auto inject = [&](const char* msg, const char* mid) {
    return api("POST", "/v1/sessions/" + id + "/inject",
               json{{"message", msg}, {"client_msg_id", mid}, {"from", "agent-b"}}.dump());
  };
  ASSERT_EQ(json::parse(inject("one", "n1").body)["state"], "queued");
  ASSERT_EQ(json::parse(inject("two", "n2").body)["state"], "queued");
  auto notes = api("GET", "/v1/board/messages?to=agent-b");
  ASSERT_EQ(notes.status, 200) << notes.body;
  EXPECT_NE(notes.body.find("Directive #1 for " + id + " was superseded by your directive #2."),
            std::string::npos)
      << notes.body;
  EXPECT_NE(notes.body.find(R"("from":"dorv")"), std::string::npos) << notes.body;

  EXPECT_EQ(api("DELETE", "/v1/sessions/" + id).status, 200);
  EXPECT_EQ(card()["state"], "idle");
}

}  // namespace
}  // namespace dorv::daemon
