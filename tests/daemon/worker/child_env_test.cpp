// The agent environment a worker builds, the board identity it registers under, and the
// harness-specific last touches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/antigravity_launch.hpp"
#include "agents/soul/config.hpp"
#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "core/http_server/server.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "daemon/worker/antigravity_launch.hpp"
#include "daemon/worker/backend_launch.hpp"
#include "daemon/worker/board_registration.hpp"
#include "daemon/worker/child_env.hpp"
#include "daemon/worker/worker_shared.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"
#include "test_support/thread_names.hpp"

namespace ws = dorv::daemon::worker;
namespace fs = std::filesystem;
using ws::EnvList;

namespace {

std::vector<std::string> values(const EnvList& env, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    if (k == name) out.push_back(v);
  return out;
}

std::size_t count_ci(const EnvList& env, std::string_view name) {
  return std::count_if(env.begin(), env.end(),
                       [&](const auto& p) { return common::ascii::iequals(p.first, name); });
}

// The process environment a test controls: HOME in a temp folder, the switches at their defaults.
struct ChildEnv : ::testing::Test {
  dorv::test::TempDir tmp{"dorv-child-env"};
  dorv::test::ScopedEnv home{"HOME", tmp.path().string()};
  dorv::test::ScopedEnv state{"DORV_DAEMON_STATE_DIR", (tmp.path() / "state").string()};
  dorv::test::ScopedEnv nounset{"DORV_NO_BASH_NOUNSET", std::nullopt};
  dorv::test::ScopedEnv scratch{"DORV_SESSION_TMP", std::nullopt};
};
}  // namespace

TEST_F(ChildEnv, ClientPairsOverrideTheBaseByExactName) {
  EnvList base = {{"PATH", "/bin"}, {"LANG", "C"}};
  auto env = ws::build_session_child_env(base, {{"PATH", "/usr/bin"}, {"lang", "x"}}, false);
  EXPECT_EQ(values(env, "PATH"), std::vector<std::string>{"/usr/bin"});
  EXPECT_EQ(values(env, "LANG"), std::vector<std::string>{"C"});
  EXPECT_EQ(values(env, "lang"), std::vector<std::string>{"x"});  // appended, not merged
  EXPECT_EQ(env.front().first, "PATH");                           // kept its place
}

TEST_F(ChildEnv, MarkersAreSetAfresh) {
  EnvList base = {{"in_dorv", "0"},
                  {"RAVELPROC_IS_DAEMON", "1"},
                  {"PYTHONUTF8", "0"},
                  {"DORV_SOUL_DIR", "/old"},
                  {"PATH", "/bin"}};
  auto env = ws::build_session_child_env(base, {}, false);
  EXPECT_EQ(count_ci(env, "IN_DORV"), 1u);
  EXPECT_EQ(values(env, "IN_DORV"), std::vector<std::string>{"1"});
  EXPECT_EQ(count_ci(env, "RAVELPROC_IS_DAEMON"), 0u);
  EXPECT_EQ(count_ci(env, "DORV_SOUL_DIR"), 0u);
  EXPECT_EQ(values(env, "PYTHONUTF8"), std::vector<std::string>{"1"});
  EXPECT_EQ(values(env, "PYTHONIOENCODING"), std::vector<std::string>{"utf-8"});
  EXPECT_EQ(values(env, "RAVELPROC_ORIGINATOR"),
            std::vector<std::string>{"DORV:" + std::to_string(::getpid())});
  EXPECT_EQ(values(env, "TMPDIR"), std::vector<std::string>{(tmp.path() / ".dorv/tmp").string()});
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".dorv" / "worktrees"));
  EXPECT_EQ(values(env, "WINELOADERNOEXEC"), std::vector<std::string>{"1"});
  ASSERT_EQ(values(env, "BASH_ENV").size(), 1u);
  EXPECT_TRUE(fs::exists(values(env, "BASH_ENV")[0]));
}

