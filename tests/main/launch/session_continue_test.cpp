// `--last`, `-c N` and the session picker of a plain launch through the built binary, with the
// real Claude Code transcript of the fixture placed in the agent's projects folder for two
// sessions of this folder and one of another, and a fake agent that records what it was given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/sqlite_db.hpp"
#include "settings_support/pty_child.hpp"
#include "test_support/run_dorv.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kOlder = "11111111-1111-4111-8111-111111111111";
constexpr const char* kNewer = "22222222-2222-4222-8222-222222222222";
constexpr const char* kOtherFolder = "33333333-3333-4333-8333-333333333333";
constexpr const char* kCompact = "af30ae2a-c819-4a8b-8166-6519b5fcb3c3";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The agent's folder name for a directory: letters and digits kept, the rest "-".
std::string folder_name(const std::string& dir) {
  std::string out;
  for (char c : dir) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
  return out;
}

struct Continue {
  dorv::test::HookRunner dorv;
  dorv::test::TempDir work_dir{"dorv-continue"};
  fs::path work = fs::canonical(work_dir.path()) / "proj";
  fs::path bin = work_dir.path() / "bin";
  fs::path db = work_dir.path() / "registry" / "sessions.redb";

  Continue() {
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::create_directories(work_dir.path() / "other");
    dorv.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    dorv.set_env("DORV_MODEL_MANIFEST_URL", "http://127.0.0.1:1/manifest.json");
    dorv.set_env("DORV_SERVER_SETTINGS", "0");
    dorv.set_env("DORV_SESSION_DB", db.string());
    std::ofstream(bin / "claude") << R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.300 (fake)"; exit 0; fi
echo "$*" > "$HOME/claude.argv"
next=
for a in "$@"; do
  if [ -n "$next" ]; then cp "$a" "$HOME/claude.settings"; next=; fi
  [ "$a" = "--settings" ] && next=1
done
exit 5
)sh";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    const std::string fixture =
        dorv::test::slurp(fs::path(DORV_TEST_SOURCE_DIR) /
                          "tests/sessions/session_history/recordings/claude_session.jsonl");
    auto place = [&](const char* id, const std::string& day, const fs::path& cwd) {
      std::string t = replace_all(fixture, "3348fdfa-eb0f-4662-8df2-44ff35ebd53c", id);
      t = replace_all(t, "2026-12-19T", day + "T");
      t = replace_all(t, "\"cwd\":\"/repo\"", "\"cwd\":\"" + cwd.string() + "\"");
      const fs::path dir = dorv.home() / ".claude" / "projects" / folder_name(cwd.string());
      fs::create_directories(dir);
      std::ofstream(dir / (std::string(id) + ".jsonl")) << t;
    };
    place(kOlder, "2026-12-17", work);
    place(kNewer, "2026-12-18", work);
    place(kOtherFolder, "2026-12-20", work_dir.path() / "other");
  }
  dorv::test::HookOutcome run(const std::vector<std::string>& args) {
    return dorv.run(args, std::string(), {}, work);
  }
  std::string argv() const { return dorv::test::slurp(dorv.home() / "claude.argv"); }
  nlohmann::json settings() const {
    return nlohmann::json::parse(dorv::test::slurp(dorv.home() / "claude.settings"), nullptr,
                                 false);
  }
  std::size_t registry_rows() const {
    auto d = dorv::sqlite_db::Database::open(db);
    auto st = d->prepare("SELECT count(*) FROM sessions");
    (void)st->step();
    return static_cast<std::size_t>(st->column_int(0));
  }
};

}  // namespace

