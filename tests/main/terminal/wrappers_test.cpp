/*
 * Checks how a command line is stripped of its wrapper options before a relaunch, how the terminal
 * bundle is looked up, and how the built binary handles both. The first two tests call the
 * functions directly. The last one runs the binary with a shell script in the terminal's place,
 * which writes its arguments to a file under the home directory, so the relaunched command line
 * can be read back.
 */
#include "main/main/terminal_wrappers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/run_dorv.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::main;
using Words = std::vector<std::string>;

TEST(TerminalWrappers, RelaunchedCommandLines) {
  // The bare -- ends option parsing: both --kitty-term words before it are dropped, the one behind
  // it is kept.
  EXPECT_EQ(without_kitty_term({"--kitty-term", "-p", "x", "--kitty-term", "--", "--kitty-term"}),
            (Words{"-p", "x", "--", "--kitty-term"}));
  // Just the first shell option goes, with its value when that is a separate word.
  EXPECT_EQ(without_first_shell_option({"--shell", "bash", "-p", "x", "--shell=bash"}),
            (Words{"-p", "x", "--shell=bash"}));
  EXPECT_EQ(without_first_shell_option({"loop", "--shell=bash", "task"}), (Words{"loop", "task"}));
  EXPECT_EQ(kShellWrapperLine.size(), 185u);
}

TEST(TerminalWrappers, BundleLookup) {
  dorv::test::TempDir dir;
  dorv::test::ScopedEnv term("DORV_KITTY_TERM_BINARY", std::nullopt);
  // The bundle directory holds an executable but this file is never created, so the lookup fails
  // on the config and not on the binary.
  dorv::test::ScopedEnv conf("DORV_KITTY_TERM_CONFIG", (dir.path() / "missing.lua").string());
  const fs::path exe = dir.path() / "bin" / "dorv";
  fs::create_directories(dir.path() / "dorv-kittyterm");
  std::ofstream(dir.path() / "dorv-kittyterm" / "wezterm-gui.exe") << "x";
  auto r = resolve_kitty_term_bundle(exe);
  ASSERT_FALSE(r);
  // The named config is the only one tried: the bundle's own file is not looked at.
  EXPECT_EQ(r.error().message(), "Kitty terminal config is missing at " +
                                     (dir.path() / "missing.lua").string() +
                                     "; install the Windows Kitty terminal bundle");
  EXPECT_NE(resolve_kitty_term_bundle("/dorv").error().message().find(
                "dorv executable has no parent directory"),
            std::string::npos);
}

TEST(TerminalWrappers, RefusalsAndTheRelaunchThroughTheBinary) {
  dorv::test::HookRunner dorv;
  dorv::test::TempDir dir;
  auto sub = dorv.run({"--kitty-term", "doctor"}, std::string());
  EXPECT_EQ(sub.code, 2);
  EXPECT_EQ(sub.err, "[dorv] --kitty-term only applies to a backend launch, not a dorv subcommand\n");
  auto shell = dorv.run({"--shell", "bash", "doctor"}, std::string());
  EXPECT_EQ(shell.code, 2);
  EXPECT_EQ(shell.err, "[dorv] --shell only applies to a backend launch or `dorv loop`\n");
  auto inside = dorv.run({"--kitty-term", "-p", "x"}, std::string(), {{"DORV_KITTY_TERM", ""}});
  EXPECT_EQ(inside.code, 2);

  const fs::path terminal = dir.path() / "term";
  // One argument per line keeps word boundaries visible, and exit code 9 shows that the terminal's
  // own status is passed on.
  std::ofstream(terminal) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/term.argv\"\nexit 9\n";
  fs::permissions(terminal, fs::perms::owner_all);
  std::ofstream(dir.path() / "term.lua") << "-- config\n";
  auto r = dorv.run({"--kitty-term", "-p", "x", "--", "--kitty-term"}, std::string(),
                    {{"DORV_KITTY_TERM_BINARY", terminal.string()},
                     {"DORV_KITTY_TERM_CONFIG", (dir.path() / "term.lua").string()}},
                    dir.path());
  EXPECT_EQ(r.code, 9) << r.err;
  const std::string argv = dorv::test::slurp(dorv.home() / "term.argv");
  // Searching backwards from position 0 is a prefix test. The words after --cwd are left open
  // here, and the tail is checked below.
  EXPECT_EQ(argv.rfind("--config-file\n" + (dir.path() / "term.lua").string() +
                           "\nstart\n--no-auto-connect\n--wait-exit\n--cwd\n",
                       0),
            0u)
      << argv;
  EXPECT_TRUE(argv.ends_with("\n-p\nx\n--\n--kitty-term\n")) << argv;
}

}  // namespace
