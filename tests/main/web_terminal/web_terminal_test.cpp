// The web-terminal preference and the relaunch inside the companion window, through the built
// binary: the preference is saved, `--web-term` on a subcommand is refused, and a companion is
// started with the invocation's own arguments and judged by its exit code.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "main/main/web_terminal.hpp"
#include "test_support/run_dorv.hpp"

namespace {

TEST(WebTerminalArgsTest, TheWebTerminalOptionsGoAndTheExecutableLeads) {
  using dorv::main::web_terminal_args;
  EXPECT_EQ(web_terminal_args({"dorv", "--web-term", "--model", "x"}, "/opt/dorv"),
            (std::vector<std::string>{"--", "/opt/dorv", "--model", "x"}));
  EXPECT_EQ(
      web_terminal_args({"dorv", "--set-web-term", "on", "--set-web-term=off", "-p", "hi"}, "dorv"),
      (std::vector<std::string>{"--", "dorv", "-p", "hi"}));
}

TEST(WebTerminalTest, PreferenceSubcommandRefusalAndTheCompanionsExitCode) {
  dorv::test::HookRunner run;
  auto on = run.run({"--set-web-term"}, "");
  EXPECT_EQ(on.code, 0);
  EXPECT_EQ(on.out, "[dorv] web terminal preference is now on\n");
  std::ifstream settings(run.home() / ".dorv" / "settings.json");
  std::stringstream text;
  text << settings.rdbuf();
  EXPECT_NE(text.str().find("\"enabled\": true"), std::string::npos) << text.str();
  auto off = run.run({"--set-web-term", "off"}, "");
  EXPECT_EQ(off.out, "[dorv] web terminal preference is now off\n");

  auto sub = run.run({"--web-term", "doctor"}, "");
  EXPECT_EQ(sub.code, 2);
  EXPECT_EQ(sub.err, "[dorv] --web-term only applies to a backend launch, not a dorv subcommand\n");

  const auto companion = run.home() / "companion";
  const auto seen = run.home() / "companion.args";
  {
    std::ofstream f(companion);
    f << "#!/bin/sh\necho \"$@\" > '" << seen.string() << "'\nexit 3\n";
  }
  std::filesystem::permissions(companion, std::filesystem::perms::owner_all);
  auto launched =
      run.run({"--web-term", "--model", "x"}, "", {{"DORV_WEBTERM_BINARY", companion.string()}});
  EXPECT_EQ(launched.code, 1);
  EXPECT_EQ(launched.err, "[dorv] web terminal unavailable: web terminal exited with 3\n");
  std::ifstream args(seen);
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, std::string("-- ") + DORV_EXE + " --model x");

  // Inside a desktop terminal neither the flag nor the preference starts another companion.
  auto inside = run.run({"--web-term", "--version"}, "", {{"DORV_WEBTERM", ""}});
  EXPECT_EQ(inside.code, 0) << inside.err;

  auto missing = run.run({"--web-term"}, "", {{"DORV_WEBTERM_BINARY", "/nonexistent/webterm"}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "[dorv] web terminal unavailable: DORV_WEBTERM_BINARY points to a missing file: "
            "/nonexistent/webterm\n");
}

}  // namespace
