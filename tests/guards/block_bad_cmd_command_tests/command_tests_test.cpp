/*
 * Pins how shell commands, already cut into words, are classified: program names, read-only
 * commands, push and merge targets, issue references. Nearly every case goes through split, which
 * knows only spaces, so a word that holds a space has to come from a brace list. The last test
 * hands whole command strings to check_read_only_command and compares the exact refusal, where an
 * empty result means no objection. The tests set up no files and share no state, so they can run
 * in any order.
 */
#include "guards/block_bad_cmd_command_tests/command_tests.hpp"

#include <gtest/gtest.h>

namespace dorv::block_bad_cmd_command_tests {
namespace {

// Cuts at spaces and keeps quotes as ordinary characters, unlike a shell. A blank or empty string
// gives no words at all.
Words split(std::string_view s) {
  Words out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // Guards against an empty last word: for "a " the second pass starts at 1, moves i to 2 and
    // finds j equal to 2, so nothing is added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

TEST(GrindCommandTests, ProgramKeysAndRepoOptions) {
  EXPECT_EQ(program_key("\"C:\\Tools\\gh.exe\""), "gh");
  // The suffix match is case-sensitive: .exe is dropped above, but .EXE stays and the name is not
  // lower-cased.
  EXPECT_EQ(program_key("GH.EXE"), "GH.EXE");
  EXPECT_TRUE(has_path_separator("a\\b"));
  for (const char* w : {"${DORV_EXE}", "\"$DORV_EXE\"", "$DORV_EXE", "/opt/dorv"})
    EXPECT_TRUE(is_self_invocation(w)) << w;
  // Dropping the option moves pr to index 1. It is dropped only in front of the subcommand; the
  // last case, with -R at the end, comes back unchanged.
  EXPECT_EQ(strip_gh_repo_option(split("gh -R o/r pr merge 5")), split("gh pr merge 5"));
  EXPECT_EQ(strip_gh_repo_option(split("gh --repo=o/r pr view")), split("gh pr view"));
  EXPECT_EQ(strip_gh_repo_option(split("gh -Ro/r pr view")), split("gh pr view"));
  EXPECT_EQ(strip_gh_repo_option(split("gh pr view -R o/r")), split("gh pr view -R o/r"));
}

TEST(GrindCommandTests, ReadOnlyTables) {
  // Passes the first word both as the program and inside the list, so the command must hold at
  // least one word.
  auto insp = [](std::string_view cmd) {
    auto w = split(cmd);
    return is_read_only_inspection(w[0], w);
  };
  EXPECT_TRUE(insp("tail -n 5 x"));
  // The f counts inside a bundle of short flags too, since -fn makes tail follow the file without
  // end.
  EXPECT_FALSE(insp("tail -fn 5 x"));
  EXPECT_FALSE(insp("tail --follow=name x"));
  EXPECT_TRUE(insp("find . -name x"));
  // find stays read-only until an action changes something: -delete removes files and -fprintf
  // writes one.
  EXPECT_FALSE(insp("find . -name x -delete"));
  EXPECT_FALSE(insp("find . -fprintf out x"));
  EXPECT_FALSE(insp("rm x"));
  EXPECT_TRUE(is_read_only_gh(split("gh api repos/o/r/pulls")));
  // Any explicit method is refused here, even GET, and graphql can carry mutations. A bare gh
  // names no subcommand to look up.
  for (const char* c : {"gh api -X PATCH x", "gh api graphql", "gh api --method=GET x",
                        "gh pr view --web", "gh pr merge 1", "gh"})
    EXPECT_FALSE(is_read_only_gh(split(c))) << c;
  EXPECT_TRUE(is_read_only_gh(split("gh release list")));
  // The list starts at the subcommand, without git in front, which is the form git_subcommand_args
  // returns.
  EXPECT_TRUE(is_read_only_git(split("branch --show-current")));
  EXPECT_FALSE(is_read_only_git(split("branch new")));
  EXPECT_FALSE(is_read_only_git(split("remote add x y")));
  EXPECT_TRUE(is_read_only_git(split("remote -v")));
  EXPECT_EQ(git_subcommand_args(split("git -C a -C b log")), split("log"));
  // -C only changes the folder and is skipped, even twice, but -c can change settings, so the
  // whole command gives no value.
  EXPECT_EQ(git_subcommand_args(split("git -c x=y log")), std::nullopt);
  // Git accepts shortened long options, so --open stands for --open-files-in-pager, and -O can sit
  // at the end of a bundle such as -nO.
  EXPECT_TRUE(git_grep_opens_pager(split("--open x")));
  EXPECT_TRUE(git_grep_opens_pager(split("-nO x")));
  EXPECT_FALSE(git_grep_opens_pager(split("-n x")));
  EXPECT_TRUE(is_allowed_search(split("git grep -n foo")));
  EXPECT_FALSE(is_allowed_search(split("git grep --open foo")));
  // Without --no-config, ripgrep may read options from a configuration file, among them --pre,
  // which runs a program on the searched files.
  EXPECT_TRUE(is_allowed_search(split("rg --no-config foo")));
  EXPECT_FALSE(is_allowed_search(split("rg --no-config --pre=x foo")));
  EXPECT_FALSE(is_allowed_search(split("rg foo")));
  EXPECT_TRUE(ast_grep_applies_rewrite(split("-U run")));
  EXPECT_FALSE(ast_grep_applies_rewrite(split("run -p x")));
}

TEST(GrindCommandTests, ScriptsPushAndArguments) {
  for (const char* c : {"scripts/lint", "lint.PS1", "bash lint", "bash -x lint", "cmd /c test"})
    EXPECT_TRUE(runs_lint_or_test_script(split(c))) << c;
  // A bare lint has neither a folder nor a script suffix. In "bash x lint" the script is x and
  // lint is merely its argument, whereas -x above is an option and is skipped.
  for (const char* c : {"lint", "echo lint", "bash x lint", "lint.txt"})
    EXPECT_FALSE(runs_lint_or_test_script(split(c))) << c;
  EXPECT_TRUE(is_plain_push(split("push -u origin feat")));
  EXPECT_FALSE(is_plain_push(split("push --force origin feat")));
  // A colon can send the branch to another name, and a leading plus forces the update just as
  // --force does.
  EXPECT_FALSE(is_plain_push(split("push origin a:b")));
  EXPECT_FALSE(is_plain_push(split("push origin +feat")));
  // The x belongs to -b as the branch name, so the first free word is ../wt.
  EXPECT_EQ(worktree_path_argument(split("-b x ../wt")), "../wt");
  EXPECT_EQ(worktree_path_argument(split("--reason")), std::nullopt);
  EXPECT_EQ(number_from_reference("https://h/o/r/pull/17/"), "17");
  EXPECT_EQ(number_from_reference("#45"), "45");
  EXPECT_EQ(number_from_reference("abc"), std::nullopt);
  // Values are skipped with their options: x goes with -b and y with --add-label, which leaves 12.
  EXPECT_EQ(pr_number_argument({"-b", "x", "12", "--add-label", "y"}), "12");
  EXPECT_EQ(pr_number_argument(split("--repo o/r o/r/pull/7/")), "7");
  const FeatureRef f{"feature/x", "7"};
  EXPECT_EQ(merge_target(split("feature/x"), f), MergeTarget::feature_pr);
  EXPECT_EQ(merge_target(split("7 --squash"), f), MergeTarget::feature_pr);
  EXPECT_EQ(merge_target(split("8"), f), MergeTarget::other_pr);
  EXPECT_EQ(merge_target(split("--squash"), f), MergeTarget::none_named);
}

TEST(GrindCommandTests, IssueCommentsAndClosing) {
  // Flattens the variant into text so one comparison covers each outcome: "bad:" plus the refused
  // word, the issue number, or "none" when parsing worked but gave no number.
  auto issue = [](std::string_view c) -> std::string {
    auto r = parse_issue_comment_args(split(c));
    if (auto* b = std::get_if<BadWord>(&r)) return "bad:" + b->word;
    return std::get<IssueRef>(r).number.value_or("none");
  };
  EXPECT_EQ(issue("12 --body-file f"), "12");
  // Two candidates are ambiguous, so neither is chosen.
  EXPECT_EQ(issue("12 13"), "none");
  EXPECT_EQ(issue("12 --edit-last"), "bad:--edit-last");
  EXPECT_EQ(issue("12 2>&1"), "12");
  // 2>&1 only joins two streams, while this form writes a file.
  EXPECT_EQ(issue("12 2>err.txt"), "bad:2>err.txt");
  EXPECT_EQ(issue("--body=x o/r/issues/9"), "9");
  // The input redirect and its operand are both skipped, so body.md does not count as a second
  // reference.
  EXPECT_EQ(issue("12 < body.md"), "12");
  EXPECT_TRUE(closes_issue(split("gh issue close 3")));
  // No method is needed for a close: gh api sends a POST once a field is given.
  EXPECT_TRUE(closes_issue(split("gh api repos/o/r/issues/3 -f state=closed")));
  EXPECT_TRUE(closes_issue(split("gh api -X PATCH repos/o/r/issues/3/ --field=state=closed")));
  EXPECT_FALSE(closes_issue(split("gh api repos/o/r/issues/3 -f state=open")));
  EXPECT_FALSE(closes_issue(split("gh api repos/o/r/pulls/3 -f state=closed")));
  EXPECT_TRUE(creates_issue(split("x gh issue create")));
  EXPECT_FALSE(creates_issue(split("/bin/gh issue create")));
}

TEST(GrindCommandTests, ReadOnlyCommandTest) {
  EXPECT_EQ(check_read_only_command("git log --oneline"), std::nullopt);
  EXPECT_EQ(check_read_only_command("git -C sub status && cat a | wc -l"), std::nullopt);
  EXPECT_EQ(check_read_only_command("gh -R o/r pr view 3"), std::nullopt);
  EXPECT_EQ(check_read_only_command("git worktree list"), std::nullopt);
  // The first four rows get a fixed text, the others quote the command. Passing a table above is
  // not enough here: "find . -name x" satisfies is_read_only_inspection and is still refused.
  // --ext is a short form of --ext-diff, which can start an external program.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"ls > out.txt", "grind-orchestrator may not write files or override command environment"},
      {"FOO=1 ls", "grind-orchestrator may not write files or override command environment"},
      {"echo $(date)", "grind-orchestrator requires simple read-only commands"},
      {"for x in a; do ls; done", "grind-orchestrator requires simple read-only commands"},
      {"git log --output=x",
       "grind-orchestrator permits read-only inspection, not `git log --output=x`"},
      {"git log --ext", "grind-orchestrator permits read-only inspection, not `git log --ext`"},
      {"git fetch", "grind-orchestrator permits read-only inspection, not `git fetch`"},
      {"git worktree add x",
       "grind-orchestrator permits read-only inspection, not `git worktree add x`"},
      {"git ls-remote --upload-pack=x origin",
       "grind-orchestrator permits read-only inspection, not `git ls-remote --upload-pack=x "
       "origin`"},
      {"find . -name x", "grind-orchestrator permits read-only inspection, not `find . -name x`"},
      {"rg foo", "grind-orchestrator permits read-only inspection, not `rg foo`"},
      {"/bin/cat x", "grind-orchestrator permits read-only inspection, not `/bin/cat x`"},
  };
  for (const auto& [cmd, msg] : refused) EXPECT_EQ(check_read_only_command(cmd), msg) << cmd;
}

}  // namespace
}  // namespace dorv::block_bad_cmd_command_tests
