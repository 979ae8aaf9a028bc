// The launch runner's services: launch records and their failure text, exit timing, the board
// identity, the agent's environment, the daemon's readiness and the GC watch roots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "cli/cli/commands.hpp"
#include "common/clock.hpp"
#include "core/secret_redaction/logging/launch_records.hpp"
#include "runner/runner/agent_session.hpp"
#include "runner/runner/board_presence.hpp"
#include "runner/runner/child_env.hpp"
#include "runner/runner/daemon_port.hpp"
#include "runner/runner/direct_pty.hpp"
#include "runner/runner/launch_record.hpp"
#include "runner/runner/side_toasts.hpp"
#include "runner/runner/subprocess_launch.hpp"
#include "test_support/sweep_turn.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv;
namespace fs = std::filesystem;

namespace {

using dorv::test::slurp;

launch_plan::LaunchPlan plan_in(const fs::path& cwd) {
  launch_plan::LaunchPlan plan;
  plan.command = {"/usr/local/bin/claude", "--api-key", "sk-ant-abcdefghijklmnopqrstuvwxyz"};
  plan.cwd = cwd.string();
  return plan;
}

}  // namespace

TEST(LaunchRecord, FailureTextIsRedactedWordByWordAndCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"auth failed: Bearer abc123 rejected", "auth failed: Bearer [redacted] rejected"},
      {"got x-bearer-token here", "got [redacted] here"},
      {"key sk-1 was bad", "key [redacted] was bad"},
      {"env ANTHROPIC_API_KEY missing", "env [redacted] missing"},
      {"a   b\tc", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::clean_failure_text(c.in), c.out) << c.in;
  // "sk-" inside a word is left to the log redaction, not the word rule.
  EXPECT_EQ(runner::clean_failure_text("token=sk-1").find("[redacted]"), std::string::npos);
  EXPECT_EQ(runner::clean_failure_text(std::string(500, 'x')).size(), 300u);
}

TEST(LaunchRecord, BeginFinishKeepsTheLastFailureNoteAndMasksKeys) {
  test::TempDir state("dorv-state");
  test::TempDir repo("dorv-repo");
  fs::create_directories(repo.path() / ".git");
  runner::note_launch_failure("dropped: no launch yet");
  auto handle = runner::begin_launch_record(state.path(), plan_in(repo.path()), "direct",
                                            std::string("metered warning"));
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  runner::note_launch_failure("first");
  runner::note_launch_failure("failed to start provider bridge: Bearer secret-token");
  runner::finish_launch_record(*handle, 5);
  const auto doc = nlohmann::json::parse(slurp(state.path() / "launches" / (handle->id + ".json")));
  EXPECT_EQ(doc["id"], handle->id);
  EXPECT_EQ(doc["source"], "direct");
  EXPECT_EQ(doc["backend"], "claude");
  EXPECT_EQ(doc["launch_mode"], "pty");
  EXPECT_EQ(doc["repo_root"], repo.path().string());
  EXPECT_EQ(doc["exit_code"], 5);
  EXPECT_EQ(doc["failure_reason"], "failed to start provider bridge: Bearer [redacted]");
  EXPECT_EQ(doc["metered_warning"], "metered warning");
  EXPECT_EQ(doc["command"][2].get<std::string>().find("abcdefghijklmnop"), std::string::npos);
  EXPECT_FALSE(doc["dorv_argv"].empty());
  EXPECT_EQ(handle->id, std::to_string(doc["launched_at_ms"].get<std::uint64_t>()) + "-" +
                            std::to_string(::getpid()));
}

