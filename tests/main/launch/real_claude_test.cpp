// The real Claude Code, pinned and fetched by scripts/setup, launched by a plain `dorv -p` offline
// against a scripted loopback Messages upstream: its Bash calls pass through dorv's hook, so a
// deletion lands in the trash and a harmless command runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/fake_messages.hpp"
#include "test_support/sweep_turn.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kClaude = dorv::test::real_claude_path();

using dorv::test::slurp;

// A home, a bin folder with the real claude on it and a git checkout to work in.
struct ClaudeDirs {
  dorv::test::TempDir dir;
  fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work";
  ClaudeDirs() {
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::create_symlink(kClaude, bin / "claude");
    EXPECT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  }
};

struct PrintRun {
  int status = -1;
  std::string out;
};

// `dorv <args>` in the checkout, offline against `base_url`, its output and exit status.
PrintRun run_print(const ClaudeDirs& d, const std::string& base_url, const std::string& args,
                   const std::string& extra_env = "") {
  // Test mode also when the binary runs outside ctest: a launch's daemon must not outlive the
  // test and sweep the host's processes.
  const std::string cmd = "cd " + d.work.string() + " && env DORV_DAEMON_TEST_MODE=1 " +
                          extra_env + " HOME=" + d.home.string() + " PATH=" + d.bin.string() +
                          ":/usr/bin:/bin ANTHROPIC_BASE_URL=" + base_url +
                          " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 " +
                          "IS_SANDBOX=1 DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 timeout 120 " +
                          DORV_EXE + " " + args + " </dev/null 2>&1";
  PrintRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = WEXITSTATUS(::pclose(p));
  return r;
}

}  // namespace

TEST(RealClaude, BashCallsPassThroughDorvsHook) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  ClaudeDirs d;
  const fs::path &home = d.home, &work = d.work;
  fs::create_directories(work / "victim");
  std::ofstream(work / "victim/data.txt") << "keep me";
  dorv::test::FakeMessagesUpstream upstream(
      d.dir.path(),
      R"([{"bash":"rm -rf victim"},{"bash":"echo made > note.txt"},{"text":"All done here."}])");
  ASSERT_TRUE(upstream.ready());
  const auto [st, out] = run_print(d, upstream.base_url(), "-p 'tidy up'");

  EXPECT_EQ(st, 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("All done here."), std::string::npos) << out.substr(0, 2000);
  // The print run's event stream is rendered, never shown raw.
  EXPECT_EQ(out.find("\"type\":\"result\""), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("[tool] Bash: rm -rf victim"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("[done] 2 tool calls, 0 edits"), std::string::npos) << out.substr(0, 2000);
  // What the agent was told about the deletion shows why it did not run.
  EXPECT_FALSE(fs::exists(work / "victim"))
      << "the deletion ran\n"
      << out.substr(0, 2000) << "\nrequests:\n"
      << upstream.requests().substr(0, 6000) << "\nhook log:\n"
      << slurp(home / ".dorv/tools/hooks/block-bad-cmd.log").substr(0, 4000);
  bool trashed = false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home / ".dorv/trash", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    trashed = trashed || (it->path().filename() == "data.txt" && slurp(it->path()) == "keep me");
  EXPECT_TRUE(trashed) << "the deleted folder is whole in the trash";
  EXPECT_EQ(slurp(work / "note.txt"), "made\n") << "a harmless command runs unchanged";
  EXPECT_NE(upstream.requests().find("trashed "), std::string::npos)
      << "the agent saw safe-rm's answer";
}

// A prompt that looks like an option reaches the model as the user's text: Claude Code neither
// prints its version nor refuses an unknown option.
TEST(RealClaude, ADashPromptIsTheUsersText) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  ClaudeDirs d;
  dorv::test::FakeMessagesUpstream upstream(d.dir.path(), R"([{"text":"Read as a prompt."}])");
  ASSERT_TRUE(upstream.ready());
  const auto [st, out] = run_print(d, upstream.base_url(), "--prompt=--version");
  EXPECT_EQ(st, 0) << out.substr(0, 2000);
  EXPECT_EQ(out.find("(Claude Code)"), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(out.find("Read as a prompt."), std::string::npos) << out.substr(0, 2000);
  EXPECT_NE(upstream.requests().find("--version"), std::string::npos);
}