TEST_F(ChildEnv, UnsafeModeComesFromThePlanAndTheExactPair) {
  struct Case {
    EnvList client;
    bool plan_unsafe;
    std::size_t unsafe_pairs;
  };
  const std::vector<Case> cases = {
      {{{"DORV_UNSAFE_MODE", "1"}}, false, 0},  // the plan decides in the first step
      {{{"DORV_UNSAFE_MODE", "1"}}, true, 1},
      {{{"dorv_unsafe_mode", "1"}}, true, 1},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    auto env = ws::build_session_child_env({{"PATH", "/bin"}}, c.client, c.plan_unsafe);
    EXPECT_EQ(count_ci(env, "DORV_UNSAFE_MODE"), c.unsafe_pairs);
    if (c.unsafe_pairs) {
      // Unsafe mode leaves the bash prelude unarmed and drops an explicit gate.
      EXPECT_TRUE(values(env, "BASH_ENV").empty());
    }
  }
}

TEST_F(ChildEnv, SessionIdIsInheritedOrMade) {
  auto env = ws::build_session_child_env(
      {{"PATH", "/bin"}, {"DORV_SESSION_ID", ""}, {"CLAUDE_CODE_SESSION_ID", "abc"}}, {}, false);
  EXPECT_EQ(values(env, "DORV_SESSION_ID"), std::vector<std::string>{"abc"});
  auto made = ws::build_session_child_env({{"PATH", "/bin"}}, {}, false);
  ASSERT_EQ(values(made, "DORV_SESSION_ID").size(), 1u);
  EXPECT_EQ(values(made, "DORV_SESSION_ID")[0].rfind("dorv-" + std::to_string(::getpid()) + "-", 0),
            0u);
}

TEST_F(ChildEnv, CommandGateAutoNeedsTheProgramAndNoExplicitGate) {
  fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "tap") << "#!/bin/sh\n";
  fs::permissions(bin / "tap", fs::perms::owner_all);
  const std::string path = bin.string();
  EXPECT_EQ(ws::cmd_gate_auto_env({{"DORV_CMD_GATE_AUTO", " Yes "}, {"PATH", path}}),
            (std::pair<std::string, std::string>{"DORV_CMD_GATE", "enforce"}));
  EXPECT_FALSE(
      ws::cmd_gate_auto_env({{"DORV_CMD_GATE_AUTO", "1"}, {"DORV_CMD_GATE", "0"}, {"PATH", path}}));
  EXPECT_FALSE(ws::cmd_gate_auto_env({{"DORV_CMD_GATE_AUTO", "1"}, {"PATH", "/nonexistent"}}));
  EXPECT_FALSE(ws::cmd_gate_auto_env({{"DORV_CMD_GATE_AUTO", "nah"}, {"PATH", path}}));
  EXPECT_FALSE(ws::cmd_gate_auto_env(
      {{"DORV_CMD_GATE_AUTO", "1"}, {"DORV_CMD_GATE_PREFIX", "gatekeeper"}, {"PATH", path}}));
}

TEST_F(ChildEnv, RemovalRootsFollowAnExistingPwd) {
  fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo / ".git");
  auto env = ws::build_session_child_env({{"PATH", "/bin"}, {"PWD", repo.string()}}, {}, false);
  ASSERT_EQ(values(env, "DORV_RM_ROOTS").size(), 1u);
  EXPECT_NE(values(env, "DORV_RM_ROOTS")[0].find("repo"), std::string::npos);
  // A PWD that names a missing folder is ignored in favour of the current directory.
  auto missing = ws::build_session_child_env(
      {{"PATH", "/bin"}, {"PWD", (tmp.path() / "gone").string()}, {"DORV_RM_ROOTS", "/stale"}}, {},
      false);
  for (const auto& v : values(missing, "DORV_RM_ROOTS")) EXPECT_NE(v, "/stale");
}