TEST(LaunchRecord, AHandEditedRecordFailsTheFinishAndStaysAsItWas) {
  test::TempDir state("dorv-state");
  auto handle = runner::begin_launch_record(state.path(), plan_in(state.path()), "centralized");
  ASSERT_TRUE(handle.has_value());
  const fs::path file = state.path() / "launches" / (handle->id + ".json");
  std::ofstream(file) << "{not json";
  testing::internal::CaptureStderr();
  runner::finish_launch_record(*handle, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[dorv] warning: failed to record launch exit: "), std::string::npos) << err;
  EXPECT_EQ(slurp(file), "{not json");
  // Outside a repository there is no repo_root.
  auto other = runner::begin_launch_record(state.path(), plan_in("/"), "direct");
  ASSERT_TRUE(other.has_value());
  const auto doc = nlohmann::json::parse(slurp(state.path() / "launches" / (other->id + ".json")));
  EXPECT_TRUE(!doc.contains("repo_root") || doc["repo_root"].is_null());
}

TEST(ExitTiming, TheTimingFileAloneGetsTheStageLines) {
  test::TempDir dir("dorv-timing");
  const fs::path file = dir.path() / "t.txt";
  test::ScopedEnv timing("DORV_EXIT_TIMING", std::nullopt);
  {
    test::ScopedEnv to_file("DORV_EXIT_TIMING_FILE", file.string());
    EXPECT_FALSE(runner::exit_timing_enabled(false));
    EXPECT_TRUE(runner::exit_timing_enabled(true));
    testing::internal::CaptureStderr();
    const auto t0 = runner::stage_begin(false, true, "tracker_drop");
    runner::stage_end(false, true, "tracker_drop", t0);
    runner::stage_end(false, false, "backend_run", t0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  const std::string text = slurp(file);
  EXPECT_EQ(text.find("exit-stage begin tracker_drop\nexit-stage done tracker_drop="), 0u) << text;
  EXPECT_NE(text.find("launch-stage done backend_run="), std::string::npos) << text;
  // Nothing is written at all without either switch.
  fs::remove(file);
  runner::stage_end(false, false, "x", runner::stage_begin(false, false, "x"));
  EXPECT_FALSE(fs::exists(file));
  test::ScopedEnv empty("DORV_EXIT_TIMING", "");
  EXPECT_TRUE(runner::exit_timing_enabled(false));
}

TEST(BoardPresence, IdentityByTheSurroundingSession) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::string id;
    std::optional<std::string> parent;
    std::vector<std::pair<std::string, std::string>> written;
  } cases[] = {
      // A clean launch: a fresh id, which also names the session and the owner.
      {{}, "fresh", std::nullopt, {{"DORV_SESSION_ID", "fresh"}, {"DORV_BOARD_OWNER", "fresh"}}},
      // Nested inside an agent owned by X: a child of X.
      {{{"IN_DORV", "1"}, {"DORV_SESSION_ID", "S"}, {"DORV_BOARD_OWNER", "X"}},
       "fresh",
       "X",
       {{"DORV_SESSION_ID", "fresh"}, {"DORV_BOARD_PARENT", "X"}, {"DORV_BOARD_OWNER", "fresh"}}},
      // Nested, with a board id of its own: kept.
      {{{"IN_DORV", "1"}, {"DORV_BOARD_ID", "B"}, {"DORV_SESSION_ID", "S"}},
       "B",
       std::nullopt,
       {{"DORV_BOARD_OWNER", "B"}}},
      // The board id equals the owner outside a nested launch: reused, no parent from the owner.
      {{{"DORV_BOARD_ID", "O"}, {"DORV_BOARD_OWNER", "O"}},
       "O",
       std::nullopt,
       {{"DORV_BOARD_OWNER", "O"}}},
      // An owner different from the board id becomes the parent.
      {{{"DORV_BOARD_ID", "B"}, {"DORV_BOARD_OWNER", "O"}},
       "B",
       "O",
       {{"DORV_BOARD_PARENT", "O"}, {"DORV_BOARD_OWNER", "B"}}},
      // The session id is reused; a blank session id counts as absent.
      {{{"DORV_SESSION_ID", "S"}, {"DORV_BOARD_PARENT", "P"}},
       "S",
       "P",
       {{"DORV_BOARD_OWNER", "S"}}},
      {{{"DORV_SESSION_ID", "  "}},
       "fresh",
       std::nullopt,
       {{"DORV_SESSION_ID", "fresh"}, {"DORV_BOARD_OWNER", "fresh"}}},
      // Nested with the board id equal to the session: a child, the board id renamed too.
      {{{"IN_DORV", "1"}, {"DORV_BOARD_ID", "S"}, {"DORV_SESSION_ID", "S"}},
       "fresh",
       "S",
       {{"DORV_SESSION_ID", "fresh"},
        {"DORV_BOARD_ID", "fresh"},
        {"DORV_BOARD_PARENT", "S"},
        {"DORV_BOARD_OWNER", "fresh"}}},
  };
  for (const auto& c : cases) {
    auto lookup = [&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const auto got = runner::choose_board_identity(lookup, [] { return std::string("fresh"); });
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.parent, c.parent);
    EXPECT_EQ(got.env, c.written);
  }
  const std::string a = runner::generate_board_id(), b = runner::generate_board_id();
  EXPECT_EQ(a.rfind("dorv-" + std::to_string(::getpid()) + "-", 0), 0u) << a;
  EXPECT_NE(a, b);
}

TEST(BoardPresence, PostedOnceRefreshedAtMostAMinuteAndReleased) {
  std::vector<nlohmann::ordered_json> posts;
  std::mutex mu;
  bool accept = false;
  runner::DaemonPort port;
  port.post_board = [&](const fs::path&, std::string_view route, const nlohmann::ordered_json& b,
                        std::chrono::milliseconds,
                        std::chrono::milliseconds) -> common::Result<nlohmann::ordered_json> {
    std::lock_guard lk(mu);
    EXPECT_EQ(route, "/v1/board/agents");
    posts.push_back(b);
    if (!accept) return common::fail("the agent board is not available in this build");
    return nlohmann::ordered_json::object();
  };
  test::TempDir state("dorv-state");
  for (const char* n :
       {"IN_DORV", "DORV_BOARD_ID", "DORV_SESSION_ID", "DORV_BOARD_PARENT", "DORV_BOARD_OWNER"})
    ::unsetenv(n);
  // A failed post: no guard, but the identity still reaches the agent.
  auto failed = runner::register_board_presence(state.path(), std::string("/w"), "codex", port);
  EXPECT_FALSE(failed.presence);
  ASSERT_EQ(failed.env.size(), 2u);
  EXPECT_EQ(failed.env[0].first, "DORV_SESSION_ID");
  accept = true;
  {
    auto ok = runner::register_board_presence(state.path(), std::string("/w"), "codex", port);
    ASSERT_TRUE(ok.presence);
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(posts[1].dump(),
                nlohmann::ordered_json(
                    {{"id", ok.presence->id()}, {"cwd", "/w"}, {"kind", "codex"}, {"active", true}})
                    .dump());
    }
    runner::touch_board_presence();
    runner::touch_board_presence();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lk(mu);
    EXPECT_EQ(posts.size(), 2u);  // within the minute: no refresh
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2]["release"], true);
}

