// The role, deletion and feature-mode caps of /grind runs as tables of (role, command, caps) and
// the expected refusal or none, plus the decision flow over a real facts file.
#include <fstream>

#include <gtest/gtest.h>

#include "core/block_bad_cmd/hook_call.hpp"
#include "guards/block_bad_cmd_grind_caps/check.hpp"
#include "guards/block_bad_cmd_grind_caps/deletion_caps.hpp"
#include "guards/block_bad_cmd_grind_caps/feature_caps.hpp"
#include "guards/block_bad_cmd_grind_caps/role_caps.hpp"
#include "guards/guard_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::block_bad_cmd_grind_caps {
namespace {

namespace fs = std::filesystem;

// Caps of a run with an open feature: branch feature/x, PR 7 and a recorded worktree. The other
// fields keep their defaults, so a test varies just the merge mode.
GrindCaps feature_caps(FeatureMerge merge = FeatureMerge::auto_merge) {
  GrindCaps c;
  c.feature =
      FeatureFacts{"feature/x", std::string("7"), std::string("/w/.dorv/worktrees/app-wt-feature")};
  c.feature_merge = merge;
  return c;
}

// One row of a table. The refusal is compared in full, so a change to a message must be made here
// as well.
struct Case {
  std::string role;
  std::string command;
  std::optional<std::string> refusal;  // none: no objection
};

// Judges the rows under the same caps and folder, with Bash as the tool. A mismatch does not stop
// the loop, and the role and command are printed because the failing line is the same for each
// row.
void run_table(const std::vector<Case>& cases, const GrindCaps& caps, std::string_view cwd) {
  for (const auto& c : cases) {
    auto got = check_role_caps(c.role, RoleCall{"Bash", c.command, cwd}, caps);
    EXPECT_EQ(got, c.refusal) << c.role << ": " << c.command;
  }
}

TEST(GrindRoleCaps, ToolCaps) {
  // The last argument is plan-only mode. The gate may use Bash, which it needs to run its check,
  // but not even read a file with Read.
  EXPECT_EQ(check_role_tool("grind-gate", "Read", false),
            "grind-gate may only execute its bound check and report the result");
  EXPECT_EQ(check_role_tool("grind-gate", "Bash", false), std::nullopt);
  EXPECT_EQ(check_role_tool("grind-planner", "apply_patch", true),
            "grind-planner (plan-only mode) may not write files");
  // The tool name is recognised in upper case too. The message lacks the plan-only remark that the
  // planner gets, although the flag is the same.
  EXPECT_EQ(check_role_tool("grind-prework", "APPLY_PATCH", true),
            "grind-prework may not write files");
  // The worker may write files, but it may not put questions to the user, as the next line checks
  // with an all-lower-case tool name.
  EXPECT_EQ(check_role_tool("grind-worker", "Write", false), std::nullopt);
  EXPECT_NE(check_role_tool("grind-worker", "askuserquestion", false), std::nullopt);
}

TEST(GrindRoleCaps, RoleTables) {
  // Shared by the reviewer's search rows: dropping --no-config, adding --pre or setting core.pager
  // each leads to this one refusal.
  const std::string reviewer_only =
      "grind-reviewer may only run read-only `gh`, `rg --no-config`, `git grep` and `safe-rm` on "
      "literal paths in its task's directories; it cannot build, lint or test";
  GrindCaps plain;
  // The meta issue decides the comment rows: a comment on 9 passes and one on 5 is refused.
  // Parallel mode and local CI stay off, which the worktree and `fenk ci run` rows rely on.
  plain.meta = "9";
  // Many rows come in near pairs that show which word decides. `git push` passes for the lander
  // until --force is added, and `git stash list` passes where pop does not. `fenk ci logs 7`
  // passes because it only reads, while `fenk ci run` needs the CI cap. `find` with -maxdepth 1
  // stays in one folder and is no walk over the tree. A test script may run once for the worker,
  // but not inside an until loop.
  run_table(
      {
          {"grind-reviewer", "rg --no-config foo src", std::nullopt},
          {"grind-reviewer", "rg foo src", reviewer_only},
          {"grind-reviewer", "rg --no-config --pre x foo", reviewer_only},
          {"grind-reviewer", "git -c core.pager=x grep foo", reviewer_only},
          {"grind-reviewer", "./scripts/test.sh",
           "grind-reviewer may not run the repo's lint or test scripts; the grind-integrator "
           "runs lint/test before every push"},
          {"grind-editor", "GIT_PAGER=x git log",
           "grind-editor code searches may not write files or override command environment"},
          {"grind-worker", "until false; do ./scripts/test.sh; done",
           "grind-worker may not rerun lint or test in a shell loop: read the failing tests "
           "first, and rerun unchanged only an infrastructure error, at most twice (#1425)"},
          {"grind-worker", "./scripts/test.sh", std::nullopt},
          {"grind-integrator", "git stash pop",
           "grind-integrator may only run `git stash list`: commit goal formatting or restore "
           "verified formatter-only paths; never mutate preflight, carry or unrelated stashes"},
          {"grind-integrator", "git stash list", std::nullopt},
          {"grind-lander", "git push", std::nullopt},
          {"grind-lander", "git push --force", "grind-lander may not run `git push`"},
          {"grind-lander", "make", "grind-lander may not run `make`"},
          {"grind-worker", "fenk ci run", "local CI (fenk) is disabled for this grind run"},
          {"grind-worker", "fenk ci logs 7", std::nullopt},
          {"grind-worker", "fenk up",
           "grind-worker may run only `fenk ci run|show|report|logs|cancel|runners`"},
          {"grind-worker", "docker run x",
           "grind-worker may not run containers directly; local CI goes through fenk"},
          {"grind-worker", "git worktree add ../x",
           "grind-worker may create worktrees only in parallel mode"},
          {"grind-integrator", "gh run watch 123",
           "grind-integrator may not run `gh run watch`: wait on CI with `\"$DORV_EXE\" tool run "
           "github/pr_merge_watch.py <PR>` (run_in_background) instead (#1339)"},
          {"grind-worker", "grep -rn foo .",
           "grind-worker may not run `grep -r` over the tree: use the Grep tool, which respects "
           ".gitignore, or `git grep` (#1339)"},
          {"grind-worker", "find . -name x",
           "grind-worker may not run `find` over the tree: use the Glob tool, which respects "
           ".gitignore, or `git grep` (#1339)"},
          {"grind-worker", "find . -maxdepth 1 -name x", std::nullopt},
          {"grind-worker", "gh issue create -t x",
           "grind-worker may not run `gh issue create`: the /grind router files problems; report "
           "them in your structured output instead"},
          {"grind-worker", "gh issue close 3",
           "grind roles never close issues; the feature PR or `dorv grind reconcile` closes them "
           "(#1393)"},
          {"grind-prework", "gh issue comment 5 --body hi",
           "grind-prework may comment only on the meta issue (#9)"},
          {"grind-prework", "gh issue comment 9 --body hi", std::nullopt},
          {"grind-prework", "printf %s x", std::nullopt},
          {"grind-planner", "git worktree add ../x",
           "grind-planner may create worktrees only in parallel mode"},
          {"grind-planner", "git --no-pager log",
           "grind-planner may not pass git global options other than -C"},
          {"grind-planner", "echo $(date)", "grind-planner may not use command substitution"},
          {"grind-worker", "dorv grind-facts directive add x",
           "grind-worker may not record or list run directives: `dorv grind-facts directive` "
           "belongs to the main session, which records the rules the user adds mid-run (#2996)"},
          {"grind-orchestrator", "git log --oneline", std::nullopt},
          {"grind-orchestrator", "ls > out.txt",
           "grind-orchestrator may not write files or override command environment"},
      },
      plain, "/w");
}

TEST(GrindRoleCaps, ChaperoneAndLanderUnderAFeature) {
  const std::string pinned =
      "grind-chaperone merges only pinned to the head without `--admin` (`github/pr_merge.py`), "
      "or a goal PR into its feature branch";
  // PR 12 is not the feature PR, so it counts as a goal PR and may be merged with --admin. PR 7 is
  // the feature PR and is refused even when pinned to its head. A fixup worktree must end in a
  // number: fixup-3 passes and fixup-x does not. For the lander, label commands are refused as a
  // group, even a plain list, while its merge of PR 7 passes under auto.
  run_table(
      {
          {"grind-chaperone", "gh pr merge 12 --admin", std::nullopt},
          {"grind-chaperone", "gh pr merge 7 --merge --match-head-commit abc", pinned},
          {"grind-chaperone", "git worktree add --detach /r/.dorv/worktrees/app-wt-grind-fixup-3",
           std::nullopt},
          {"grind-chaperone", "git worktree add --detach /r/.dorv/worktrees/app-wt-grind-fixup-x",
           "grind-chaperone may touch only its fixup pool worktrees, "
           "`.dorv/worktrees/<repo>-wt-grind-fixup-<n>`"},
          {"grind-chaperone", "git push --force origin x",
           "grind-chaperone pushes with `--force-with-lease=<branch>:<head>` only, and deletes "
           "nothing"},
          {"grind-chaperone", "git clean -fdx",
           "grind-chaperone keeps ignored build caches: `git clean -fd`, never `-x`"},
          {"grind-lander", "gh label list",
           "grind-lander never creates, applies or removes a label in the target repo (#1958)"},
          {"grind-lander", "gh pr merge 7 --merge", std::nullopt},
      },
      feature_caps(), "/w");
  // Only the merge mode differs from the table above: with comment_only the lander may not even
  // mark the PR as ready.
  run_table({{"grind-lander", "gh pr ready 7",
              "grind-lander may ready the feature PR only under feature_merge=auto; comment only "
              "leaves it for the user"}},
            feature_caps(FeatureMerge::comment_only), "/w");
  // Without a feature there are no goal PRs, so the exception for PR 12 in the first table is
  // gone. The merge must be pinned to a head, and --admin spoils it even then.
  GrindCaps none;
  run_table({{"grind-chaperone", "gh pr merge 12 --match-head-commit abc", std::nullopt},
             {"grind-chaperone", "gh pr merge 12 --admin --match-head-commit abc", pinned}},
            none, "/w");
}

TEST(GrindFeatureCaps, MergeBranchAndCiRules) {
  // The role passed in is the bare text r, which shows up unchanged at the start of the messages.
  const std::string branches = "r may not delete grind/* branches while the feature PR is open";
  // Takes a command as text to keep the rows short. It cuts at spaces without regard for quotes,
  // so no row may hold a quoted argument.
  auto merge = [](const std::string& c, const GrindCaps& caps) {
    std::vector<std::string> w;
    std::string cur;
    // The added space flushes the last word: a word is stored when a space follows it, so "gh pr"
    // without it would yield gh alone.
    for (char ch : c + " ")
      if (ch == ' ') {
        // Skips the empty word that two spaces in a row would otherwise produce.
        if (!cur.empty()) w.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    // The repo option goes first, so that "gh -R o/r pr merge" reaches the check as "gh pr merge",
    // with the subcommand where it is in the other rows.
    return check_feature_merge_caps("r", strip_gh_repo_option(w), caps);
  };
  const GrindCaps f = feature_caps();
  EXPECT_EQ(merge("gh pr merge 7 --merge", f), std::nullopt);
  EXPECT_EQ(merge("gh pr merge 7 --merge --admin", f),
            "the feature PR may never be merged with --admin; required reviews apply");
  EXPECT_EQ(merge("gh pr merge 7 --squash", f),
            "the feature PR lands as a merge commit (--merge), not squash or rebase");
  // A missing merge method is refused rather than read as a merge commit.
  EXPECT_EQ(merge("gh pr merge 7", f),
            "the feature PR lands as a merge commit: pass --merge explicitly");
  // The words are the ones accepted above, so the merge mode alone causes this refusal.
  EXPECT_EQ(merge("gh pr merge 7 --merge", feature_caps(FeatureMerge::decide_later)),
            "r may not merge the feature PR: feature_merge is decide later, which leaves the PR "
            "for the user");
  // Without a number gh picks the PR of the current branch, and the words alone cannot tell
  // whether that is the feature PR.
  EXPECT_EQ(merge("gh pr merge --squash", f),
            "r must name the PR to `gh pr merge` in feature-branch mode");
  // The branch name identifies the feature PR as well as 7 does, so the same method rule applies.
  EXPECT_EQ(merge("gh -R o/r pr merge feature/x --squash", f),
            "the feature PR lands as a merge commit (--merge), not squash or rebase");
  // PR 8 is not the feature PR and its method is not judged; --delete-branch is what gets refused.
  EXPECT_EQ(merge("gh pr merge 8 --delete-branch", f), branches);
  // An empty source before the colon deletes the remote branch, just as --delete does in the next
  // row. The same branch without either is an ordinary push and passes.
  EXPECT_EQ(merge("git push origin :grind/goal-1", f), branches);
  EXPECT_EQ(merge("git push origin --delete grind/goal-1", f), branches);
  EXPECT_EQ(merge("git push origin grind/goal-1", f), std::nullopt);
  EXPECT_EQ(merge("git branch -D grind/goal-1", f), branches);
  // With -r git removes just the local record of the remote branch, so the branch itself survives.
  // The -D row above deletes a real one.
  EXPECT_EQ(merge("git branch -dr origin/grind/x", f), std::nullopt);
  // The method is recognised in lower case too.
  EXPECT_EQ(merge("gh api -X delete repos/o/r/git/refs/heads/grind/x", f), branches);

  // Brace lists are used from here on because the titles contain spaces. The marker is found
  // inside a longer text, in any case, and in both word orders, as the commit row shows.
  EXPECT_EQ(check_ci_skip("r", {"gh", "pr", "create", "-t", "fix [Skip CI]"}),
            "r may not put `[skip ci]` in a PR title, body or merge message: grind only adds "
            "remote CI, never removes or skips it. The run's CI choice controls local `fenk` "
            "only");
  EXPECT_NE(check_ci_skip("r", {"git", "commit", "-m", "x [ci skip]"}), std::nullopt);
  // Here the marker is a search pattern, and git log writes no message.
  EXPECT_EQ(check_ci_skip("r", {"git", "log", "--grep", "[ci skip]"}), std::nullopt);
  // Removing a label counts as skipping CI when the label is a CI one, whatever its case; removing
  // docs is fine.
  EXPECT_NE(check_ci_skip("r", {"gh", "pr", "edit", "7", "--remove-label", "CI-Test"}),
            std::nullopt);
  EXPECT_EQ(check_ci_skip("r", {"gh", "pr", "edit", "7", "--remove-label", "docs"}), std::nullopt);
  // The router may use the watch command that the integrator is refused in the role table.
  EXPECT_EQ(check_ci_watch(kRouter, {"gh", "run", "watch", "1"}), std::nullopt);
}

TEST(GrindFeatureCaps, RouterKeepsOneWorktreeAndNeverMerges) {
  const GrindCaps f = feature_caps();
  // Added to the router's refusals because leftover facts of a finished run would trigger them
  // too, and clearing the facts ends that.
  const std::string suffix = "; if no /grind run is active, run `dorv grind-facts clear`";
  // The path is relative while the recorded worktree is absolute, and no working folder is passed
  // in, yet the two are accepted as the same worktree.
  EXPECT_EQ(check_router_caps(
                {{"git", "worktree", "add", ".dorv/worktrees/app-wt-feature", "-b", "x"}}, f),
            std::nullopt);
  EXPECT_EQ(check_router_caps({{"git", "worktree", "add", "../goal"}}, f),
            "the /grind router keeps exactly one worktree, the feature worktree "
            "(/w/.dorv/worktrees/app-wt-feature); goal worktrees belong to the grind-planner" +
                suffix);
  // This is the form the lander may use under auto, so the refusal depends on who asks and not on
  // the command.
  EXPECT_EQ(check_router_caps({{"gh", "pr", "merge", "7", "--merge"}}, f),
            "the /grind router never merges the feature PR: the grind-lander does under "
            "feature_merge=auto, otherwise the user does" +
                suffix);
  // The router caps cover worktrees, merges and branch deletions; other git commands pass.
  EXPECT_EQ(check_router_caps({{"git", "status"}}, f), std::nullopt);
}

TEST(GrindDeletionCaps, ScopesAndOperands) {
  test::TempDir t("dorv-grind-del");
  const fs::path app = t.path() / "app";
  // The .git folder makes app the root of the deletion scope, while the commands below run one
  // level deeper, in src.
  fs::create_directories(app / ".git");
  fs::create_directories(app / "src");
  const std::string root = app.string();
  GrindCaps caps;
  // The caps are a parameter, although each call passes the local ones, which gain a task halfway
  // through the test.
  auto check = [&](std::string_view role, std::string_view cmd, const GrindCaps& c) {
    // The profile is dereferenced without a check, so a role used here must have one.
    return check_deletion_caps(role, *deletion_profile_of(role), cmd, c, (app / "src").string());
  };
  // Turns each outcome without a refusal into an empty string, so a comparison with a message
  // fails if the deletion was let through.
  auto refusal = [](const DeletionDecision& d) {
    auto* s = std::get_if<std::string>(&d);
    return s ? *s : std::string();
  };
  // The lander is refused before any path matters.
  EXPECT_EQ(refusal(check("grind-lander", "safe-rm x", caps)), "grind-lander may not delete");
  EXPECT_TRUE(std::holds_alternative<DeletionNotApplicable>(
      check("grind-worker", "safe-rm build/out", caps)));
  // From app/src the path climbs past app and lands in its sibling folder other.
  EXPECT_EQ(refusal(check("grind-worker", "safe-rm ../../other/x", caps)),
            "grind-worker may delete only under " + root + "; ../../other/x is outside");
  EXPECT_EQ(refusal(check("grind-worker", "safe-rm ..", caps)),
            "grind-worker may delete only under " + root + "; .. is outside");
  EXPECT_TRUE(
      std::holds_alternative<DeletionNotApplicable>(check("grind-worker", "safe-rm ../*", caps)));
  // The worker could pass a pattern above, but the reviewer has to name exact paths. A variable
  // fails for the same reason: its value is not known from the text.
  EXPECT_EQ(refusal(check("grind-reviewer", "safe-rm src/*.tmp", caps)),
            "grind-reviewer may pass only literal paths to safe-rm, not src/*.tmp");
  EXPECT_EQ(refusal(check("grind-reviewer", "safe-rm $TMP/x", caps)),
            "grind-reviewer may pass only literal paths to safe-rm, not $TMP/x");
  EXPECT_EQ(refusal(check("grind-editor", "find . -name x -exec safe-rm {} +", caps)),
            "grind-editor may not run `find -exec` deletions; name each path to safe-rm");
  // The same command that the editor is refused above, so the ban on -exec depends on the role.
  EXPECT_TRUE(std::holds_alternative<DeletionNotApplicable>(
      check("grind-integrator", "find . -name x -exec safe-rm {} +", caps)));
  // A second command on the line turns the answer into not applicable, whereas the lone safe-rm
  // below is allowed outright.
  EXPECT_TRUE(std::holds_alternative<DeletionNotApplicable>(
      check("grind-reviewer", "safe-rm x; ls", caps)));
  EXPECT_TRUE(std::holds_alternative<DeletionAllowed>(check("grind-reviewer", "safe-rm x", caps)));
  // From here on the reviewer is held to the directories of this task instead of the whole
  // checkout. The worker's messages further down still name root, so its scope does not shrink.
  caps.tasks.push_back(GrindTask{root, {"tmp/a"}});
  EXPECT_TRUE(
      std::holds_alternative<DeletionAllowed>(check("grind-reviewer", "safe-rm ../tmp/a/x", caps)));
  // The very path that was allowed before the task was added: it resolves to app/src/x, which is
  // not below app/tmp/a.
  EXPECT_EQ(refusal(check("grind-reviewer", "safe-rm x", caps)),
            "grind-reviewer may delete only under " + (app / "tmp/a").string() + "; x is outside");
  // The double dash ends the options, so -odd is a file name despite its dash.
  EXPECT_EQ(operands_after_options({"-rf", "--", "-odd"}), (Words{"-odd"}));

  // A wrapper in front runs safe-rm all the same: the caps judge what it runs.
  for (std::string_view cmd : {"nohup safe-rm ../../other/x", "sudo -u me safe-rm ../../other/x",
                               "timeout -s KILL 5 safe-rm ../../other/x",
                               "env A=1 nice -n 3 safe-rm ../../other/x"})
    EXPECT_EQ(refusal(check("grind-worker", cmd, caps)),
              "grind-worker may delete only under " + root + "; ../../other/x is outside")
        << cmd;
  EXPECT_EQ(refusal(check("grind-lander", "nohup safe-rm x", caps)), "grind-lander may not delete");
  // The paths arrive on standard input, so there is nothing in the command to compare with the
  // scope.
  EXPECT_EQ(refusal(check("grind-reviewer", "xargs safe-rm < list.txt", caps)),
            "grind-reviewer may not pass paths to safe-rm through xargs; name each path");
  // A wrapper alone is no reason to judge; it matters what it starts.
  EXPECT_TRUE(std::holds_alternative<DeletionNotApplicable>(check("grind-worker", "nohup ls", caps)));
}

// One call object is changed step by step, so each check inherits the fields that the steps before
// it left in place.
TEST(GrindCapsFlow, FactsDecideWhoIsJudged) {
  test::GuardSession s;
  const fs::path facts = s.home() / ".dorv/tmp/grind";
  // The folder exists but holds no facts yet, which the checks before s1.json is written rely on.
  fs::create_directories(facts);
  block_bad_cmd::HookToolCall call;
  call.tool_name = "Bash";
  call.cwd = s.cwd();
  // Must equal the stem of the facts file, s1.json, or the facts written later would not be found.
  call.session_id = "s1";
  call.command = "git status";
  // The main session without facts: nothing to judge.
  EXPECT_EQ(check_grind_caps(call), std::nullopt);
  call.agent_type = "grind-gate";
  // The command that passed for the main session now fails, since a gate has nothing to go by
  // without facts. The prefix and the final full stop are added around the bare role message.
  EXPECT_EQ(check_grind_caps(call),
            "Blocked by the /grind role caps: grind-gate: missing valid run facts.");
  call.tool_name = "Read";
  // The facts are still missing, yet the tool refusal is reported, so the tool is judged first.
  EXPECT_EQ(check_grind_caps(call),
            "Blocked by the /grind role caps: grind-gate may only execute its bound check and "
            "report the result.");
  call.tool_name = "Bash";
  call.agent_type = "grind-lander";
  call.command = "make";
  // Unlike the gate, the lander is judged by its role table even without facts.
  EXPECT_EQ(check_grind_caps(call),
            "Blocked by the /grind role caps: grind-lander may not run `make`.");
  // A feature recorded: the router's merge and worktree caps apply to the main session.
  std::ofstream(facts / "s1.json")
      << R"({"feature":{"branch":"feature/x","pr":7,"worktree":"/w/app-wt-f"},
    "feature_merge":"auto"})";
  // No agent type means the main session, which is treated as the router once a feature is
  // recorded.
  call.agent_type.reset();
  call.command = "git push origin :grind/goal-1";
  EXPECT_EQ(check_grind_caps(call),
            "Blocked by the /grind feature-mode caps: the /grind router may not delete grind/* "
            "branches while the feature PR is open.");
  call.agent_type = "Explore";
  // Explore is no grind role, but a recorded feature protects the grind branches from it too: the
  // push left over from the step above is still refused.
  EXPECT_NE(check_grind_caps(call), std::nullopt);
  call.command = "git status";
  // Outside the feature rules such an agent is left alone.
  EXPECT_EQ(check_grind_caps(call), std::nullopt);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_grind_caps
