/*
 * Holds the wording that the `/do` prompt is put together from, as compile-time string views with
 * no logic of their own. The dirty-checkout paragraph and the finish section carry placeholders
 * that must be filled before use; the other texts have none. The texts refer to each other by
 * position, as in "the grind handoff above", so the order in which they are joined is part of
 * their meaning. Some end in a newline and others do not, so whatever joins them has to supply the
 * separators.
 */
#pragma once
// The fixed texts of the `/do` prompt. "{}" takes the next argument; "{N}" repeats argument N.
#include <string_view>

namespace dorv::main::do_texts {

// Depends on its place in the prompt: "listed above" needs the router's absolute path printed
// earlier, and "the target below" needs the target after it. The issue and goal texts both say
// "the grind handoff above", so it has to come before them as well. Quotes and backslashes need no
// escaping in these raw strings; the literal ends only at a closing parenthesis followed by the
// delimiter word and a quote.
inline constexpr std::string_view kGrindHandoff = R"text(## Grind handoff (only when needed)

Use this handoff only for a meta issue or independent children discovered while doing the target below. Otherwise continue with What to do.

Grind requires Claude Code's Workflow tool and the bundled grind-* agent types. If either is missing, stop and say: "/grind requires the Claude harness; relaunch with `--harness claude`." Do not emulate the workflow.

Once the starting point is settled, use Read to read the complete grind router at the absolute path listed above (or `../grind/SKILL.md` relative to /do's skill base directory). Follow it with the target below as the user's argument. Use the router's parent directory as its base for relative leaf-skill paths. If it cannot be read, stop and report that failure; do not invent a procedure. Do not call the Skill tool: /do, /grind and the leaves remain explicit-only.
)text";

// Takes two arguments in order: the branch, then the listing of changes for the fenced block. With
// `fix-1` and ` M a.cpp` it opens "You are on `fix-1` with uncommitted changes:" and the fence
// shows ` M a.cpp`. There is no newline after the last sentence.
inline constexpr std::string_view kDirtyParagraph = R"text(You are on `{}` with uncommitted changes:

```
{}
```

Stop and ask the user what to do with them before starting. Never stash, discard or switch away from them without an answer.)text";

// Has the agent check the issue before the first code change and again just before the PR is
// created or queued, because its state can change while the work goes on. A failed read counts as
// a reason to stop, not as a pass. Line breaks inside the literal reach the prompt, so rewrapping
// the source changes the text.
inline constexpr std::string_view kIssueText =
    R"text(Read the issue and implement it. Every code change keeps a RED -> GREEN focused regression: first show the failure or reproduction, then make that signal pass before the broader repository gates.

Before the first code change, inspect WORKFLOW.md and any claim-bot workflow,
including shared organization guidance, and follow the repository's claim
protocol when one exists. Resolve an unknown issue verdict manually; do not
start while blocked or needs-ready.

Re-check the live issue immediately before `gh pr create` and before enabling auto-merge or queueing.
Verify it is still open, ready when required,
and unclaimed by anyone else (including agents sharing your login). If closed,
including as not planned or a duplicate, or claimed by someone else, stop and
report why. If a GitHub read fails, stop and check manually; never assume ok.

If the issue turns out to have several independent children after all, follow the grind handoff above. Each child needs its own branch and one or more PRs; never combine children in one PR. Only a child's final PR closes it, and child PRs must not close the parent. Record child -> PR links, then close the parent after all children are resolved.

For every PR: show RED -> GREEN, review, test, push, watch CI to green, and merge. Merge separately, and update remaining branches as needed. Follow the repository's worktree rules, return to the starting branch, and leave a clean status.

The goal is satisfied when all PRs are merged and all referenced issues are closed as complete. No cheating. No files left behind. Rebase to origin main or master when done.)text";