TEST(ChildEnvironment, ListOperationsCompareNamesByteForByte) {
  runner::EnvList list{{"Foo", "1"}, {"A", "x"}, {"A", "y"}, {"B", "z"}};
  runner::set_env_pair(list, "FOO", "2");
  runner::set_env_pair(list, "A", "w");
  EXPECT_EQ(list, (runner::EnvList{{"Foo", "1"}, {"B", "z"}, {"FOO", "2"}, {"A", "w"}}));
  runner::remove_env_key(list, "Foo");
  runner::remove_env_key(list, "missing");
  EXPECT_EQ(list, (runner::EnvList{{"B", "z"}, {"FOO", "2"}, {"A", "w"}}));
}

TEST(ChildEnvironment, MarkersReplaceInheritedOnesAndTheShellSettingApplies) {
  test::TempHome home;
  const runner::EnvList base{{"RAVELPROC_ORIGINATOR", "DORV:1"},
                             {"CLAUDE_CODE_USE_POWERSHELL_TOOL", "1"},
                             {"CLAUDE_CODE_USE_POWERSHELL_TOOL", "1"},
                             {"DORV_UNSAFE_MODE", "1"},
                             {"KEEP", "me"}};
  auto find_all = [](const runner::EnvList& l, std::string_view n) {
    std::vector<std::string> v;
    for (const auto& [k, val] : l)
      if (k == n) v.push_back(val);
    return v;
  };
  auto env = runner::build_child_shell_env_from(base, launch_plan::HarnessKind::Claude, home.path(),
                                                false);
  EXPECT_EQ(find_all(env, "RAVELPROC_ORIGINATOR"),
            std::vector<std::string>{"DORV:" + std::to_string(::getpid())});
  EXPECT_TRUE(find_all(env, "DORV_UNSAFE_MODE").empty());
  EXPECT_EQ(find_all(env, "IN_DORV"), std::vector<std::string>{"1"});
  EXPECT_EQ(find_all(env, "KEEP"), std::vector<std::string>{"me"});
  EXPECT_EQ(find_all(env, "DORV_ORIGIN_START_TIME").size(), 1u);
  EXPECT_TRUE(find_all(env, "DORV_DISABLE_POWERSHELL").empty());

  home.write_settings(R"({"shell":{"disable_powershell":true}})");
  testing::internal::CaptureStderr();
  env =
      runner::build_child_shell_env_from(base, launch_plan::HarnessKind::Claude, home.path(), true);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(find_all(env, "DORV_UNSAFE_MODE"), std::vector<std::string>{"1"});
  EXPECT_EQ(find_all(env, "DORV_DISABLE_POWERSHELL"), std::vector<std::string>{"1"});
  EXPECT_EQ(find_all(env, "CLAUDE_CODE_USE_POWERSHELL_TOOL"), std::vector<std::string>{"0"});
  EXPECT_EQ(env.back().first, "CLAUDE_CODE_USE_POWERSHELL_TOOL");
  EXPECT_NE(err.find("shell.disable_powershell=true but vendored bash fetch failed"),
            std::string::npos)
      << err;
  // Codex gets the marker only, and nothing is fetched.
  testing::internal::CaptureStderr();
  env =
      runner::build_child_shell_env_from(base, launch_plan::HarnessKind::Codex, home.path(), false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(find_all(env, "DORV_DISABLE_POWERSHELL"), std::vector<std::string>{"1"});
  EXPECT_EQ(find_all(env, "CLAUDE_CODE_USE_POWERSHELL_TOOL"), (std::vector<std::string>{"1", "1"}));
  // Without a home no setting is read.
  env = runner::build_child_shell_env_from(base, launch_plan::HarnessKind::Claude, std::nullopt,
                                           false);
  EXPECT_TRUE(find_all(env, "DORV_DISABLE_POWERSHELL").empty());
}

TEST(DaemonReadiness, WhichLaunchesNeedTheDaemon) {
  int ensured = 0, leases = 0;
  runner::DaemonPort port;
  port.ensure_running = [&](const fs::path&) -> common::Result<void, runner::DaemonStartError> {
    ++ensured;
    return {};
  };
  port.acquire_foreground_lease = [&](const fs::path&) -> common::Result<std::shared_ptr<void>> {
    ++leases;
    return std::make_shared<int>(1);
  };
  test::TempDir state("dorv-state");
  auto with = [&](auto&& set) {
    launch_options::LaunchOptions a;
    a.daemon_state_dir = state.path();
    set(a);
    return runner::ensure_daemon_for_launch(a, runner::with_unavailable_fallbacks(port)).value();
  };
  auto plain = with([](launch_options::LaunchOptions&) {});
  EXPECT_TRUE(plain.needed);
  EXPECT_TRUE(plain.lease);
  EXPECT_EQ(plain.env.front().first, "DORV_ALLOW_DAEMON_SPAWN");
  EXPECT_EQ(ensured, 1);
  EXPECT_FALSE(with([](launch_options::LaunchOptions& a) { a.no_daemon = true; }).needed);
  EXPECT_FALSE(with([](launch_options::LaunchOptions& a) { a.dry_run = true; }).needed);
  EXPECT_FALSE(with([](launch_options::LaunchOptions& a) {
                 a.command = cli::Commands{cli::CommandId::Loop, "loop", {}, {}, {}};
               }).needed);
  EXPECT_TRUE(with([](launch_options::LaunchOptions& a) {
                a.command = cli::Commands{cli::CommandId::Fix, "fix", {}, {}, {}};
              }).needed);
  EXPECT_EQ(ensured, 2);
  EXPECT_EQ(leases, 2);

  // An unavailable daemon is a note; the launch goes on without a lease.
  port.ensure_running = [](const fs::path&) -> common::Result<void, runner::DaemonStartError> {
    return std::unexpected(runner::DaemonStartError{"refused", false});
  };
  testing::internal::CaptureStderr();
  auto down = with([](launch_options::LaunchOptions&) {});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[dorv] note: daemon unavailable: refused"),
            std::string::npos);
  EXPECT_FALSE(down.lease);
}

