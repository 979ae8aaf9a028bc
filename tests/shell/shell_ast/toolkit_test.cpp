#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>
#include <variant>

#include "helpers.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

using namespace shell_test;
namespace rmo = dorv::block_bad_cmd_rm_override;
namespace shell_ast = dorv::shell_ast;

namespace {
std::vector<ShellWord> lits(std::initializer_list<const char*> ws) {
  std::vector<ShellWord> out;
  for (const char* w : ws) out.push_back(ShellWord::literal(w));
  return out;
}
std::string after_wrappers(std::initializer_list<const char*> ws) {
  const auto w = lits(ws);
  const auto pos = shell_ast::command_words::skip_command_wrappers(w);
  return show(std::vector<ShellWord>(w.begin() + static_cast<long>(pos), w.end()));
}
}  // namespace

TEST(CommandWords, BasenameLower) {
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower("C:\\Tools\\RM"), "rm");
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower("'/usr/bin/sudo'"), "sudo");
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower("bash.exe"), "bash");
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower("python3.12"), "python3");
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower(" \"GH.exe\" "), "gh");
  EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower(".."), "");
}

// A plain name takes a shorter road than a quoted, spaced, dotted or separated word: each row's
// answer is the one the full reading gives.
TEST(CommandWords, BasenameLowerPlainAndOtherWords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"RM", "rm"},
      {"git", "git"},
      {"-rf", "-rf"},
      {"$HOME", "$home"},
      {"~", "~"},
      {"[", "["},
      {"", ""},
      {".", ""},
      {".bashrc", ".bashrc"},
      {"r.m", "r"},
      {"C:", ""},
      {"c:RM", "rm"},
      {"a:b", "b"},
      {"x:y:z", "y:z"},
      {"'rm'", "rm"},
      {"\"RM\"", "rm"},
      {"'", ""},
      {"r'm", "r'm"},
      {"\trm\n", "rm"},
      {"rm\xC2\xA0", "rm"},
      {"\xE2\x80\x83sudo", "sudo"},
      {"/usr/bin/ENV", "env"},
      {"bin/", "bin"},
      {"C:\\Windows\\PowerShell.EXE", "powershell"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      // Either side of the short buffer: fifteen and sixteen bytes, plain and not.
      {"ABCDEFGHIJKLMNO", "abcdefghijklmno"},
      {"ABCDEFGHIJKLMNOP", "abcdefghijklmnop"},
      {"ABCDEFGHIJKLMN.", "abcdefghijklmn"},
      {"/ABCDEFGHIJKLMNOP.sh", "abcdefghijklmnop"},
      {"SUDO~", "sudo~"},
      {"a b", "a b"},
      {"x\x7f", "x\x7f"},
      // A plain start that turns out not to be: the answer is the full reading's alone.
      {"RM.exe", "rm"},
      {"AB/..", ""},
      {"ABCDEFGHIJKLMNOPQ/..", ""},
      {"ABCDEFGHIJKLMNOPQ.EXE", "abcdefghijklmnopq"},
  };
  for (const auto& [word, want] : cases)
    EXPECT_EQ(shell_ast::command_words::unquoted_basename_lower(word), want) << word;
}

TEST(CommandWords, SkipWrappers) {
  EXPECT_EQ(after_wrappers({"sudo", "-u", "app", "nice", "-n", "5", "rm", "-rf", "x"}), "rm -rf x");
  EXPECT_EQ(after_wrappers({"timeout", "-s", "KILL", "30", "pytest"}), "pytest");
  EXPECT_EQ(after_wrappers({"env", "-u", "HOME", "A=1", "--", "make", "test"}), "make test");
  EXPECT_EQ(after_wrappers({"nohup"}), "nohup");
  EXPECT_EQ(after_wrappers({"nice", "nice", "nice", "nice", "nice", "nice", "nice", "nice", "nice",
                            "rm", "x"}),
            "nice rm x");
  EXPECT_EQ(after_wrappers({"sudo", "-u"}), "sudo -u");
  EXPECT_EQ(after_wrappers({"timeout", "5"}), "timeout 5");
  EXPECT_EQ(after_wrappers({"command", "-v", "rm"}), "command -v rm");
  EXPECT_EQ(after_wrappers({"command", "-p", "rm", "x"}), "rm x");
  EXPECT_EQ(after_wrappers({"env", "FOO=1", "2X=3", "rm"}), "2X=3 rm");
  EXPECT_EQ(after_wrappers({"env", "=x", "rm"}), "=x rm");
  EXPECT_EQ(after_wrappers({"'SUDO'", "rm"}), "rm");
  EXPECT_EQ(after_wrappers({"sudo.exe", "rm"}), "rm");
}

TEST(CommandWords, StdinShells) {
  EXPECT_TRUE(shell_ast::command_words::is_stdin_shell_invocation(lits({"bash"})));
  EXPECT_TRUE(shell_ast::command_words::is_stdin_shell_invocation(lits({"bash", "-l"})));
  EXPECT_TRUE(shell_ast::command_words::is_stdin_shell_invocation(lits({"timeout", "5", "sh"})));
  EXPECT_FALSE(
      shell_ast::command_words::is_stdin_shell_invocation(lits({"bash", "--rcfile", "x"})));
  EXPECT_FALSE(shell_ast::command_words::is_stdin_shell_invocation(lits({"bash", "-c", "x"})));
  EXPECT_FALSE(shell_ast::command_words::is_stdin_shell_invocation(lits({"bash", "build.sh"})));
  EXPECT_FALSE(shell_ast::command_words::is_stdin_shell_invocation(lits({"python"})));
}

