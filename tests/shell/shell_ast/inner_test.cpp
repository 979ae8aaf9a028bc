/*
 * Checks how commands carried inside other commands are found, and which hook commands are warned
 * about for running scripts with `uv run`. Carrier cases parse one line and compare the flattened
 * command list, where the carrier comes first and the script it runs follows. The other tests look
 * at what an inner script leaves behind in the calling shell, at the nesting limit, and at how
 * hook entries are filtered and grouped.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "shell/shell_ast/bash.hpp"

using namespace shell_test;
using V = std::vector<std::string>;

// With `$SCRIPT` unknown there is no text to parse, so only the outer command is listed; the
// abbreviated `-Comm` is not followed either.
TEST(InnerCommands, CarriersAndInlineScripts) {
  struct Case {
    const char* text;
    V commands;
  } cases[] = {
      {R"(find . -exec rm x \;)", {R"(find . -exec rm x ;)"}},
      {R"(find . -exec sh -c 'rm x' \;)", {R"(find . -exec sh -c rm x ;)", "rm x"}},
      {"bash -c 'rm -rf /tmp/x'", {"bash -c rm -rf /tmp/x", "rm -rf /tmp/x"}},
      {"sudo -u app bash -lc 'rm y'", {"sudo -u app bash -lc rm y", "rm y"}},
      {"busybox sh -c 'rm z'", {"busybox sh -c rm z", "rm z"}},
      {"uv run --with requests sh -c 'rm q'", {"uv run --with requests sh -c rm q", "rm q"}},
      {"uv run --script s.py", {"uv run --script s.py"}},
      {"cmd /C del x", {"cmd /C del x", "del x"}},
      {"pwsh -Command Remove-Item x", {"pwsh -Command Remove-Item x", "Remove-Item x"}},
      {"pwsh -Comm Remove-Item x", {"pwsh -Comm Remove-Item x"}},
      {"bash -c \"$SCRIPT\"", {"bash -c {$SCRIPT|unknownvar}"}},
      {"eval", {"eval"}},
      {"/usr/bin/BASH.exe -c 'rm w'", {"/usr/bin/BASH.exe -c rm w", "rm w"}},
      {"su root -c 'rm a'", {"su root -c rm a", "rm a"}},
      {"script -q -c 'rm b' /dev/null", {"script -q -c rm b /dev/null", "rm b"}},
      {"flock /tmp/l -c 'rm c'", {"flock /tmp/l -c rm c", "rm c"}},
      {"builtin eval 'rm d'", {"builtin eval rm d", "rm d"}},
      {"bash --norc -c 'rm e'", {"bash --norc -c rm e", "rm e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands(parse_bash(c.text)), c.commands) << c.text;
  const auto p = parse_bash(R"(find . -exec sh -c 'rm x' \;)");
  EXPECT_EQ(p.commands[1].substitution_depth, 1u);
  EXPECT_EQ(p.commands[1].context.scope, ExecScope::NestedScript);
}

TEST(InnerCommands, EvalRunsInTheCallingShell) {
  // `eval` assigns in the caller, so `x` is known afterwards; the child started by `bash -c` keeps
  // its assignment to itself.
  EXPECT_EQ(commands(parse_bash("eval 'x=1'; echo $x")).back(), "echo 1");
  EXPECT_EQ(commands(parse_bash("bash -c 'x=1'; echo $x")).back(), "echo {$x|unknownvar}");
}

TEST(InnerCommands, NineNestedShellsStopAtDepthEight) {
  std::string script = "rm x";
  // Each turn quotes the whole script so far as one word, so every `eval` unwraps one layer; the
  // ninth passes the limit of eight.
  for (int i = 0; i < 9; ++i) script = "eval " + dorv::shell_ast::bash::quote_word(script);
  const auto p = parse_bash(script);
  EXPECT_TRUE(p.nesting_capped);
  std::uint64_t deepest = 0;
  for (const auto& c : p.commands) deepest = std::max(deepest, c.substitution_depth);
  EXPECT_EQ(deepest, 8u);
}

TEST(InnerCommands, UvRunHookWarnings) {
  using words::HookCommandEntry;
  const std::vector<HookCommandEntry> entries = {
      {"uv run --no-sync script.py", "/r/b.json", true},
      {"uv run script.py", "/r/a.json", true},
      {"uv run --python 3.12 x.py && uv run y.py", "/r/a.json", true},
      {"uv run script.py", "/r/c.json", false},
      {std::nullopt, "/r/d.json", true},
      {"uv run --no-project a.py; uv run b.py", "/r/e.json", true},
  };
  // The count is per hook, not per `uv run`: the two entries for /r/a.json give 2 although one of
  // them runs two scripts. `--no-sync`, a false flag or an absent command rules an entry out,
  // while in /r/e.json the second command counts despite `--no-project` on the first.
  const auto w = words::find_uv_run_scripts(entries, words::HookHarness::Claude);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].substr(0, 44), "2 Claude PreToolUse hook(s) in /r/a.json use");
  EXPECT_EQ(w[1].substr(0, 33), "1 Claude PreToolUse hook(s) in /r");
  EXPECT_NE(w[1].find("/r/e.json"), std::string::npos);
  EXPECT_NE(w[0].find("`--frozen` alone still syncs."), std::string::npos);
}

TEST(InnerCommands, UvRunHookWarningsHonourQuoting) {
  using words::HookCommandEntry;
  // The option value holds a space: split with quoting it is one word, so `x.py` is the script.
  const std::vector<HookCommandEntry> entries = {
      {"uv run --with 'a b' --no-sync x.py", "/r/q.json", true},
      {"uv run 'unclosed", "/r/u.json", true},
  };
  // An unclosed quote does not hide an entry: /r/u.json is still reported, while `--no-sync`
  // clears /r/q.json.
  const auto w = words::find_uv_run_scripts(entries, words::HookHarness::Codex);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].substr(0, 40), "1 Codex PreToolUse hook(s) in /r/u.json ");
}