// Repeats the RED -> GREEN rule of the issue text instead of sharing it, so a change to that rule
// has to be made in both. The end condition differs: here merged PRs are enough, while the issue
// text also wants the referenced issues closed.
inline constexpr std::string_view kGoalText =
    R"text(Every code change keeps a RED -> GREEN focused regression: first show the failure or reproduction, then make that signal pass before the broader repository gates.

The goal is resolved when the requested work lands in one or more PRs, each validated, tested, pushed and merged. Wait for the PR's GitHub Actions to go green, then merge it; add a watch. No cheating, no files left behind.

All work must be done for this repository. Use a git worktree or sibling checkout only when `/grind` and the repository's guidance allow it; work can only land here. When you are done, run `git status` and make sure it's clean, and make sure the local repo is rebased to the starting branch.

If the goal contains several independent deliverables, follow the grind handoff above; otherwise keep the normal `/goal` workflow.)text";

// `$DORV_EXE` stays literal for the agent's shell to expand, and its quotes keep a path with
// spaces in one piece. MERGED, NEEDS-FIXUP and STUCK are words the chaperone reports and the agent
// acts on later in the same paragraph, so renaming one means changing each mention.
inline constexpr std::string_view kLandingText =
    R"text(Land the work: load the bundled dorv-git skill and follow its PR publication and checkout handoff procedure. When a requested code change belongs in a git repository with a remote, aim to deliver a validated, pushed and merged PR. When appropriate branch from the default branch, commit the changes, and run the repository validation. Follow repository instructions and required reviews; use the merge queue when required, wait for checks with pr_merge_watch when available, fix failures, and report the merged PR URL. At PR creation, default to routine CI (no extra CI labels) and avoid expensive full-matrix labels on casual PRs; apply only the narrowest native-coverage label justified by changed platform implementation code, if any, never afterwards: a late label cancels the run. Where a merge queue is required and the harness can run background agents, you may hand the PR to a checkout-free chaperone sub-agent at push or at enqueue, then follow the skill to release your checkout before waiting. A chaperone handed the PR at push first waits for its required checks, then enqueues it with the head commit pinned (or merges by repository policy where there is no queue); either way it then waits for the merge and reports MERGED, NEEDS-FIXUP or STUCK; the task is complete only when the chaperone reports MERGED. Once the PR merges, the agent holding the checkout retires the branch there: run `"$DORV_EXE" gc branches --retire`, which switches back to the default branch, fast-forwards it, and deletes the landed branch locally and on origin; a squash merge leaves the branch looking unmerged to git, so never leave the checkout parked on it. Likewise, whenever a checkout sits on a non-default branch before new work starts, run `"$DORV_EXE" gc branches`; if it marks the current branch `retire`, run it with `--retire` instead of a bare `git switch`, which would leave the landed branches behind. On NEEDS-FIXUP, check the branch out again, fix and push, then hand it back to a chaperone, which waits for checks and enqueues again; on STUCK, report what remains. Without a required merge queue or without background agents, observe the PR yourself until it merges, per repository policy (with no hosted required checks, merge after the local gate). Reference the issue when applicable. Honor the user's explicit instructions, approval requirements, branch protection and --safe; never bypass them. If review or approval prevents merging, report what remains.)text";

// Needs one argument, the default branch: "{}" takes it and "{0}" repeats it. With `main` the step
// reads `git switch main`, `git pull --ff-only origin main` and `origin/main`.
inline constexpr std::string_view kFinishText = R"text(## Finish (always, as the very last step)

When the work is done, and before you report or stop, clean up the local repository:

1. **No files left behind.** `git status --porcelain` prints nothing: no untracked files, no uncommitted changes, no stash you created (`git stash list`), and no temp or scratch files in the repo. Remove every worktree and temporary branch you created, but only after confirming its work is pushed or merged.
2. **Rebased to the default branch.** `git fetch origin`, then `git switch {}` and `git pull --ff-only origin {0}`, so the checkout sits on an up-to-date `origin/{0}`.
3. **Report what you could not clean**, and why. Never delete work you did not create to get a clean status; ask instead.
)text";

}  // namespace dorv::main::do_texts