TEST(SessionContinue, LastAndANumberResumeTheRightSessionOfThisFolder) {
  Continue c;
  auto r = c.run({"--last"});
  ASSERT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("[dorv] resuming \"untitled session\" (Claude)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(c.argv().find(std::string("--resume ") + kNewer), std::string::npos) << c.argv();
  EXPECT_EQ(c.argv().find("--continue"), std::string::npos) << c.argv();
  // The launch carried the history hooks and left the registry as it found it.
  const auto s = c.settings();
  ASSERT_TRUE(s.is_object());
  const std::string start = s["hooks"]["SessionStart"].back()["hooks"][0]["command"];
  EXPECT_NE(start.find(" session-hook --event SessionStart --route claude --state-dir \""),
            std::string::npos)
      << start;
  EXPECT_TRUE(s["hooks"].contains("PostCompact"));
  EXPECT_TRUE(s["hooks"].contains("SessionEnd"));
  EXPECT_EQ(c.registry_rows(), 0u);

  r = c.run({"-c", "1"});
  ASSERT_EQ(r.code, 5) << r.err;
  EXPECT_NE(c.argv().find(std::string("--resume ") + kOlder), std::string::npos) << c.argv();

  r = c.run({"-c", "2"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("[dorv] error: no session 2 here: only 2 earlier Claude session(s) found "
                       "(0 is the newest)\n"),
            std::string::npos)
      << r.err;
}

TEST(SessionContinue, APortableResumeStartsANewSessionSeededByTheRecoveryFile) {
  Continue c;
  auto r = c.run({"--last", "--resume-mode", "portable"});
  ASSERT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("[dorv] recovering \"untitled session\" into a new session on Claude (~"),
            std::string::npos)
      << r.err;
  const std::string argv = c.argv();
  const auto at = argv.find("--session-id ");
  ASSERT_NE(at, std::string::npos) << argv;
  const std::string uuid = argv.substr(at + 13, 36);
  EXPECT_EQ(argv.find("--resume"), std::string::npos) << argv;
  const fs::path file = c.dorv.home() / "state" / "session-history" / "recovery" / (uuid + ".json");
  auto rec = nlohmann::json::parse(dorv::test::slurp(file), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << file;
  EXPECT_TRUE(rec["context"].get<std::string>().starts_with(
      "[DORV RECOVERY CHECKPOINT \u2014 INCOMPLETE HISTORY]\nThis session was recovered by dorv "
      "from Claude session " +
      std::string(kNewer)));
  EXPECT_EQ(rec["lineage"]["recovered_from"], kNewer);
  EXPECT_EQ(rec["lineage"]["checkpoint"], kCompact);
  const std::string start = c.settings()["hooks"]["SessionStart"].back()["hooks"][0]["command"];
  EXPECT_NE(start.find(" --recovery-file \"" + file.string() + "\""), std::string::npos) << start;
}

// The picker on a real terminal: Down, Enter and "Full session" resume the older session; Esc ends
// the launch with 130 and no message.
TEST(SessionContinue, ThePickerResumesTheChosenSessionUnderARealTerminal) {
  Continue c;
  const std::vector<std::string> env = {
      "HOME=" + c.dorv.home().string(),
      "PATH=" + c.bin.string() + ":/usr/bin:/bin",
      "TERM=xterm",
      "DORV_DAEMON_STATE_DIR=" + (c.dorv.home() / "state").string(),
      "DORV_DAEMON_TEST_MODE=1",
      "DORV_MODEL_MANIFEST_URL=http://127.0.0.1:1/manifest.json",
      "DORV_SERVER_SETTINGS=0",
      "DORV_SESSION_DB=" + c.db.string()};
  // Keys typed before the picker has drawn are discarded by it: the first waits for its hint
  // line. The launch after the picker is slow (the daemon starts): a minute to exit.
  auto launch = [&](const std::vector<std::string>& keys) {
    return dorv::test::run_in_pty(
        [&](int tty) {
          for (int fd : {0, 1, 2}) ::dup2(tty, fd);
          if (::chdir(c.work.c_str()) != 0) return 126;
          std::vector<std::string> env_s = env;
          std::vector<char*> envp;
          for (auto& e : env_s) envp.push_back(e.data());
          envp.push_back(nullptr);
          std::string exe = DORV_EXE, flag = "-c";
          char* argv[] = {exe.data(), flag.data(), nullptr};
          ::execve(exe.c_str(), argv, envp.data());
          return 127;
        },
        keys, std::chrono::seconds(60), "Esc cancel");
  };
  auto chosen = launch({"\x1b[B", "\r", "\r"});
  EXPECT_NE(chosen.output.find("Continue a session in this directory"), std::string::npos)
      << chosen.output;
  EXPECT_EQ(chosen.exit_code, 5) << chosen.output;
  EXPECT_NE(chosen.output.find("[dorv] resuming \"untitled session\" (Claude)"), std::string::npos)
      << chosen.output;
  EXPECT_NE(c.argv().find(std::string("--resume ") + kOlder), std::string::npos) << c.argv();
  auto cancelled = launch({"\x1b"});
  EXPECT_EQ(cancelled.exit_code, 130) << cancelled.output;
  EXPECT_EQ(cancelled.output.find("error"), std::string::npos) << cancelled.output;
}

// At the instance cap the launch stops with 1 before the agent starts and writes no row of its own.
TEST(SessionContinue, TheInstanceCapRefusesTheLaunchBeforeTheAgentStarts) {
  Continue c;
  const pid_t other = ::fork();
  if (other == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  fs::create_directories(c.db.parent_path());
  {
    auto d = dorv::sqlite_db::Database::open(c.db);
    ASSERT_TRUE(d->exec("CREATE TABLE sessions (key BLOB PRIMARY KEY, value BLOB)"));
    auto st = d->prepare("INSERT INTO sessions (key, value) VALUES (?, ?)");
    st->bind(1, static_cast<std::int64_t>(other))
        .bind_blob(2, R"({"process_start":0,"started_unix":1,"backend":null,"launch_mode":null,)"
                      R"("cwd":null})");
    ASSERT_TRUE(st->step());
  }
  auto r = c.dorv.run({}, std::string(), {{"DORV_MAX_INSTANCES", "1"}}, c.work);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("[dorv] error: 1 live dorv sessions exceed the cap of 1. Refusing to "
                       "launch (fork-bomb guardrail, issue #73)."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(c.dorv.home() / "claude.argv"));
  EXPECT_EQ(c.registry_rows(), 1u);
}
