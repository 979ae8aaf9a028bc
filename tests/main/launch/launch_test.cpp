// A plain launch through the built binary: a fake agent on PATH records what it was given and
// asks dorv's hook alias about a dangerous command, as the real agent does for each tool call.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace {

using dorv::test::slurp;

struct Launch {
  dorv::test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path bin = dir.path() / "bin";

  Launch() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    const auto agent = bin / "claude";
    // clang-format off
    std::ofstream(agent) << R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.90 (Claude Code)"; exit 0; fi
echo "$*" > "$HOME/argv.txt"
next=
for a in "$@"; do
  if [ -n "$next" ]; then cp "$a" "$HOME/settings.json.seen"; next=; fi
  [ "$a" = "--settings" ] && next=1
done
printf '%s' '{"session_id":"s1","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"rm -rf build"},"cwd":"/tmp"}' | dorv-cmd-scan > "$HOME/hook.txt" 2>&1
ls "$DORV_RM_SHIM_DIR/safe-rm" > "$HOME/safe-rm.txt" 2>&1
echo "agent output"
exit 7
)sh";
    // clang-format on
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  }

  std::pair<int, std::string> run(const std::string& args) {
    const std::string cmd = "cd " + dir.path().string() + " && env HOME=" + home.string() +
                            " PATH=" + bin.string() + ":/usr/bin:/bin " + DORV_EXE + " " + args +
                            " </dev/null 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int st = ::pclose(p);
    return {WEXITSTATUS(st), out};
  }
};

}  // namespace

TEST(PlainLaunch, TheAgentRunsWithDorvsHooksAndItsExitCodeComesBack) {
  Launch l;
  auto [code, out] = l.run("-p hello");
  EXPECT_EQ(code, 7) << out;
  EXPECT_NE(out.find("agent output"), std::string::npos) << out;
  const std::string argv = slurp(l.home / "argv.txt");
  EXPECT_NE(argv.find("--settings "), std::string::npos) << argv;
  const std::string settings = slurp(l.home / "settings.json.seen");
  EXPECT_NE(settings.find("\"dorv-cmd-scan --event PreToolUse\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("Edit(~/.dorv/settings.json)"), std::string::npos);
  // The agent's hook alias is this build, and its guard answers the deletion.
  EXPECT_NE(slurp(l.home / "hook.txt").find("safe-rm -rf build"), std::string::npos)
      << slurp(l.home / "hook.txt");
  // The session's rm shims are installed and announced, also after the hot-reload unlock moved
  // the running file aside.
  EXPECT_EQ(out.find("installation failed"), std::string::npos) << out;
  EXPECT_NE(slurp(l.home / "safe-rm.txt").find("/rm-shim/safe-rm"), std::string::npos)
      << slurp(l.home / "safe-rm.txt");
}

TEST(PlainLaunch, LargeSourceFilesAreNamedBeforeTheAgentStarts) {
  Launch l;
  ASSERT_EQ(std::system(("git init -q " + l.dir.path().string()).c_str()), 0);
  std::ofstream(l.dir.path() / "huge.py") << std::string(50000, '#');
  auto [code, out] = l.run("--dry-run");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("huge.py (49 kB)"), std::string::npos) << out;
}
