// The real Codex CLI, pinned and fetched by scripts/setup, run offline against a scripted
// loopback upstream in the Responses dialect with dorv's `dorv-cmd-scan` as its trusted PreToolUse
// hook, set through the same `-c hooks...` overrides a launch passes: the dangerous shell call is
// denied with dorv's reason, which the model then reads, and the harmless one runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "settings/codex_cmd_scan.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/run_dorv.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kCodex = fs::path(DORV_TEST_SOURCE_DIR) / "third_party/test-tools/codex/codex";

TEST(RealCodexHook, DangerousCallsAreDeniedAndHarmlessOnesRun) {
  if (!fs::exists(kCodex)) GTEST_SKIP() << "scripts/setup has not fetched the Codex CLI";
  dorv::test::TempDir dir("dorv-real-codex");
  const fs::path home = dir.path() / "home", work = dir.path() / "work", bin = dir.path() / "bin";
  fs::create_directories(home);
  fs::create_directories(bin);
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  fs::create_symlink(DORV_EXE, bin / "dorv-cmd-scan");
  dorv::test::FakeMessagesUpstream upstream(
      dir.path(), R"([{"exec":"find / -name secrets"},{"exec":"echo made > note.txt"},)"
                  R"({"text":"All done here."}])");
  ASSERT_TRUE(upstream.ready());

  const std::string provider = "model_providers.fake={name=\"fake\",base_url=\"" +
                               upstream.base_url() +
                               "\",wire_api=\"responses\",env_key=\"FAKE_KEY\"}";
  const std::string trust =
      "hooks.state={\"/<session-flags>/config.toml:pre_tool_use:0:0\"={trusted_hash=\"" +
      dorv::codex_cmd_scan::hook_trust_hash("*", "dorv-cmd-scan", 600) + "\"}}";
  const std::string cmd =
      "cd " + work.string() + " && env -i HOME=" + home.string() + " PATH=" + bin.string() +
      ":/usr/bin:/bin FAKE_KEY=offline timeout 120 " + kCodex.string() +
      " exec --skip-git-repo-check -c model_provider=fake -c '" + provider +
      "' -c model=gpt-5 -c 'hooks.PreToolUse=[{matcher=\"*\",hooks=[{type=\"command\",command="
      "\"dorv-cmd-scan\"}]}]' -c '" +
      trust + "' --dangerously-bypass-approvals-and-sandbox 'tidy up' </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);

  EXPECT_EQ(WEXITSTATUS(st), 0) << out.substr(0, 3000);
  EXPECT_NE(out.find("All done here."), std::string::npos) << out.substr(0, 3000);
  EXPECT_EQ(dorv::test::slurp(work / "note.txt"), "made\n") << "the harmless command runs";
  // The model's next request carries dorv's refusal as the result of the denied call.
  EXPECT_NE(upstream.requests().find("walks the entire filesystem"), std::string::npos)
      << upstream.requests().substr(0, 3000);
  const std::string hook_log =
      dorv::test::slurp(home / ".dorv" / "tools" / "hooks" / "block-bad-cmd.log");
  EXPECT_NE(hook_log.find("BLOCKED: [block-bad-cmd hook] refusing to run \"Bash\": `find /`"),
            std::string::npos)
      << hook_log;
}

// The hook as the installer leaves it in ~/.codex: hooks.json names dorv's scanner and config.toml
// trusts exactly that hook, so Codex runs it with no override on its command line.
TEST(RealCodexHook, TheInstalledHookIsTrustedAndDenies) {
  if (!fs::exists(kCodex)) GTEST_SKIP() << "scripts/setup has not fetched the Codex CLI";
  dorv::test::TempDir dir("dorv-real-codex-installed");
  const fs::path home = dir.path() / "home", work = dir.path() / "work", bin = dir.path() / "bin";
  fs::create_directories(home / ".codex");
  fs::create_directories(bin);
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  fs::create_symlink(DORV_EXE, bin / "dorv-cmd-scan");
  std::ofstream(home / ".codex" / "config.toml") << "# mine\nmodel = \"gpt-5\"\n";
  ASSERT_TRUE(dorv::codex_cmd_scan::install_codex_cmd_scan_hook(home / ".dorv", home / ".codex",
                                                                 -1, false));
  EXPECT_TRUE(dorv::test::slurp(home / ".codex" / "config.toml").starts_with("# mine\nmodel = "));
  dorv::test::FakeMessagesUpstream upstream(
      dir.path(), R"([{"exec":"find / -name secrets"},{"text":"Stopped."}])");
  ASSERT_TRUE(upstream.ready());
  const std::string provider = "model_providers.fake={name=\"fake\",base_url=\"" +
                               upstream.base_url() +
                               "\",wire_api=\"responses\",env_key=\"FAKE_KEY\"}";
  const std::string cmd = "cd " + work.string() + " && env -i HOME=" + home.string() +
                          " PATH=" + bin.string() + ":/usr/bin:/bin FAKE_KEY=offline timeout 120 " +
                          kCodex.string() +
                          " exec --skip-git-repo-check -c model_provider=fake -c '" + provider +
                          "' --dangerously-bypass-approvals-and-sandbox 'look' </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 0) << out.substr(0, 3000);
  EXPECT_NE(upstream.requests().find("walks the entire filesystem"), std::string::npos)
      << out.substr(0, 3000) << upstream.requests().substr(0, 3000);
}

}  // namespace
