// The real Claude Code reading a user settings file that the consolidation rewrote: a scanner that
// was registered twice (an old bare entry under "Bash" and the canonical one under "*") runs once
// per tool call afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "hooks/scanner_hook_migration/settings_files.hpp"
#include "test_support/fake_messages.hpp"
#include "test_support/run_dorv.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using dorv::test::slurp;
using dorv::test::write_file;

TEST(RealClaudeConsolidation, OneScannerRunPerToolCall) {
  const fs::path claude = dorv::test::real_claude_path();
  if (!fs::exists(claude)) GTEST_SKIP() << "scripts/setup has not fetched Claude Code";
  dorv::test::TempDir dir("dorv-real-consolidate");
  const fs::path home = dir.path() / "home", work = dir.path() / "work", bin = dir.path() / "bin";
  ASSERT_EQ(std::system(("git init -q " + work.string()).c_str()), 0);
  // The scanner alias on PATH counts its runs, then answers as the hook entry.
  write_file(bin / "dorv-cmd-scan", "#!/bin/sh\necho run >> \"$HOME/scans\"\nexec " +
                                        std::string(DORV_EXE) + " __cmd-scan \"$@\"\n");
  fs::permissions(bin / "dorv-cmd-scan", fs::perms::owner_all);
  write_file(
      home / ".claude" / "settings.json",
      R"({"hooks":{"PreToolUse":[)"
      R"({"matcher":"Bash","hooks":[{"type":"command","command":"dorv-cmd-scan"}]},)"
      R"({"matcher":"*","hooks":[{"type":"command","command":"dorv-cmd-scan --event PreToolUse"}]}]}})");
  std::set<std::string> suffix;
  ASSERT_TRUE(dorv::scanner_hook_migration::consolidate_scanner_hooks_in_files(work, home, suffix));
  EXPECT_EQ(slurp(home / ".claude" / "settings.json"),
            "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"*\",\n"
            "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
            "            \"command\": \"dorv-cmd-scan --event PreToolUse\"\n          }\n"
            "        ]\n      }\n    ]\n  }\n}\n");

  dorv::test::FakeMessagesUpstream upstream(
      dir.path(), R"([{"bash":"echo made > note.txt"},{"text":"All done here."}])");
  ASSERT_TRUE(upstream.ready());
  const std::string cmd =
      "cd " + work.string() + " && env -i HOME=" + home.string() + " PATH=" + bin.string() +
      ":/usr/bin:/bin ANTHROPIC_BASE_URL=" + upstream.base_url() +
      " ANTHROPIC_API_KEY=sk-ant-api03-offline-test-key-000000 IS_SANDBOX=1 "
      "DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 timeout 120 " +
      claude.string() + " -p 'tidy up' --dangerously-skip-permissions </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 0) << out.substr(0, 2000);
  EXPECT_EQ(slurp(work / "note.txt"), "made\n") << out.substr(0, 2000);
  EXPECT_EQ(slurp(home / "scans"), "run\n") << "one scanner run for the one Bash call";
}
