// State paths, atomic writes, personalities and the hook entry, in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/state_paths.hpp"
#include "entry/multicall/multicall.hpp"
#include "main/main/chain.hpp"

namespace fs = std::filesystem;
using namespace dorv;

namespace {

// Sets variables for one test and restores them afterwards (these tests run single-threaded).
class EnvGuard {
 public:
  void set(const char* k, const char* v) {
    save(k);
    if (v)
      ::setenv(k, v, 1);
    else
      ::unsetenv(k);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_)
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
  }

 private:
  void save(const char* k) {
    for (auto& [n, _] : saved_)
      if (n == k) return;
    const char* cur = std::getenv(k);
    saved_.emplace_back(k, cur ? std::optional<std::string>(cur) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

fs::path temp_dir() {
  char tmpl[] = "/tmp/dorv-entry-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

}  // namespace

TEST(StatePaths, HomeAndStateDirectoryFollowTheEnvironment) {
  EnvGuard env;
  env.set("USERPROFILE", "");
  env.set("HOME", "/h");
  env.set("DORV_DAEMON_STATE_DIR", nullptr);
  EXPECT_EQ(main::home_dir(), fs::path("/h"));
  EXPECT_EQ(state_paths::state_dir().value(), fs::path("/h/.dorv/state"));
  env.set("USERPROFILE", "/u");
  EXPECT_EQ(main::home_dir(), fs::path("/u"));
  env.set("DORV_DAEMON_STATE_DIR", "/s");
  EXPECT_EQ(state_paths::state_dir().value(), fs::path("/s"));
  EXPECT_EQ(state_paths::trash_dir().value(), fs::path("/u/.dorv/trash"));
  // Empty counts as unset: never the working directory.
  env.set("DORV_DAEMON_STATE_DIR", "");
  EXPECT_EQ(state_paths::state_dir().value(), fs::path("/u/.dorv/state"));
}

TEST(StatePaths, SessionPathsRefuseNamesThatLeaveTheirFolder) {
  const fs::path s = "/s";
  EXPECT_EQ(state_paths::session_json_path(s, "abc").value(), fs::path("/s/sessions/abc.json"));
  EXPECT_EQ(state_paths::session_spec_path(s, "abc").value(), fs::path("/s/specs/abc.json"));
  EXPECT_EQ(state_paths::session_log_path(s, "abc").value(), fs::path("/s/logs/abc.log"));
  EXPECT_EQ(state_paths::api_session_json_path(s, "a").value(), fs::path("/s/api-sessions/a.json"));
  EXPECT_EQ(state_paths::api_session_lock_path(s, "a").value(), fs::path("/s/api-sessions/a.lock"));
  EXPECT_EQ(state_paths::api_session_log_path(s, "a", 7).value(),
            fs::path("/s/logs/api/a/7.jsonl"));
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(state_paths::session_json_path(s, bad)) << bad;
    EXPECT_FALSE(state_paths::api_session_log_path(s, bad, 1)) << bad;
  }
}

TEST(StatePaths, CurrentSessionIdSkipsEmptyValues) {
  EnvGuard env;
  env.set("DORV_SESSION_ID", "");
  env.set("CLAUDE_CODE_SESSION_ID", "s1");
  EXPECT_EQ(main::current_session_id(), "s1");
  env.set("DORV_SESSION_ID", " d ");
  EXPECT_EQ(main::current_session_id(), " d ");
  env.set("DORV_SESSION_ID", nullptr);
  env.set("CLAUDE_CODE_SESSION_ID", nullptr);
  EXPECT_EQ(main::current_session_id(), std::nullopt);
}

TEST(AtomicWrite, CreatesParentsReplacesAndLeavesNoTemporary) {
  fs::path root = temp_dir();
  fs::path target = root / "a" / "b" / "c.json";
  ASSERT_TRUE(state_paths::write_file_atomic(target, "one"));
  ASSERT_TRUE(state_paths::write_file_atomic(target, "two"));
  std::ifstream in(target);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(root / "a" / "b"))
    EXPECT_EQ(e.path().filename().string().rfind(".c.json.", 0), std::string::npos) << e.path();
  EXPECT_EQ(state_paths::temp_name_for("/x/daemon.json", 4312, 518112400),
            ".daemon.json.4312.518112400.tmp");
  fs::remove_all(root);
}

TEST(AtomicWrite, FailureLeavesTheOldContentAndNoTemporary) {
  fs::path root = temp_dir();
  fs::path target = root / "t.json";
  ASSERT_TRUE(state_paths::write_file_atomic(target, "old"));
  // A target that is a folder cannot be replaced: the rename fails after the data was written.
  fs::path dir_target = root / "d";
  fs::create_directory(dir_target);
  fs::create_directory(dir_target / "keep");
  auto r = state_paths::write_file_atomic(dir_target, "new");
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir_target / "keep"));
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  std::ifstream in(target);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "old");
  fs::remove_all(root);
}