TEST(RealClaude, ADetachedPrintRunThroughTheDaemonKeepsItsHooks) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  dorv::test::SweepTurn turn;
  dorv::test::TempDir dir;
  const fs::path home = dir.path() / "home", bin = dir.path() / "bin", work = dir.path() / "work",
                 state = dir.path() / "state";
  fs::create_directories(home);
  fs::create_directories(bin);
  fs::create_directories(work / "victim");
  std::ofstream(work / "victim/data.txt") << "keep me";
  fs::create_symlink(kClaude, bin / "claude");
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  dorv::test::FakeMessagesUpstream upstream(
      dir.path(), R"([{"bash":"rm -rf victim"},{"text":"Tidied in the background."}])");
  ASSERT_TRUE(upstream.ready());

  const std::string env =
      "cd " + work.string() + " && env HOME=" + home.string() + " PATH=" + bin.string() +
      ":/usr/bin:/bin DORV_DAEMON_STATE_DIR=" + state.string() +
      " DORV_DAEMON_TEST_MODE=1 RAVELPROC_DISABLE=1 ANTHROPIC_BASE_URL=" + upstream.base_url() +
      " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
      "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 timeout 120 " +
      DORV_EXE + " ";
  auto run = [&](const std::string& args) {
    FILE* p = ::popen((env + args + " </dev/null 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int st = ::pclose(p);
    return std::pair{WEXITSTATUS(st), out};
  };
  // Attached through the daemon: the session's output comes back and so does its exit code.
  auto [code, out] = run("--detachable -p 'tidy up'");
  EXPECT_EQ(code, 0) << out.substr(0, 3000);
  EXPECT_NE(out.find("[dorv] daemon session sess-"), std::string::npos) << out.substr(0, 3000);
  EXPECT_NE(out.find("Tidied in the background."), std::string::npos) << out.substr(0, 3000);
  // The worker's agent answers to dorv's hook: the deletion is refused or goes to the trash, so
  // the data is never lost.
  bool trashed = false;
  if (fs::exists(home / ".dorv/trash"))
    for (const auto& e : fs::recursive_directory_iterator(home / ".dorv/trash"))
      trashed = trashed || (e.path().filename() == "data.txt" && slurp(e.path()) == "keep me");
  EXPECT_TRUE(trashed || slurp(work / "victim/data.txt") == "keep me") << out.substr(0, 3000);
  const std::string seen = upstream.requests();
  EXPECT_TRUE(seen.find("trashed ") != std::string::npos ||
              seen.find("Permission to use Bash with command rm -rf victim has been denied") !=
                  std::string::npos)
      << "the agent saw the hook's answer";
  run("daemon stop");
}

// A unified launch: the agent talks to dorv's gateway, which sends the DeepSeek model's turns to
// the (scripted) DeepSeek upstream with the DeepSeek key, and the Bash call runs through the hook.
TEST(RealClaude, UnifiedDeepSeekLaunchGoesThroughTheGateway) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  ClaudeDirs d;
  dorv::test::FakeMessagesUpstream upstream(
      d.dir.path(), R"([{"bash":"echo made > note.txt"},{"text":"Unified done."}])");
  ASSERT_TRUE(upstream.ready());
  // The Messages API itself is never reached: its address leads nowhere.
  const auto [st, out] =
      run_print(d, "http://127.0.0.1:1", "--unified --model deepseek-flash -p 'make the note'",
                "DEEPSEEK_API_KEY=sk-offline0test0key0000000 DORV_DEEPSEEK_API_BASE=" + upstream.base_url());
  EXPECT_EQ(st, 0) << out.substr(0, 3000);
  EXPECT_NE(out.find("Unified done."), std::string::npos) << out.substr(0, 3000);
  EXPECT_EQ(slurp(d.work / "note.txt"), "made\n") << out.substr(0, 3000);
  const std::string seen = upstream.requests();
  EXPECT_NE(seen.find("\"model\": \"deepseek"), std::string::npos) << seen.substr(0, 2000);
}

// A plain provider launch: Claude Code talks to the provider's API itself, moved by the provider's
// base variable to the scripted upstream, with the provider key as its bearer token; its Bash call
// still runs through the hook.
TEST(RealClaude, ProviderLaunchesReachTheirMovedUpstream) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  struct Case {
    const char* flag;
    const char* env;  // the key and base variables
    const char* key;
    const char* model;
  };
  const Case cases[] = {
      {"--deepseek", "DEEPSEEK_API_KEY=sk-offline0test0key0000000 DORV_DEEPSEEK_API_BASE=",
       "sk-offline0test0key0000000", "deepseek"},
      {"--kimi", "KIMI_API_KEY=sk-offline0kimi0key00000000 DORV_KIMI_API_BASE=",
       "sk-offline0kimi0key00000000", "kimi"},
      {"--openrouter", "OPENROUTER_API_KEY=sk-or-v1-offline0test0key00 DORV_OPENROUTER_API_BASE=",
       "sk-or-v1-offline0test0key00", "~anthropic/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    ClaudeDirs d;
    dorv::test::FakeMessagesUpstream upstream(
        d.dir.path(), R"([{"bash":"echo made > note.txt"},{"text":"Provider done."}])");
    ASSERT_TRUE(upstream.ready());
    // The Messages API's own address leads nowhere.
    const auto [st, out] =
        run_print(d, "http://127.0.0.1:1", std::string(c.flag) + " -p 'make the note'",
                  std::string(c.env) + upstream.base_url());
    EXPECT_EQ(st, 0) << out.substr(0, 3000);
    EXPECT_NE(out.find("Provider done."), std::string::npos) << out.substr(0, 3000);
    EXPECT_EQ(slurp(d.work / "note.txt"), "made\n") << out.substr(0, 3000);
    const std::string seen = upstream.requests();
    EXPECT_NE(seen.find(std::string("\"model\": \"") + c.model), std::string::npos)
        << seen.substr(0, 2000);
    EXPECT_NE(seen.find(std::string("\"authorization\": \"Bearer ") + c.key), std::string::npos)
        << seen.substr(0, 2000);
    EXPECT_EQ(seen.find("sk-ant-api03"), std::string::npos) << "the Anthropic key stays home";
  }
}