TEST(CommandWords, DirectoryAndVariableBuiltins) {
  ShellEnv env = ShellEnv::from_seed(seed("/w"), ShellDialect::Bash);
  EXPECT_TRUE(
      shell_ast::command_words::apply_dir_change_builtin(ShellDialect::Bash, "cd", {}, env));
  EXPECT_EQ(env.pwd, ShellWord::literal("/w"));  // no home: unchanged
  EXPECT_FALSE(
      shell_ast::command_words::apply_dir_change_builtin(ShellDialect::Bash, "sl", {}, env));
  EXPECT_TRUE(shell_ast::command_words::apply_dir_change_builtin(
      ShellDialect::PowerShell, "set-location", lits({"-Path", "/x"}), env));
  EXPECT_EQ(env.pwd, ShellWord::literal("/x"));

  EXPECT_EQ(commands(parse_bash("read -a arr line; echo $arr $line")).back(),
            "echo {$arr|unknownvalue} {$line|unknownvalue}");
  EXPECT_EQ(commands(parse_bash("read -p prompt; echo $REPLY $prompt")).back(),
            "echo {$REPLY|unknownvalue} {$prompt|unknownvar}");
  EXPECT_EQ(commands(parse_bash("setenv D /x; rm $D")).back(), "rm /x");
}

TEST(CommandWords, OutputRedirects) {
  const auto lit = [](const char* t) { return ShellWord::literal(t); };
  EXPECT_FALSE(shell_ast::command_words::classify_output_redirect("2>&1", lit("1")));
  EXPECT_FALSE(shell_ast::command_words::classify_output_redirect(">&", lit("2")));
  EXPECT_FALSE(shell_ast::command_words::classify_output_redirect("2>&-", lit("")));
  EXPECT_FALSE(shell_ast::command_words::classify_output_redirect(">&", lit("-")));
  EXPECT_TRUE(shell_ast::command_words::classify_output_redirect(">&", lit("out.log")));
  EXPECT_TRUE(shell_ast::command_words::classify_output_redirect(
      ">&", ShellWord::dynamic("$f", DynamicReason::UnknownVariable)));
  EXPECT_TRUE(shell_ast::command_words::classify_output_redirect("&>", lit("all.log")));
  EXPECT_FALSE(shell_ast::command_words::classify_output_redirect("<", lit("input.txt")));
}

TEST(CommandWords, ResolveAgainstCwd) {
  EXPECT_EQ(shell_ast::command_words::resolve_against_cwd("C:\\repo", "sub/x.txt"),
            "C:\\repo\\sub\\x.txt");
  EXPECT_EQ(shell_ast::command_words::resolve_against_cwd("/home/u/repo", "../y"), "/home/u/y");
  EXPECT_EQ(shell_ast::command_words::resolve_against_cwd("/repo", "C:x"), "C:x");
  EXPECT_EQ(shell_ast::command_words::resolve_against_cwd("", "a"), "/a");
}

TEST(CommandWords, DecomposeForGate) {
  auto uses = [](std::string_view t) {
    const auto d = rmo::decompose_for_gate(t);
    return std::holds_alternative<rmo::GateUses>(d) ? std::get<rmo::GateUses>(d).name : "<other>";
  };
  EXPECT_EQ(uses("echo $(date)"), "command substitution");
  EXPECT_EQ(uses("echo 'abc"), "an unterminated single quote");
  EXPECT_EQ(uses("if true; then (ls); fi"), "a subshell");
  EXPECT_EQ(uses("f() { ls; }"), "a function definition");
  const auto c = rmo::decompose_for_gate("if true; then ls; fi");
  ASSERT_TRUE(std::holds_alternative<rmo::GateCompound>(c));
  EXPECT_EQ(std::get<rmo::GateCompound>(c).keyword, "if");
  const auto s = rmo::decompose_for_gate("cargo fmt && cargo test");
  ASSERT_TRUE(std::holds_alternative<rmo::GateStatements>(s));
  EXPECT_EQ(std::get<rmo::GateStatements>(s).commands.size(), 2u);
  const auto a = rmo::decompose_for_gate("X=1");
  ASSERT_TRUE(std::holds_alternative<rmo::GateStatements>(a));
  ASSERT_EQ(std::get<rmo::GateStatements>(a).commands.size(), 1u);
  EXPECT_TRUE(std::get<rmo::GateStatements>(a).commands[0].words.empty());
}

TEST(CommandWords, HomeForGuards) {
  const auto p = rmo::parse_command_with_home("rm -rf ~/x $HOME/y", ShellDialect::Bash,
                                              std::string("/w"), std::string("/h"));
  EXPECT_EQ(commands(p), std::vector<std::string>{"rm -rf /h/x /h/y"});
  EXPECT_EQ(p.commands[0].cwd, ShellWord::literal("/w"));
  const auto q =
      rmo::parse_command_with_home("Remove-Item \"$env:USERPROFILE\\x\"", ShellDialect::PowerShell,
                                   std::nullopt, std::string("C:\\Users\\me"));
  EXPECT_EQ(commands(q), std::vector<std::string>{"Remove-Item C:\\Users\\me\\x"});
}

TEST(CommandWords, SmallTextOperations) {
  EXPECT_EQ(rmo::strip_matching_quotes("'a b'"), "a b");
  EXPECT_EQ(rmo::strip_matching_quotes("'ab"), "'ab");
  EXPECT_EQ(rmo::strip_matching_quotes("''"), "");
  EXPECT_EQ(rmo::strip_matching_quotes("\"a'"), "\"a'");
  EXPECT_EQ(rmo::strip_quote_chars("a\"b'c\\d"), "abcd");
  EXPECT_FALSE(rmo::has_non_address_char("1,5"));
  EXPECT_FALSE(rmo::has_non_address_char("$"));
  EXPECT_FALSE(rmo::has_non_address_char(""));
  EXPECT_TRUE(rmo::has_non_address_char("1,5p"));
}