TEST(BoardIdentity, FromTheClientEnvironment) {
  struct Case {
    EnvList env;
    ws::BoardIdentity want;
  };
  const std::vector<Case> cases = {
      {{}, {"sess-1", std::nullopt}},
      {{{"IN_DORV", "1"}, {"DORV_SESSION_ID", "P"}}, {"sess-1", "P"}},
      {{{"DORV_BOARD_ID", "x"}}, {"x", std::nullopt}},
      {{{"DORV_BOARD_ID", "x"}, {"DORV_BOARD_OWNER", "x"}}, {"x", std::nullopt}},
      {{{"DORV_BOARD_ID", "x"}, {"DORV_BOARD_OWNER", "o"}}, {"x", "o"}},
      // Inherited from the launching agent: this agent gets its own id under that parent.
      {{{"IN_DORV", "1"}, {"DORV_BOARD_ID", "P"}, {"DORV_BOARD_OWNER", "P"}}, {"sess-1", "P"}},
      {{{"DORV_SESSION_ID", " s "}, {"DORV_BOARD_PARENT", "q"}}, {"s", "q"}},
      {{{"dorv_board_id", "  "}, {"DORV_SESSION_ID", "s"}}, {"s", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::resolve_board_identity("sess-1", c.env), c.want);

  EnvList env = {{"dorv_board_owner", "old"}, {"PATH", "/bin"}};
  ws::apply_board_env(env, {"me", "P"});
  EXPECT_EQ(env, (EnvList{{"PATH", "/bin"},
                          {"DORV_BOARD_ID", "me"},
                          {"DORV_BOARD_OWNER", "me"},
                          {"DORV_BOARD_PARENT", "P"}}));
}

TEST(BoardRegistration, ReleasesOnceAndWithoutADaemonSilently) {
  dorv::test::TempDir tmp{"dorv-board"};
  auto reg = ws::register_board_agent(tmp.path(), {"a", std::nullopt}, std::nullopt, "claude");
  EXPECT_FALSE(reg->released());
  reg->release();
  reg->release();
  EXPECT_TRUE(reg->released());
  // Within a minute no touch is due; a clock that went back touches at once.
  auto shared = std::make_shared<ws::BoardRegistration>(tmp.path(), "c", common::unix_ms_now());
  shared->touch_if_due();
  EXPECT_LE(common::unix_ms_now() - shared->last_touch_ms(), 60000u);
  auto back =
      std::make_shared<ws::BoardRegistration>(tmp.path(), "d", common::unix_ms_now() + 3600000);
  back->touch_if_due();
  EXPECT_LE(back->last_touch_ms(), common::unix_ms_now());
}

// A board route that reads each post and never answers, so every post runs to its time limit.
class SilentBoard {
 public:
  SilentBoard() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 8) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        std::string got;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        // Read until the poster gives up and closes: a post that does not bound itself hangs.
        while (!st.stop_requested()) {
          const int ready = ::poll(&q, 1, 100);
          if (ready == 0) continue;
          const ssize_t n = ready < 0 ? -1 : ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lk(mu_);
          posts_.push_back(got.substr(got.find("\r\n\r\n") + 4));
        }
        ::close(c);
      }
    });
  }
  ~SilentBoard() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> posts_;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// The refresh post runs on a thread the registration owns: dropping the registration mid-post
// waits for that post, then releases, and leaves no thread behind.
TEST(BoardRegistration, TheTouchThreadIsJoinedByItsRegistration) {
  dorv::test::TempDir tmp{"dorv-board"};
  SilentBoard board;
  ASSERT_NE(board.port(), 0);
  dorv::daemon::state_files::DaemonInfo info;
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.dashboard_port = board.port();
  info.api_token = "token";
  ASSERT_TRUE(dorv::daemon::state_files::write_daemon_info_file(
      dorv::daemon::state_files::daemon_info_path(tmp.path()), info));
  const std::string name = common::kernel_thread_name("dorv-worker-board-touch");
  {
    auto reg =
        std::make_shared<ws::BoardRegistration>(tmp.path(), "e", common::unix_ms_now() + 3600000);
    reg->touch_if_due();
    // The touch is on its way (and holds the registration's lock) when the registration goes.
    ASSERT_TRUE(dorv::test::eventually([&] { return board.accepted() == 1; }));
  }
  EXPECT_TRUE(dorv::test::threads_named_become(name, 0));
  // The board records a post once its poster has hung up.
  EXPECT_TRUE(dorv::test::eventually([&] { return board.posts().size() >= 2; },
                                     std::chrono::milliseconds(5000)));
  const auto posts = board.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], R"({"id":"e","active":true})");
  EXPECT_EQ(posts[1], R"({"id":"e","release":true})");
}