TEST(DaemonReadiness, ANewerDaemonStopsTheLaunchWithItsMessage) {
  runner::DaemonPort port;
  port.ensure_running = [](const fs::path&) -> common::Result<void, runner::DaemonStartError> {
    return std::unexpected(runner::DaemonStartError{"daemon 9.9.9 is newer", true});
  };
  launch_options::LaunchOptions a;
  a.daemon_state_dir = "/nonexistent";
  testing::internal::CaptureStderr();
  auto r = runner::ensure_daemon_for_launch(a, runner::with_unavailable_fallbacks(port));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 1);
  EXPECT_EQ(r.error().text, "\x1b[33m[dorv] error: daemon 9.9.9 is newer\x1b[0m\n");
}

TEST(LaunchRoute, DaemonRoutesAndBannerSwitches) {
  test::TempHome home;
  test::ScopedEnv exp("DORV_EXPERIMENTAL_DAEMON", "TRUE");
  launch_options::LaunchOptions a;
  EXPECT_TRUE(runner::should_launch_via_daemon(a));
  {
    test::ScopedEnv off("DORV_EXPERIMENTAL_DAEMON", "yes");
    EXPECT_FALSE(runner::should_launch_via_daemon(a));
    a.transcript = "/t";
    EXPECT_TRUE(runner::should_launch_via_daemon(a));
  }
  launch_plan::LaunchPlan plan;
  launch_options::LaunchOptions plain;
  auto on = runner::cpu_banner_settings(plain, plan);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.root_pid, static_cast<std::uint32_t>(::getpid()));
  const auto flags = runner::foreground_toast_flags(on);
  EXPECT_TRUE(flags.toasts);
  EXPECT_TRUE(flags.statusline);
  for (auto off : {+[](launch_options::LaunchOptions& x) { x.dry_run = true; },
                   +[](launch_options::LaunchOptions& x) { x.detach = true; },
                   +[](launch_options::LaunchOptions& x) { x.detachable = true; },
                   +[](launch_options::LaunchOptions& x) { x.no_cpu_banner = true; }}) {
    launch_options::LaunchOptions x;
    off(x);
    const auto c = runner::cpu_banner_settings(x, plan);
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.root_pid, 0u);
    EXPECT_EQ(c.cores, 1u);
    EXPECT_EQ(c.refresh_interval_secs, 30u);
    EXPECT_FALSE(runner::foreground_toast_flags(c).toasts);
  }
  home.write_settings(R"({"foreground":{"toasts":{"claude_statusline":false}}})");
  const auto some = runner::foreground_toast_flags(runner::cpu_banner_settings(plain, plan));
  EXPECT_TRUE(some.toasts);
  EXPECT_FALSE(some.statusline);
}

