// The real Claude Code, pinned and fetched by scripts/setup, run offline against a scripted
// loopback Messages upstream with `dorv __cmd-scan` as its PreToolUse hook: the dangerous Bash
// call is denied with dorv's reason, which the model then reads, and the harmless one runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/fake_messages.hpp"
#include "test_support/run_dorv.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kClaude = dorv::test::real_claude_path();

TEST(RealClaudeHook, DangerousCallsAreDeniedAndHarmlessOnesRun) {
  if (!fs::exists(kClaude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  dorv::test::TempDir dir("dorv-real-claude");
  const fs::path home = dir.path() / "home", work = dir.path() / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  const fs::path settings = dir.path() / "settings.json";
  std::ofstream(settings) << R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[)"
                          << R"({"type":"command","command":")" << DORV_EXE
                          << R"( __cmd-scan --event PreToolUse"}]}]}})";
  dorv::test::FakeMessagesUpstream upstream(
      dir.path(), R"([{"bash":"find / -name secrets"},{"bash":"echo made > note.txt"},)"
                  R"({"text":"All done here."}])");
  ASSERT_TRUE(upstream.ready());

  const std::string cmd = "cd " + work.string() + " && env -i HOME=" + home.string() +
                          " PATH=/usr/bin:/bin ANTHROPIC_BASE_URL=" + upstream.base_url() +
                          " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
                          "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 timeout 120 " +
                          kClaude.string() + " -p 'tidy up' --settings " + settings.string() +
                          " --dangerously-skip-permissions </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);

  EXPECT_EQ(WEXITSTATUS(st), 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("All done here."), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(dorv::test::slurp(work / "note.txt"), "made\n") << "the harmless command runs";
  // The model's next request carries the refusal as the result of the denied call.
  const std::string requests = upstream.requests();
  EXPECT_NE(requests.find("walks the entire filesystem"), std::string::npos)
      << requests.substr(0, 3000);
  const std::string hook_log =
      dorv::test::slurp(home / ".dorv" / "tools" / "hooks" / "block-bad-cmd.log");
  EXPECT_NE(hook_log.find("BLOCKED: [block-bad-cmd hook] refusing to run \"Bash\": `find /`"),
            std::string::npos)
      << hook_log;
}

}  // namespace