// A post goes to the daemon named by daemon.json with its token, straight past any proxy of the
// environment; each way it fails says why.
TEST(BoardRegistration, APostGivesTheReplyOrWhyThereIsNone) {
  namespace hs = dorv::http_server;
  dorv::test::TempDir tmp{"dorv-board"};
  const nlohmann::ordered_json card = {{"id", "p"}, {"active", true}};
  auto missing = ws::post_board_agent(tmp.path(), card);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("board post: "), std::string::npos);

  std::mutex mu;
  std::vector<std::string> seen;
  auto server = hs::Server::bind_loopback(0, {}, [&](hs::Request req) {
    auto body = req.read_body(1 << 16);
    {
      std::lock_guard lk(mu);
      seen.push_back(std::string(req.method()) + " " + std::string(req.target()) + " " +
                     std::string(req.header("Authorization").value_or("-")) + " " +
                     body.value_or("?"));
    }
    const bool refuse = body && body->find("\"refused\"") != std::string::npos;
    std::move(req).respond(
        {static_cast<std::uint16_t>(refuse ? 403 : 200), {}, R"({"conflicts":[]})"});
  });
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->start("board-test"));
  dorv::daemon::state_files::DaemonInfo info;
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.dashboard_port = (*server)->port();
  ASSERT_TRUE(dorv::daemon::state_files::write_daemon_info_file(
      dorv::daemon::state_files::daemon_info_path(tmp.path()), info));
  auto no_token = ws::post_board_agent(tmp.path(), card);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "board post: the daemon has no API listener");

  info.api_token = "tok";
  ASSERT_TRUE(dorv::daemon::state_files::write_daemon_info_file(
      dorv::daemon::state_files::daemon_info_path(tmp.path()), info));
  dorv::test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  auto ok = ws::post_board_agent(tmp.path(), card);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->dump(), R"({"conflicts":[]})");
  auto refused = ws::post_board_agent(tmp.path(), {{"id", "refused"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "board post: the daemon answered 403");
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"(POST /v1/board/agents Bearer tok {"id":"p","active":true})");
}