TEST(GcWatchRoots, TheRepositoryItsExternFoldersAndItsParent) {
  test::TempDir dir("dorv-gc");
  const fs::path repo = dir.path() / "proj";
  fs::create_directories(repo);
  auto roots = runner::gc_watch_roots_for(repo);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], (runner::GcWatchRoot{"worktree", (repo / ".claude" / "worktrees").string(),
                                           repo.string()}));
  EXPECT_EQ(roots[1].kind, "extern-repo");
  EXPECT_EQ(roots[2], (runner::GcWatchRoot{"sibling-clone", dir.path().string(), repo.string()}));
  fs::create_directories(dir.path() / "proj-extern");
  roots = runner::gc_watch_roots_for(repo);
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[2].watch_dir, (dir.path() / "proj-extern").string());
  // A repository at the file-system root has no parent to watch.
  EXPECT_EQ(runner::gc_watch_roots_for("/").back().kind, "extern-repo");
}

TEST(UntrustedWorkspace, OnlyAClaudeLoopInAnUntrustedWorkspaceWithSettingsIsWarned) {
  test::TempHome home;
  test::TempDir ws("dorv-ws");
  auto warned = [&](launch_plan::HarnessKind k, std::uint32_t n) {
    testing::internal::CaptureStderr();
    runner::warn_untrusted_workspace(k, ws.path().string(), n);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(warned(launch_plan::HarnessKind::Claude, 3), "");  // no .claude folder
  home.write(ws.path() / ".claude" / "settings.json", "{}");
  home.write(home.path() / ".claude.json", R"({"projects":{}})");
  const std::string w = warned(launch_plan::HarnessKind::Claude, 3);
  EXPECT_NE(w.find("[dorv] note: claude does not have this workspace trusted"), std::string::npos);
  EXPECT_NE(w.find((ws.path() / ".claude" / "settings.json").string() + " for all 3 iterations"),
            std::string::npos)
      << w;
  EXPECT_EQ(warned(launch_plan::HarnessKind::Claude, 1), "");
  EXPECT_EQ(warned(launch_plan::HarnessKind::Codex, 3), "");
  home.write(home.path() / ".claude.json",
             R"({"projects":{")" + ws.path().string() + R"(":{"hasTrustDialogAccepted":true}}})");
  EXPECT_EQ(warned(launch_plan::HarnessKind::Claude, 3), "");
  home.write(home.path() / ".claude.json", "{broken");
  EXPECT_EQ(warned(launch_plan::HarnessKind::Claude, 3), "");
  home.write(ws.path() / ".claude" / "settings.local.json", "{}");
  EXPECT_EQ(runner::find_workspace_settings_file(ws.path()),
            ws.path() / ".claude" / "settings.local.json");
}

TEST(SubprocessRoad, SmallTexts) {
  EXPECT_EQ(runner::command_display_line({"C:\\tools\\claude.exe", "-p", "hi"}),
            "claude.exe -p hi");
  EXPECT_EQ(runner::command_display_line({"/usr/bin/codex"}), "codex");
  EXPECT_EQ(runner::loop_outcome_words(2),
            (std::pair<std::string, std::optional<std::string>>{"iteration cap exhausted",
                                                                "iteration cap exhausted"}));
  EXPECT_EQ(runner::loop_outcome_words(3).second, "blocked by agent");
  EXPECT_EQ(runner::loop_outcome_words(130).first, "interrupted");
  EXPECT_EQ(runner::loop_outcome_words(7).second, "exit code 7");
  EXPECT_FALSE(runner::loop_outcome_words(0).second);
}

TEST(LaunchToasts, DemoToastAndStatuslineTarget) {
  const auto now = std::chrono::steady_clock::now();
  auto with = [&](std::optional<std::string> text, std::optional<std::string> secs) {
    return runner::demo_toast(
        [&](std::string_view n) -> std::optional<std::string> {
          return n == "DORV_TOAST_DEMO" ? text : secs;
        },
        now);
  };
  EXPECT_FALSE(with(std::nullopt, std::nullopt));
  EXPECT_FALSE(with("   ", std::nullopt));
  for (std::optional<std::string> s :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>("-5"), std::optional<std::string>("+"),
        std::optional<std::string>("abc")}) {
    auto t = with(" hello ", s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->body, "hello");
    EXPECT_EQ(t->title, "demo");
    EXPECT_EQ(t->expires - t->posted, std::chrono::seconds(20));
  }
  EXPECT_EQ(with("x", "+7")->expires - now, std::chrono::seconds(7));
  EXPECT_TRUE(with("x", "99999999999999999999999"));  // too long for the clock: still a toast

  EXPECT_EQ(runner::statusline_toast_target("/bin/dorv", "/s/toasts/42.json"),
            (runner::StatuslineToastTarget{"/bin/dorv", "/s", 42}));
  EXPECT_EQ(runner::statusline_toast_target("/bin/dorv", "/s/toasts/+7.json")->session, 7u);
  EXPECT_FALSE(runner::statusline_toast_target("/bin/dorv", "/s/toasts/abc.json"));
  EXPECT_FALSE(runner::statusline_toast_target("/bin/dorv", "/s/toasts/4294967296.json"));
  EXPECT_FALSE(runner::statusline_toast_target("", "/s/toasts/1.json"));
}

