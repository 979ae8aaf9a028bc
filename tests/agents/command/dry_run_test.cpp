#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "assembly_support.hpp"

namespace {

// `dorv --dry-run` shows the command the assembly builds, run as a real process.
TEST(DryRun, ShowsTheAssembledCommand) {
  dorv::test::AssemblyEnv env(/*with_uv=*/false);
  auto run = [](const std::string& args) {
    std::string cmd = std::string(DORV_EXE) + " " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << args;
    return nlohmann::json::parse(out, nullptr, false);
  };
  auto claude = run("--dry-run -p hello");
  ASSERT_TRUE(claude.is_object());
  auto cmd = claude["command"].get<std::vector<std::string>>();
  ASSERT_GE(cmd.size(), 3u);
  EXPECT_EQ(cmd.front(), "claude");
  // The Claude command is shown as it will run: its launch-scoped settings inline first.
  EXPECT_EQ(cmd[1], "--settings");
  EXPECT_NE(std::find(cmd.begin(), cmd.end(), "--append-system-prompt"), cmd.end());
  EXPECT_EQ(std::vector<std::string>(cmd.end() - 2, cmd.end()),
            (std::vector<std::string>{"-p", "hello"}));
  auto codex = run("--dry-run --codex --safe -p task");
  auto ccmd = codex["command"].get<std::vector<std::string>>();
  EXPECT_EQ(ccmd.front(), "codex");
  EXPECT_NE(std::find(ccmd.begin(), ccmd.end(), "exec"), ccmd.end());
  EXPECT_EQ(std::find(ccmd.begin(), ccmd.end(), "--dangerously-bypass-approvals-and-sandbox"),
            ccmd.end());
  EXPECT_EQ(ccmd.back(), "task");
}

}  // namespace