// A worker's Codex-backed Claude launch starts the gateway through its services, keeps it for the
// session and points the agent at it; without the service it says the gateway is unavailable.
TEST(BackendLaunch, ACodexRouteStartsTheWorkersGateway) {
  namespace fr = dorv::foreground_runtime;
  dorv::test::TempDir home;
  dorv::test::ScopedEnv env_home("HOME", home.path().string());
  dorv::launch_plan::LaunchPlan plan;
  plan.backend = dorv::launch_plan::HarnessKind::Claude;
  plan.model_provider = dorv::launch_plan::ModelProvider::Codex;
  fr::HookTables tables;
  tables.hook_settings = [] { return fr::Json::object(); };
  tables.unsafe_hook_settings = tables.hook_settings;
  tables.agent_lifecycle_hooks = tables.hook_settings;
  tables.cwd_changed_hooks = tables.hook_settings;
  tables.upsert_scanner_hook = [](fr::Json&) {};
  tables.drop_installed_scanner_hooks = [](fr::Json&, const fs::path&,
                                           const std::optional<fs::path>&) {};
  tables.repo_hooks = [](const fs::path&, bool) -> std::optional<fr::Json> { return {}; };
  auto alive = std::make_shared<int>(1);
  int starts = 0;
  const fr::GatewayStarter start =
      [&](const fr::CodexBridgeSettings&) -> fr::PrepResult<fr::RunningGateway> {
    ++starts;
    return fr::RunningGateway{"http://127.0.0.1:4321", "tok-w", alive};
  };
  auto r = ws::prepare_backend_launch(ws::WorkerServices{tables, &start}, plan, {{"PATH", "/bin"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(values(r->env, "ANTHROPIC_BASE_URL"),
            std::vector<std::string>{"http://127.0.0.1:4321"});
  EXPECT_EQ(values(r->env, "ANTHROPIC_AUTH_TOKEN"), std::vector<std::string>{"tok-w"});
  ASSERT_TRUE(r->foreground);
  EXPECT_EQ(r->foreground->gateway, alive) << "the session keeps its gateway running";

  auto none = ws::prepare_backend_launch(ws::WorkerServices{tables}, plan, {{"PATH", "/bin"}});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("not available"), std::string::npos)
      << none.error().message();
}

TEST(BackendLaunch, AntigravityOwnsItsBoardAndHookDispatch) {
  dorv::launch_plan::LaunchPlan plan;
  plan.backend = dorv::launch_plan::HarnessKind::Antigravity;
  const dorv::foreground_runtime::HookTables tables;
  auto r = ws::prepare_backend_launch(
      ws::WorkerServices{tables}, plan,
      {{"DORV_SESSION_ID", " abc "}, {"dorv_hook_dispatch", "0"}, {"PATH", "/bin"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(values(r->env, "DORV_BOARD_OWNER"), std::vector<std::string>{"abc"});
  EXPECT_EQ(count_ci(r->env, "DORV_HOOK_DISPATCH"), 1u);
  EXPECT_EQ(values(r->env, "DORV_HOOK_DISPATCH"), std::vector<std::string>{"1"});
  EXPECT_TRUE(r->notices.empty());

  plan.unsafe_mode = true;
  auto unsafe = ws::prepare_backend_launch(
      ws::WorkerServices{tables}, plan,
      {{"DORV_BOARD_OWNER", "keep"}, {"dorv_hook_dispatch", "0"}, {"DORV_BOARD_ID", "b"}});
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(values(unsafe->env, "DORV_BOARD_OWNER"), std::vector<std::string>{"keep"});
  EXPECT_EQ(values(unsafe->env, "dorv_hook_dispatch"), std::vector<std::string>{"0"});
}

TEST(BackendLaunch, PinnedSelectionNoticeIsGreenOnlyOnATerminal) {
  dorv::launch_plan::LaunchPlan plan;
  EXPECT_FALSE(ws::pinned_model_notice(plan, true));
  plan.pinned_from_previous_selection = true;
  plan.allowed_models = {"a", "b"};
  const std::string text =
      "[dorv] info: no --model given; pinned to previous model selection: a, b";
  EXPECT_EQ(ws::pinned_model_notice(plan, false), text);
  EXPECT_EQ(ws::pinned_model_notice(plan, true), "\x1b[32m" + text + "\x1b[0m");
}

TEST(AntigravityLaunch, OverlayArgumentsFollowTheProgram) {
  EXPECT_EQ(
      dorv::antigravity_launch::overlay_command_line({"agy", "--x", "y"}, "/o",
                                                     fs::path("/o/s.json")),
      (std::vector<std::string>{"agy", "--add-dir", "/o", "--settings", "/o/s.json", "--x", "y"}));
  EXPECT_EQ(dorv::antigravity_launch::overlay_command_line({"agy"}, "/o", std::nullopt),
            (std::vector<std::string>{"agy", "--add-dir", "/o"}));
  dorv::launch_plan::LaunchPlan plan;
  plan.command = {"agy", "run"};
  auto plain = dorv::antigravity_launch::prepare_antigravity_launch(plan);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->command, plan.command);
  EXPECT_FALSE(plain->overlay);
  plan.antigravity_overlay.emplace();
  fs::path dir;
  {
    auto overlaid = dorv::antigravity_launch::prepare_antigravity_launch(plan);
    ASSERT_TRUE(overlaid) << overlaid.error().message();
    ASSERT_TRUE(overlaid->overlay);
    dir = overlaid->overlay->dir();
    EXPECT_EQ(overlaid->command,
              (std::vector<std::string>{"agy", "--add-dir", dir.string(), "run"}));
    EXPECT_TRUE(fs::exists(dir / ".agents" / "hooks.json"));
  }
  EXPECT_FALSE(fs::exists(dir)) << "the overlay goes with the launch";
}

TEST(AntigravityLaunch, TheSessionSoulReachesTheOverlayUnlessSoulsAreOff) {
  dorv::test::TempHome home;
  dorv::test::TempDir soul_dir, work;
  dorv::test::write_file(soul_dir.path() / "SOUL.md", "# persona");
  dorv::test::write_file(soul_dir.path() / "skills" / "review" / "SKILL.md",
                         "---\nname: review\n---\nLook twice.\n");
  dorv::soul::SoulsConfig config;
  config.default_binding = dorv::soul::SoulBinding{
      soul_dir.path().string(), dorv::soul::SoulSourceKind::local_dir, std::nullopt, 1};
  ASSERT_TRUE(dorv::soul::save_souls_config(home.path(), config));
  dorv::test::ScopedEnv on("DORV_NO_SOUL", std::nullopt);

  dorv::launch_plan::LaunchPlan plan;
  plan.command = {"agy"};
  plan.cwd = work.path().string();
  plan.antigravity_overlay.emplace();
  {
    auto launch = dorv::antigravity_launch::prepare_antigravity_launch(plan);
    ASSERT_TRUE(launch) << launch.error().message();
    ASSERT_TRUE(launch->overlay);
    const auto agents = launch->overlay->dir() / ".agents";
    const std::string rules = dorv::test::slurp(agents / "rules" / "AGENTS.md");
    EXPECT_NE(rules.find("Active soul: read "), std::string::npos) << rules;
    EXPECT_NE(dorv::test::slurp(agents / "skills" / "review" / "SKILL.md").find("Look twice."),
              std::string::npos);
    EXPECT_TRUE(fs::exists(agents / "skills" / "dorv-secret"));
  }
  for (bool by_switch : {true, false}) {
    plan.antigravity_overlay->no_soul = by_switch;
    dorv::test::ScopedEnv off("DORV_NO_SOUL",
                              by_switch ? std::nullopt : std::optional<std::string>(" YES "));
    auto launch = dorv::antigravity_launch::prepare_antigravity_launch(plan);
    ASSERT_TRUE(launch) << launch.error().message();
    ASSERT_TRUE(launch->overlay);
    const auto agents = launch->overlay->dir() / ".agents";
    EXPECT_EQ(dorv::test::slurp(agents / "rules" / "AGENTS.md").find("Active soul: read "),
              std::string::npos)
        << by_switch;
    EXPECT_FALSE(fs::exists(agents / "skills" / "review")) << by_switch;
  }
}

TEST(AntigravityLaunch, SoulSwitchAndOrgProbe) {
  EXPECT_TRUE(ws::soul_disabled_by_env(" YES "));
  EXPECT_TRUE(ws::soul_disabled_by_env("1"));
  EXPECT_FALSE(ws::soul_disabled_by_env("on"));
  EXPECT_FALSE(ws::soul_disabled_by_env(std::nullopt));
  EXPECT_TRUE(ws::org_soul_host_probed("github.com", "acme", {}));
  EXPECT_FALSE(ws::org_soul_host_probed("gitlab.com", "acme", {}));
  EXPECT_FALSE(ws::org_soul_host_probed("github.com", "acme", {"acme"}));
}
