/*
 * Checks the prompt text rendered for a target, mostly by feeding hand-built inspection, kind and
 * preflight results to the body renderer, so that no git or network is needed. The body runs from
 * the target through a starting point verdict to the work instructions, and some inputs cut it
 * short. One test goes through the outer entry point instead, with a real repository as the
 * current directory. The expected strings are exact, so a change of wording or blank lines in the
 * renderer has to be matched here.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "main/main/do_command.hpp"
#include "main/main/do_prompt_texts.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorv::main::CheckoutInspection;
using dorv::main::render_do_prompt_body;
using Inspection = common::Result<CheckoutInspection>;
using Text = common::Result<std::string>;
using Kind = common::Result<bool>;

// The preflight result for targets that have no issue verdict. Although it is a failure, the body
// must show no trace of it.
const Text kNoPreflight = common::fail(std::string("target is not a GitHub issue URL"));

// Gives a clean checkout with no PR and no commits ahead; tests then set the one field they need.
// Passing the same name for branch and base yields the `default` verdict.
CheckoutInspection on(std::string branch, std::string base = "main") {
  CheckoutInspection c;
  c.branch = std::move(branch);
  c.base = std::move(base);
  return c;
}

// The sizes are byte counts that catch an accidental edit, so a deliberate change to one of these
// texts must update its number. The finish text is checked only for its closing newline, which
// also ends the whole prompt.
TEST(DoPromptTexts, FixedTextsHaveTheirLengths) {
  namespace t = dorv::main::do_texts;
  EXPECT_EQ(t::kGrindHandoff.size(), 863u);
  EXPECT_EQ(t::kIssueText.size(), 1607u);
  EXPECT_EQ(t::kGoalText.size(), 811u);
  EXPECT_EQ(t::kLandingText.size(), 2470u);
  EXPECT_EQ(t::kFinishText.back(), '\n');
}

TEST(DoPromptBody, APlainGoalOnACleanDefaultBranch) {
  namespace t = dorv::main::do_texts;
  // The base is `trunk` rather than `main` to prove that the branch name comes from the
  // inspection. The padded target must come out trimmed in both places where it appears.
  const std::string body =
      render_do_prompt_body("  add a flag  ", false, on("trunk", "trunk"), kNoPreflight);
  const std::string want =
      "# /do: rendered for this checkout by `dorv do-prompt`\n\n**Target:** add a flag\n\n"
      "## Starting point\n\nVerdict: `default`.\n\nYou are on `trunk`, the default branch, with a "
      "clean tree. Start here; `trunk` is your starting branch.\n\n" +
      std::string(t::kGrindHandoff) + "\n\n## What to do\n\nThe goal: add a flag\n\n" +
      std::string(t::kGoalText) + "\n\n" + std::string(t::kLandingText) + "\n\n" +
      dorv::main::format_positional(t::kFinishText, {"trunk"});
  EXPECT_EQ(body, want);
  // The expected body above is built with the same formatter as the real one, so this literal
  // separately pins what the filled placeholders look like.
  EXPECT_NE(body.find("`git switch trunk` and `git pull --ff-only origin trunk`"),
            std::string::npos);
}

TEST(DoPromptBody, IssueTargetsMetaIssuesKindErrorsAndEmptyTargets) {
  namespace t = dorv::main::do_texts;
  // The branch name carries the issue number 1234 and its PR is open, which gives `in_progress`
  // instead of a question to the user.
  auto branch = on("fix-1234-crash");
  branch.pr = dorv::main::PullRequestInfo{"OPEN", 77, "https://github.com/o/r/pull/77"};
  const std::string issue = render_do_prompt_body("https://github.com/o/r/issues/1234", false,
                                                  branch, Text("Issue verdict: `ready`."));
  EXPECT_NE(issue.find("Verdict: `in_progress`.\n\nYou are on `fix-1234-crash`, which is in "
                       "progress: its PR #77 is open (https://github.com/o/r/pull/77). Continue "
                       "on it; `fix-1234-crash` is your starting branch.\n\nIssue verdict: "
                       "`ready`.\n\n## Grind handoff"),
            std::string::npos)
      << issue;
  EXPECT_NE(issue.find(t::kIssueText), std::string::npos);
  EXPECT_EQ(issue.find("The goal:"), std::string::npos);

  // For a GitHub issue, a failed preflight is reported as `unknown` with its reason, and the
  // renderer adds the full stop after "gh down".
  const std::string failed =
      render_do_prompt_body("https://github.com/o/r/issues/1", false, on("main"),
                            Text(common::fail(std::string("gh down"))));
  EXPECT_NE(failed.find("Issue verdict: `unknown`. Stop and check manually before work: gh down."),
            std::string::npos);

  // Another forge's link takes the issue text but no issue verdict.
  const std::string foreign =
      render_do_prompt_body("https://gitlab.com/o/r/-/issues/5", false, on("main"), kNoPreflight);
  EXPECT_NE(foreign.find(t::kIssueText), std::string::npos);
  EXPECT_EQ(foreign.find("Issue verdict"), std::string::npos);

  // The `true` marks a meta issue. The body then ends at the pointer back to the handoff, without
  // landing steps, even though the preflight says `ready`.
  const std::string meta = render_do_prompt_body("https://github.com/o/r/issues/9", true,
                                                 on("main"), Text("Issue verdict: `ready`."));
  EXPECT_TRUE(
      meta.ends_with("## What to do\n\nThis is a meta issue: it has open sub-issues. Do "
                     "not implement it as one change. Follow the grind handoff above.\n"));
  EXPECT_EQ(meta.find(t::kLandingText), std::string::npos);

  // When the kind cannot be determined, the prompt ends in a stop order and the handoff is left
  // out too. The error brings its own full stop here.
  const std::string kind_error = render_do_prompt_body(
      "goal", Kind(common::fail(std::string("bad kind."))), on("main"), kNoPreflight);
  EXPECT_TRUE(kind_error.ends_with("Stop. Tell the user: bad kind. Do not start work.\n"));
  EXPECT_EQ(kind_error.find("Grind handoff"), std::string::npos);

  // A target of only spaces counts as none: the body ends right after the request for one, with no
  // starting point section.
  const std::string empty = render_do_prompt_body("  ", false, on("main"), kNoPreflight);
  EXPECT_EQ(empty,
            "# /do: rendered for this checkout by `dorv do-prompt`\n\n**Target:** (none given)\n\n"
            "No target was given. Ask the user for an issue URL or a goal, then run `/do "
            "<target>`.\n");

  // With no inspection there is no base branch to read, so the later steps fall back to `main`.
  const std::string blocked = render_do_prompt_body(
      "goal", false, Inspection(common::fail(std::string("this directory is not a git checkout"))),
      kNoPreflight);
  EXPECT_NE(blocked.find("Verdict: `blocked`.\n\nStop: this checkout could not be inspected (this "
                         "directory is not a git checkout). Tell the user and do not start work."),
            std::string::npos);
  EXPECT_NE(blocked.find("`git switch main`"), std::string::npos);
}

TEST(DoPromptBody, DirtyAndUnrelatedParagraphs) {
  auto dirty = on("work");
  // These are git's short status lines. They must reach the fenced block unchanged, including the
  // leading space of " M a.cpp", which is part of the status.
  dirty.dirty = {" M a.cpp", "?? notes.txt"};
  EXPECT_NE(render_do_prompt_body("goal", false, dirty, kNoPreflight)
                .find("You are on `work` with uncommitted changes:\n\n```\n M a.cpp\n?? "
                      "notes.txt\n```\n\nStop and ask the user"),
            std::string::npos);
  // Two commits ahead, no PR and a name unrelated to the goal: nothing shows whether the work
  // belongs to this target, so the prompt must ask.
  auto ahead = on("side");
  ahead.ahead = 2;
  EXPECT_NE(render_do_prompt_body("goal", false, ahead, kNoPreflight)
                .find("You are on `side`: 2 commit(s) ahead of `origin/main`, with no PR, and "
                      "nothing ties it to this target. Ask the user whether to build on `side` or "
                      "to start from `main`, and wait for the answer."),
            std::string::npos);
}

TEST(DoPromptCommand, RendersTheCheckoutOfTheCurrentDirectory) {
  dorv::test::TempDir dir{"dorv-do"};
  // HOME points into the scratch directory because the skill path in the output is derived from
  // it. It also hides the user's own git configuration, which is why the commit below passes its
  // identity with -c.
  dorv::test::ScopedEnv home("HOME", dir.path().string());
  const auto repo = dir.path() / "repo";
  ASSERT_EQ(std::system(("git init -q -b main " + repo.string() + " && git -C " + repo.string() +
                         " -c user.email=a@b -c user.name=n commit -q --allow-empty -m init")
                            .c_str()),
            0);
  // The renderer inspects the process-wide current directory, so it is switched only for the call
  // and restored before the checks.
  const auto cwd = fs::current_path();
  fs::current_path(repo);
  const std::string prompt = dorv::main::render_do_prompt("fix the login page", false);
  fs::current_path(cwd);
  // Searching backwards from position 0 can match only at the start, so this requires the skill
  // line to come first.
  EXPECT_EQ(prompt.rfind("Skill base directory for /do: \"" +
                             (dir.path() / ".claude" / "skills" / "do").string() + "\"\n",
                         0),
            0u)
      << prompt;
  EXPECT_NE(prompt.find("Verdict: `default`."), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("The goal: fix the login page\n"), std::string::npos);
}

TEST(DoPromptFormat, PositionalAndNextArguments) {
  // Plain {} placeholders keep their own counter, which numbered ones do not advance: the first
  // takes a, {1} and {0} pick b and a, and the last {} takes b.
  EXPECT_EQ(dorv::main::format_positional("{} {1} {0} {}", {"a", "b"}), "a b a b");
  // Braces that form neither kind of placeholder are copied as they are, even an unclosed one at
  // the end.
  EXPECT_EQ(dorv::main::format_positional("keep {x} and {", {"a"}), "keep {x} and {");
}

}  // namespace