TEST(Personalities, NamesClassifyAsTheTableSays) {
  using multicall::Personality;
  const std::vector<std::pair<std::string, Personality>> cases = {
      {"C:\\tools\\GH.EXE", Personality::Shim},
      {"/usr/bin/git", Personality::Shim},
      {"python3", Personality::Shim},
      {"dorv-installer (3).exe", Personality::Installer},
      {"/x/dorv-setup", Personality::Installer},
      {"gh (3).exe", Personality::Main},
      {"dorv-Remote (12).EXE", Personality::RemoteAssist},
      {"tovi-help-me", Personality::RemoteAssist},
      {"dorv-secret", Personality::SecretPrompt},
      {"dorv-secret (1)", Personality::Main},
      {"dorv-askpass", Personality::Askpass},
      {"dorv-remote-shell", Personality::RemoteShell},
      {"/a/dorv-cmd-scan", Personality::HookScan},
      {"dorv-block-bad-cmd.exe", Personality::HookScan},
      {".exe", Personality::Main},
      {"/a/b/", Personality::Main},
      {"/a/\xff\xfe", Personality::Main},
      {"/usr/local/bin/dorv", Personality::Main},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(multicall::classify_executable_name(name), want) << name;
  EXPECT_EQ(multicall::strip_copy_suffix("dorv-installer (1)"), "dorv-installer");
  for (const char* same : {"dorv-installer (x)", "dorv-installer ()", "dorv-installer(1)"})
    EXPECT_EQ(multicall::strip_copy_suffix(same), same);
  EXPECT_EQ(multicall::alias_names(),
            (std::vector<std::string>{"dorv-cmd-scan", "dorv-block-bad-cmd", "dorv-shim",
                                      "dorv-secret", "dorv-askpass", "dorv-remote-shell", "python",
                                      "python3", "gh", "git", "rm", "safe-rm", "safe-mktemp"}));
}

TEST(HookEntry, ArgumentScanAndRelayDecision) {
  using block_bad_cmd::HookFormat;
  auto a = multicall::scan_hook_args({"x", "--format=AGY", "--event", "PostToolUse"});
  EXPECT_EQ(a.event, "PostToolUse");
  EXPECT_TRUE(a.event_given);
  EXPECT_EQ(a.format, HookFormat::Antigravity);
  auto b = multicall::scan_hook_args({"x", "--event"});
  EXPECT_EQ(b.event, "PreToolUse");
  EXPECT_FALSE(b.event_given);
  auto c = multicall::scan_hook_args({"x", "--event=", "--event", "", "--format", "claude", "u"});
  EXPECT_FALSE(c.event_given);
  EXPECT_EQ(c.format, HookFormat::Claude);
  auto d = multicall::scan_hook_args({"x", "--event=A", "--event", "B"});
  EXPECT_EQ(d.event, "B");

  fs::path root = temp_dir();
  std::ofstream(root / "launcher") << "x";
  multicall::HookLaunchIdentity id{"2.8.78+10", "2.8.78+20", root / "launcher", true, false};
  ASSERT_TRUE(multicall::relay_target(id));
  auto same = id;
  same.launcher_build = "2.8.78+10";
  EXPECT_FALSE(multicall::relay_target(same));
  auto relayed = id;
  relayed.relayed = true;
  EXPECT_FALSE(multicall::relay_target(relayed));
  auto not_file = id;
  not_file.launcher_is_file = false;
  EXPECT_FALSE(multicall::relay_target(not_file));
  auto no_own = id;
  no_own.own_build.reset();
  EXPECT_FALSE(multicall::relay_target(no_own));
  EXPECT_EQ(
      multicall::hook_skew_line("/l", "2.8.78+1", "2.8.78+2"),
      R"({"event":"HOOK-SKEW","launcher":"/l","hook_build":"2.8.78+1","launcher_build":"2.8.78+2"})");
  // A launcher path that is not UTF-8 is a line with U+FFFD, never an abort of the hook.
  EXPECT_EQ(multicall::hook_skew_line("/opt/\xff/dorv", "1", "2"),
            "{\"event\":\"HOOK-SKEW\",\"launcher\":\"/opt/\xEF\xBF\xBD/dorv\",\"hook_build\":\"1\","
            "\"launcher_build\":\"2\"}");
  fs::remove_all(root);
}

TEST(Chain, SmallStepsOfTheHandlerChain) {
  EXPECT_TRUE(main::passthrough_requests_worktree({"--worktree=feat"}));
  EXPECT_TRUE(main::passthrough_requests_worktree({"x", "-w"}));
  EXPECT_TRUE(main::passthrough_requests_worktree({"--worktree"}));
  EXPECT_FALSE(main::passthrough_requests_worktree({"--worktrees"}));
  args::Args a;
  a.allow_model = {" m1 ", "m2"};
  main::default_model_from_allow_model(a);
  EXPECT_EQ(a.model, "m1");
  a.model = "keep";
  main::default_model_from_allow_model(a);
  EXPECT_EQ(a.model, "keep");
}

TEST(Chain, DaemonSpawnIsAllowedOnlyForAPlainLaunch) {
  using Change = main::EnvChanges::value_type;
  args::Args plain;
  main::EnvChanges env;
  main::set_daemon_spawn_permission(plain, env);
  EXPECT_EQ(env, (main::EnvChanges{{"DORV_ALLOW_DAEMON_SPAWN", "1"}}));
  for (auto refuse :
       {+[](args::Args& a) { a.no_daemon = true; }, +[](args::Args& a) { a.dry_run = true; }}) {
    args::Args a;
    refuse(a);
    main::EnvChanges changes;
    main::set_daemon_spawn_permission(a, changes);
    EXPECT_EQ(changes, (main::EnvChanges{Change{"DORV_ALLOW_DAEMON_SPAWN", std::nullopt}}));
  }
}

TEST(Chain, LaunchEnvironmentChangesLeaveOurOwnEnvironmentAlone) {
  EnvGuard guard;
  guard.set("DORV_UNSAFE_MODE", "1");
  args::Args a;
  a.backend_args = {"--worktree"};
  auto env = main::launch_env_changes(a);
  ASSERT_GE(env.size(), 3u);
  // An inherited unsafe mark is removed for the agent, the worktree flag passed on.
  EXPECT_EQ(env[0], (main::EnvChanges::value_type{"DORV_UNSAFE_MODE", std::nullopt}));
  EXPECT_EQ(env[1], (main::EnvChanges::value_type{"DORV_ALLOW_WORKTREES", "1"}));
  EXPECT_EQ(env[2], (main::EnvChanges::value_type{"DORV_ALLOW_DAEMON_SPAWN", "1"}));
  EXPECT_STREQ(std::getenv("DORV_UNSAFE_MODE"), "1");
  a.unsafe_mode = true;
  EXPECT_EQ(main::launch_env_changes(a)[0],
            (main::EnvChanges::value_type{"DORV_UNSAFE_MODE", "1"}));
}

TEST(Multicall, RelayRunsTheLauncherWithOurStreamsAndTheRelayMark) {
  char tmpl[] = "/tmp/dorv-relay-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path out = dir / "seen";
  fs::path launcher = dir / "launcher";
  std::ofstream(launcher) << "#!/bin/sh\necho \"$DORV_HOOK_RELAYED $*\" > '" << out.string()
                          << "'\nexit 7\n";
  fs::permissions(launcher, fs::perms::owner_all);
  EXPECT_EQ(multicall::relay_hook_to_launcher(launcher, {"--event", "PreToolUse"}), 7);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "1 __cmd-scan --event PreToolUse");
  EXPECT_EQ(multicall::relay_hook_to_launcher(dir / "missing", {}), std::nullopt);
  fs::remove_all(dir);
}