namespace {

// A child running `sleep 1000` with the originator marker naming `originator`.
pid_t marked_sleeper(pid_t originator) {
  const std::string marker = "RAVELPROC_ORIGINATOR=DORV:" + std::to_string(originator);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
    char* const envp[] = {const_cast<char*>(marker.c_str()), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(127);
  }
  // Until the marker is in the new program's environment.
  for (int i = 0; i < 200; ++i) {
    if (slurp(fs::path("/proc") / std::to_string(pid) / "environ").find("DORV:") !=
        std::string::npos)
      break;
    ::usleep(10000);
  }
  return pid;
}

bool exited_within(pid_t pid, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace

// A launch killed before its finish left a process running: the next launch finds its record
// without an exit, sees its launcher gone, and ends what names that launcher; a record whose
// launcher still runs is left alone with its processes.
TEST(LaunchRecord, WhatAKilledLaunchLeftRunningIsReapedFromItsRecord) {
  test::SweepTurn turn;
  test::TempDir state("dorv-state");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto now = common::unix_ms_now();
  launch_plan::LaunchRecord killed;
  killed.id = std::to_string(now - 5000) + "-" + std::to_string(gone);
  killed.dorv_pid = static_cast<std::uint32_t>(gone);
  killed.launched_at_ms = now - 5000;
  ASSERT_TRUE(secret_redaction::logging::write_launch_record(state.path(), killed));
  launch_plan::LaunchRecord live;
  live.id = std::to_string(now) + "-" + std::to_string(::getppid());
  live.dorv_pid = static_cast<std::uint32_t>(::getppid());
  live.launched_at_ms = now;
  ASSERT_TRUE(secret_redaction::logging::write_launch_record(state.path(), live));

  const pid_t leftover = marked_sleeper(gone);
  const pid_t kept = marked_sleeper(::getppid());
  EXPECT_EQ(runner::reap_killed_launch_leftovers(state.path(), true), 1u);
  EXPECT_TRUE(exited_within(leftover, 5000));
  EXPECT_FALSE(exited_within(kept, 200)) << "a live launch's process was reaped";
  ::kill(kept, SIGKILL);
  ::kill(leftover, SIGKILL);
  ::waitpid(kept, nullptr, 0);
}
