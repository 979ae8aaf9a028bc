// One tool event reads its command once: the guards of the chain and the command rules share the
// event's analysis instead of each analysing the command again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hooks/block_bad_cmd/dispatch.hpp"
#include "hooks/block_bad_cmd/hook_entry.hpp"
#include "runner/loop_plan_mode/plan_mode.hpp"
#include "shell/block_bad_cmd/command_analyses.hpp"
#include "shell/shell_ast/words.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::block_bad_cmd {
namespace {

using shell_ast::ShellDialect;

struct Decision {
  int code = 0;
  std::size_t analyses = 0;
  std::string out;
  std::string err;
};

// One PreToolUse event through the dispatcher in this process.
Decision decide(const std::string& tool, const std::string& command, const std::string& cwd) {
  nlohmann::ordered_json p = {{"session_id", "one-read"},
                              {"hook_event_name", "PreToolUse"},
                              {"tool_name", tool},
                              {"tool_input", {{"command", command}}},
                              {"cwd", cwd}};
  HookStdin in;
  in.text = p.dump();
  const std::size_t before = shell_ast::words::analyses_made();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Decision d;
  const loop_plan_mode::SessionFlagClient no_daemon;
  d.code = dispatch_hook_event("PreToolUse", true, std::move(in), HookServices{no_daemon});
  d.out = testing::internal::GetCapturedStdout();
  d.err = testing::internal::GetCapturedStderr();
  d.analyses = shell_ast::words::analyses_made() - before;
  return d;
}

class OneRead : public testing::Test {
 protected:
  test::TempHome home;
  test::TempDir work{"dorv-one-read"};
  test::ScopedEnv state{"DORV_DAEMON_STATE_DIR", (home.path() / "state").string()};
  test::ScopedEnv dispatch{"DORV_HOOK_DISPATCH", std::nullopt};
  test::ScopedEnv all{"DORV_ALLOW_ALL_CMDS", std::nullopt};
  test::ScopedEnv unsafe{"DORV_UNSAFE_MODE", std::nullopt};
};

TEST_F(OneRead, EveryGuardReadsTheEventsAnalysis) {
  struct Case {
    const char* tool;
    const char* command;
    std::size_t analyses;
  };
  const Case cases[] = {
      {"Bash", "ls -la src", 1},
      {"Bash", "git status && git diff --stat && git log --oneline -5", 1},
      {"Bash", "cargo build --release 2>&1 | tail -20", 1},
      {"Bash",
       "find . -name '*.rs' | xargs grep -n 'fn main' | sort | uniq -c | awk '{print $1}' | "
       "head -50 > out.txt",
       1},
      {"Bash", "git push origin HEAD && gh pr create --fill", 1},
      // The deletion guards read every dialect as bash as well, and $PWD as the shell will.
      {"PowerShell", "Get-ChildItem -Recurse *.cs | Select-String 'TODO'", 2},
      {"Bash", "ls \"$PWD/src\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Decision d = decide(c.tool, c.command, work.path().string());
    EXPECT_EQ(d.code, 0) << d.out;
    EXPECT_EQ(d.analyses, c.analyses);
  }
}

TEST_F(OneRead, ARefusedCommandIsReadOnceToo) {
  const Decision d = decide("Bash", "echo BAD CMD now", work.path().string());
  EXPECT_EQ(d.code, 2);
  EXPECT_NE(d.out.find("\"permissionDecision\":\"deny\""), std::string::npos);
  EXPECT_LE(d.analyses, 1u);
}

// The deletion rewrite runs in the agent's shell, whose working directory the payload may not
// know: $PWD stays for that shell to expand.
TEST_F(OneRead, TheDeletionRewriteKeepsPwdAsWritten) {
  const Decision d = decide("Bash", "rm -rf \"$PWD/build\"", work.path().string());
  EXPECT_NE(d.out.find("safe-rm"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("$PWD/build"), std::string::npos) << d.out;
  EXPECT_EQ(d.out.find(work.path().string()), std::string::npos) << d.out;
}

// The repository's settings are read once per decision too: the project hooks take the event's
// own reading, so a warning about a layer is told once, not once per reader.
TEST_F(OneRead, TheRepositoryConfigIsReadOnce) {
  test::ScopedEnv project{"CLAUDE_PROJECT_DIR", std::nullopt};
  std::filesystem::create_directories(work.path() / ".git");
  std::filesystem::create_directories(work.path() / ".dorv");
  std::ofstream(work.path() / ".dorv" / "settings.json") << R"({"bash":{"block_cd":"sometimes"}})";
  const Decision d = decide("Bash", "ls -la src", work.path().string());
  EXPECT_EQ(d.code, 0) << d.out;
  const std::string warning = "ignoring unrecognized bash.block_cd value";
  const auto first = d.err.find(warning);
  ASSERT_NE(first, std::string::npos) << d.err;
  EXPECT_EQ(d.err.find(warning, first + 1), std::string::npos) << d.err;
}

TEST(CommandAnalyses, OneAnalysisPerViewAndAMissingHomeIsTheProcesss) {
  test::TempHome home;
  CommandAnalyses a;
  const auto& first = a.get("ls ~/x", ShellDialect::Bash, "/tmp", std::nullopt);
  EXPECT_EQ(&a.get("ls ~/x", ShellDialect::Bash, "/tmp", home.path().string()), &first);
  EXPECT_EQ(a.made(), 1u);
  // No working directory and an empty one seed alike; another directory, dialect or text does not.
  EXPECT_EQ(&a.get("ls", ShellDialect::Bash, std::nullopt, std::nullopt),
            &a.get("ls", ShellDialect::Bash, "", std::nullopt));
  EXPECT_NE(&a.get("ls ~/x", ShellDialect::Bash, "/srv", std::nullopt), &first);
  EXPECT_NE(&a.get("ls ~/x", ShellDialect::PowerShell, "/tmp", std::nullopt), &first);
  EXPECT_EQ(a.made(), 4u);
  ASSERT_EQ(first.commands.size(), 1u);
  ASSERT_EQ(first.commands[0].words.size(), 2u);
  EXPECT_EQ(first.commands[0].words[1].text, (home.path() / "x").string());
}

// The decision deadline's limit reads as "{:g}" writes it, whole seconds by hand included.
TEST(HookEntry, SecondsTextIsTheGeneralFormat) {
  using std::chrono::nanoseconds;
  for (double secs : {10.0, 1.0, 2.0, 86400.0, 0.01, 0.25, 1.5, 3600.5, 12345.0, 99999.0})
    EXPECT_EQ(seconds_text(nanoseconds(static_cast<std::int64_t>(secs * 1e9))),
              fmt::format("{:g}", secs))
        << secs;
  EXPECT_EQ(seconds_text(nanoseconds(1'000'000'000'000'000)), "1e+06");
}

}  // namespace
}  // namespace dorv::block_bad_cmd
