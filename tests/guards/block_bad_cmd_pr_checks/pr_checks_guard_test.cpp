/*
 * Checks the refusals that check_pr_checks gives for shell command lines, against real git
 * repositories built under the session's working directory. GitRepos makes a repository and its
 * bare origin; a test then rewrites commits, writes settings or stores a receipt, and asks again
 * whether the same command is refused. One entry point serves two refusals: a diff over an
 * upstream that is no ancestor of HEAD, and a push or pull request without a receipt for HEAD's
 * tree. The steps within a test build on each other, so their order matters. The last two tests
 * need no repository and look at target detection and word splitting alone.
 */
#include "guards/block_bad_cmd_pr_checks/pr_checks_guard.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guards/block_bad_cmd_pr_checks/stale_upstream.hpp"
#include "guards/guard_fixture.hpp"
#include "guards/pr_checks/pr_checks.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"

namespace dorv::block_bad_cmd_pr_checks {
namespace {

namespace fs = std::filesystem;
using shell_ast::ShellDialect;
using test::GuardSession;

// ASSERT_EQ needs a function that returns void, so results are fetched in other ways, as head_of
// does. The command is streamed into the failure because its own output may be discarded.
void sh(const fs::path& dir, const std::string& cmd) {
  const std::string full = "cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

std::string hook_log(const GuardSession& s) {
  // A log that does not exist reads as an empty string, so a missing override line shows up as a
  // failed find in the test.
  std::ifstream in(s.home() / ".dorv/tools/hooks/block-bad-cmd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A repository on branch main with two commits pushed to a bare origin.
struct GitRepos {
  // Must stay the first member: origin and repo are initialised from its cwd(), and members are
  // initialised in the order of their declaration.
  GuardSession s;
  fs::path origin = fs::path(s.cwd()) / "origin.git";
  fs::path repo = fs::path(s.cwd()) / "repo";
  GitRepos() {
    fs::create_directories(repo);
    sh(s.cwd(), "git init -q --bare -b main origin.git");
    // Two commits give HEAD~1 something to name, and push -u sets the upstream that @{u} stands
    // for. The identity is set in the repository so that later commits and amends need no global
    // git configuration.
    sh(repo,
       "git init -q -b main . && git config user.email t@t && git config user.name t && "
       "echo a > a.txt && git add a.txt && git commit -q -m one && echo b > b.txt && "
       "git add b.txt && git commit -q -m two && git remote add origin ../origin.git && "
       "git push -q -u origin main");
  }
  std::string head_of(const std::string& rev) const {
    // The result goes to a file beside the repository, not in it, so the working tree stays as the
    // test left it.
    const std::string out = (fs::path(s.cwd()) / "rev.txt").string();
    std::system(
        ("cd '" + repo.string() + "' && git rev-parse " + rev + " > '" + out + "'").c_str());
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    return line;
  }
  std::optional<GuardRefusal> check(std::string_view cmd) const {
    return check_pr_checks(cmd, repo.string(), ShellDialect::Bash);
  }
  // The settings file is never added to git, so writing it leaves HEAD's tree, and with it any
  // receipt, unchanged.
  void configure(std::string_view json) const {
    fs::create_directories(repo / ".dorv");
    std::ofstream(repo / ".dorv/settings.json") << json;
  }
};

TEST(StaleUpstreamGuard, RefusesDiffOverUpstreamAfterRewrite) {
  GitRepos g;
  // Upstream an ancestor of HEAD: no objection.
  EXPECT_EQ(g.check("git diff @{u}...HEAD"), std::nullopt);
  // Amending replaces the pushed commit two, so the upstream is no longer an ancestor of HEAD.
  // Both now fork from commit one, which is HEAD~1; against it b.txt is a new file of one line,
  // hence 1 file changed and 1 insertion.
  sh(g.repo, "echo c > b.txt && git commit -q -a --amend -m two-again");
  const std::string base = g.head_of("HEAD~1");
  // The upstream mark is matched in either case, unlike the program name: GIT below is not taken
  // for git.
  auto r = g.check("git diff @{U}...HEAD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "STALE-UPSTREAM-BLOCKED");
  EXPECT_NE(r->message.find("Use `git diff " + base.substr(0, 12) +
                            "...HEAD` instead (1 file changed, 1 insertion(+))"),
            std::string::npos)
      << r->message;
  // Global options before the subcommand and the long spelling of the mark must not hide the diff.
  EXPECT_TRUE(g.check("git -C . -c core.pager=cat diff --stat @{upstream}"));
  // Not a diff over the upstream, or not seen as one.
  for (const char* cmd : {"GIT diff @{u}", "git log @{u}", "echo $(git diff @{u})",
                          "git diff HEAD~1", "git diff 'unterminated @{u}"})
    EXPECT_EQ(g.check(cmd), std::nullopt) << cmd;
  // The escape of the push gate never lifts this refusal.
  EXPECT_TRUE(g.check("DORV_SKIP_PR_CHECKS=1 git diff @{u}"));
}

TEST(StaleUpstreamGuard, ShortMessageWithoutABaseBranch) {
  GitRepos g;
  // feat gets an upstream of its own, then the tracking ref of main goes, which leaves no base
  // branch to suggest. Changing only the message is enough for the rewrite, as the amended commit
  // has another hash.
  sh(g.repo,
     "git checkout -q -b feat && git push -q -u origin feat && "
     "git update-ref -d refs/remotes/origin/main && git commit -q --amend -m rewritten");
  auto r = g.check("git diff @{u}");
  ASSERT_TRUE(r);
  EXPECT_NE(r->message.find("Run `\"$DORV_EXE\" tool run git/review_range.py` for the correct "
                            "range (#1301)."),
            std::string::npos);
  // Without an upstream there is nothing to compare.
  sh(g.repo, "git checkout -q -b lone");
  EXPECT_EQ(g.check("git diff @{u}"), std::nullopt);
}

TEST(PrChecksGuard, PushWaitsForAReceiptOfTheHeadTree) {
  GitRepos g;
  EXPECT_EQ(g.check("git push"), std::nullopt);  // no checks configured
  g.configure(R"({"pr_checks":{"commands":["make test","make lint"]}})");
  auto r = g.check("git push origin main");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "PR-CHECKS-BLOCKED");
  EXPECT_EQ(r->message, pr_checks_message({"make test", "make lint"}));
  EXPECT_NE(r->message.find("pr_checks.commands (`make test`, `make lint`)"), std::string::npos);
  EXPECT_TRUE(g.check("gh pr create --fill"));
  // The -C path counts from where cd led, and being absolute it leads back to the configured
  // repository, so leaving the directory first does not avoid the gate.
  EXPECT_TRUE(g.check("cd /tmp && git -C " + g.repo.string() + " push"));
  // The escape word (standalone only) and the hook's own variable.
  EXPECT_EQ(g.check("DORV_SKIP_PR_CHECKS=1 git push"), std::nullopt);
  EXPECT_NE(hook_log(g.s).find("PR-CHECKS-OVERRIDE: DORV_SKIP_PR_CHECKS=1: PR-check gate bypassed "
                               "for DORV_SKIP_PR_CHECKS=1 git push"),
            std::string::npos);
  EXPECT_TRUE(g.check("XDORV_SKIP_PR_CHECKS=1 git push"));
  EXPECT_TRUE(g.check("DORV_SKIP_PR_CHECKS=10 git push"));
  {
    // The variable is set for this block only; the refusals expected further down need it gone.
    test::ScopedEnv skip("DORV_SKIP_PR_CHECKS", "1");
    EXPECT_EQ(g.check("git push"), std::nullopt);
  }
  // A receipt for the current tree lets the push through; a new tree needs a new one.
  auto tree = pr_checks::repo_root_and_tree(g.repo);
  ASSERT_TRUE(tree);
  // The path is derived from the root, the tree and the command list, so the list here has to
  // match the configured one.
  const auto receipt =
      pr_checks::receipt_path(g.s.state(), tree->first, tree->second, {"make test", "make lint"});
  fs::create_directories(receipt.parent_path());
  // An empty JSON object will do: the push passes although the receipt records no results.
  std::ofstream(receipt) << "{}";
  EXPECT_EQ(g.check("git push"), std::nullopt);
  // The new file changes HEAD's tree, so the receipt just written no longer matches.
  sh(g.repo, "echo z > z.txt && git add z.txt && git commit -q -m three");
  EXPECT_TRUE(g.check("git push"));
  // A local layer turns the checks off: no objection and no override line.
  std::ofstream(g.repo / ".dorv/settings.local.json") << R"({"pr_checks":{"enabled":false}})";
  EXPECT_EQ(g.check("git push"), std::nullopt);
  // A layer that cannot be parsed skips the repository.
  std::ofstream(g.repo / ".dorv/settings.local.json") << "{";
  EXPECT_EQ(g.check("git push"), std::nullopt);
  auto bad = pr_checks::load_pr_checks_config(tree->first);
  ASSERT_FALSE(bad);
  // rfind with position 0 finds the text only at the start, so this tests a prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.error().message().rfind(
                "cannot parse " + (tree->first / ".dorv/settings.local.json").string(), 0),
            0u);
}

TEST(PrChecksGuard, TwoRepositoriesTheFirstWithoutReceiptRefuses) {
  GitRepos g;
  g.configure(R"({"pr_checks":{"commands":["true"]}})");
  const fs::path plain = fs::path(g.s.cwd()) / "plain";
  fs::create_directories(plain);
  sh(plain,
     "git init -q -b main . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m x");
  // The first push goes to a repository without checks and raises no objection; the search must go
  // on to the second, which has checks but no receipt.
  EXPECT_TRUE(g.check("git -C " + plain.string() + " push; git push"));
  EXPECT_EQ(check_pr_checks("git push", plain.string(), ShellDialect::Bash), std::nullopt);
}

TEST(PrChecksGuard, PushTargets) {
  const std::string cwd = "/w";
  struct Case {
    std::string_view cmd;
    // The directory whose repository the gate would look at, or nullopt when the command neither
    // pushes nor creates a pull request.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"git push", "/w"},
      {"git push -n", std::nullopt},
      {"git push origin --dry-run", std::nullopt},
      {"gh pr view", std::nullopt},
      {"gh pr", std::nullopt},
      {"gh -R owner/repo pr create --fill", "/w"},
      {"qvd gh pr create", "/w"},
      {"env A=1 command git push", "/w"},
      {"/usr/bin/git.exe -c x=y push", "/w"},
      {"git -C sub push", "/w/sub"},
      {"git -C /abs push", "/abs"},
      {"cd /other && git push", "/other"},
      {"git status", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = block_bad_cmd_rm_override::parse_command_with_home(c.cmd, ShellDialect::Bash, cwd,
                                                                     std::nullopt);
    std::optional<std::string> got;
    // The first command with a target wins. The cwd passed here remains /w even after a cd, so the
    // /other of that case has to come from the parsed command.
    for (const auto& cmd : parsed.commands)
      if ((got = pr_check_target(cmd, cwd))) break;
    EXPECT_EQ(got, c.want) << c.cmd;
  }
}

TEST(PrChecksGuard, WordListService) {
  auto lists = command_word_lists("git diff a > out.txt && echo 'x y'");
  ASSERT_TRUE(std::holds_alternative<WordLists>(lists));
  // Quotes are removed but still hold a word together, and a redirection is joined to its file as
  // one word: > out.txt becomes >out.txt.
  EXPECT_EQ(std::get<WordLists>(lists),
            (WordLists{{"git", "diff", "a", ">out.txt"}, {"echo", "x y"}}));
  const std::pair<std::string_view, std::string_view> reasons[] = {
      {"echo 'abc", "an unterminated single quote"},
      {"echo \"abc", "an unterminated double quote"},
      {"echo $(date)", "command substitution"},
      {"echo `date`", "backtick command substitution"},
      {"diff <(ls) x", "process substitution"},
      {"(cd x; ls)", "a subshell"},
      {"{ ls; }", "a brace group"},
      {"f() { ls; }", "a function definition"},
  };
  // Text that cannot be split into plain word lists yields the other alternative, a string with
  // the reason.
  for (const auto& [text, why] : reasons) {
    auto r = command_word_lists(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
    EXPECT_EQ(std::get<std::string>(r), why) << text;
  }
  // Loops and conditionals are seen through.
  EXPECT_TRUE(std::holds_alternative<WordLists>(command_word_lists("if true; then ls; fi")));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_pr_checks
