/*
 * Decides whether a tool call or shell command is refused for a given role; a returned string is
 * the refusal text and nullopt means no objection. check_role_caps is the entry: it tests the
 * tool, then the deletion caps, then splits the command into word lists and tests each list until
 * the first refusal. A list goes through the rules common to the roles in check_role_command and
 * ends in role_table, while the chaperone's lists go to check_chaperone_list first. No state is
 * kept between calls, so the result rests on the arguments and the order of the tests, where an
 * early nullopt skips the rules after it.
 */
#include "guards/block_bad_cmd_grind_caps/role_caps.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "core/block_bad_cmd/hook_call.hpp"
#include "guards/block_bad_cmd_grind_caps/deletion_caps.hpp"
#include "guards/block_bad_cmd_grind_caps/feature_caps.hpp"
#include "guards/block_bad_cmd_pr_checks/pr_checks_guard.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/command_words.hpp"

namespace dorv::block_bad_cmd_grind_caps {

namespace {

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool has_word(const Words& w, std::string_view word) {
  return std::find(w.begin(), w.end(), word) != w.end();
}

// A start past the end gives an empty list, so callers may ask for the words after a fixed prefix
// without checking the length first.
Words tail(const Words& w, std::size_t from) {
  return from >= w.size() ? Words{} : Words(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
}

// Matches `-rn` but neither `--recursive` nor a lone `-`; the size test comes first because w[1]
// is read.
bool is_single_dash_cluster(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && w[1] != '-';
}

std::string run_text(std::string_view role, std::string_view what) {
  return fmt::format("{} may not run `{}`", role, what);
}

// Names only the subcommand, so the remaining arguments of the refused command are not echoed.
std::string run_git_text(std::string_view role, const Words& args) {
  return run_text(role, args.empty() ? std::string("git") : "git " + args[0]);
}

std::string global_options_text(std::string_view role) {
  return fmt::format("{} may not pass git global options other than -C", role);
}

// `dorv tool run <script> ...`: the script, when the words have that shape.
std::optional<std::string> tool_run_script(const Words& w) {
  // With fewer than four words there is no script: `dorv tool run` alone gives nullopt, and w[3]
  // is never read out of range.
  if (w.size() >= 4 && is_self_invocation(w[0]) && w[1] == "tool" && w[2] == "run") return w[3];
  return std::nullopt;
}

// Issue numbers are compared as text, so `12` and `012` count as different issues.
bool is_meta_issue(const std::string& issue, const GrindCaps& caps) {
  if (caps.meta && *caps.meta == issue) return true;
  return std::find(caps.meta_issues.begin(), caps.meta_issues.end(), issue) !=
         caps.meta_issues.end();
}

// The process and CI rules of the building roles, on the words as written.
std::optional<std::string> check_process_and_ci(std::string_view role, const Words& w,
                                                const GrindCaps& caps) {
  // Looks at every word, not just the first, so `env docker ps` is caught as well as `docker ps`.
  auto any = [&](std::initializer_list<std::string_view> set) {
    return std::any_of(w.begin(), w.end(), [&](const std::string& x) { return one_of(x, set); });
  };
  constexpr std::string_view kNoLocalCi = "local CI (fenk) is disabled for this grind run";
  // Both words must occur in the same list: `pkill -f fenk` is refused, while `pkill node` goes on
  // to the rules below.
  if (any({"pkill", "pgrep", "killall"}) && has_word(w, "fenk"))
    return fmt::format(
        "{} may not signal fenk by pattern; stop only your own run with `fenk ci cancel RUN`",
        role);
  if (auto it = std::find(w.begin(), w.end(), "fenk"); it != w.end()) {
    const std::size_t i = static_cast<std::size_t>(it - w.begin());
    // The bound guarantees that two words follow `fenk`, so a bare `fenk` or `fenk ci` lands in
    // the refusal. An accepted subcommand does not return; the container, act and worktree rules
    // still apply to the same words.
    if (i + 2 < w.size() && w[i + 1] == "ci" &&
        one_of(w[i + 2], {"run", "show", "logs", "report", "cancel", "runners"})) {
      // Only starting a run depends on caps.ci. `show`, `logs`, `report`, `cancel` and `runners`
      // stay usable when local CI is off.
      if (w[i + 2] == "run" && !caps.ci) return std::string(kNoLocalCi);
    } else {
      return fmt::format("{} may run only `fenk ci run|show|report|logs|cancel|runners`", role);
    }
  }
  if (any({"docker", "podman"}))
    return fmt::format("{} may not run containers directly; local CI goes through fenk", role);
  if (has_word(w, "act"))
    return fmt::format(
        "{} may not run act directly; local CI goes through `fenk ci run --workspace . --trigger "
        "pr` or `dorv ci`",
        role);
  // Tests neighbouring words anywhere in the list. The bound is written as i + 1 < size because
  // size - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (!caps.ci && w[i] == "dorv" && w[i + 1] == "ci") return std::string(kNoLocalCi);
    if (w[i] == "worktree" && w[i + 1] == "add") {
      // Of the roles sent to this function only the worker can be granted a worktree, and
      // plan_only overrides parallel.
      if (role == "grind-worker") {
        if (!caps.parallel || caps.plan_only)
          return fmt::format("{} may create worktrees only in parallel mode", role);
      } else {
        return fmt::format("{} may not create worktrees", role);
      }
    }
  }
  return std::nullopt;
}

// Expects words that begin with `gh pr ready`, so the arguments start at index 3. The PR must be
// named: without a number, or without a recorded feature PR, the answer is a refusal. The order of
// the tests keeps each optional from being read while empty.
std::optional<std::string> check_pr_ready(std::string_view role, const Words& w,
                                          const GrindCaps& caps) {
  const auto pr = pr_number_argument(tail(w, 3));
  if (!caps.feature || !caps.feature->pr || !pr || *pr != *caps.feature->pr)
    return fmt::format("{} may run `gh pr ready` only on the feature PR", role);
  // Naming the right PR is not enough; any merge mode other than auto_merge still refuses.
  if (caps.feature_merge == FeatureMerge::auto_merge) return std::nullopt;
  return fmt::format(
      "{} may ready the feature PR only under feature_merge=auto; {} leaves it for "
      "the user",
      role, feature_merge_text(caps.feature_merge));
}

// Last stage of check_role_command, which has already ruled out an empty list, so w[0] exists. The
// planner, prework, reviewer, editor and lander branches list what is allowed and end in a
// refusal. The worker, integrator and chaperone branch works the other way round: what
// check_process_and_ci does not name is allowed. A role without a branch is refused at the bottom.
std::optional<std::string> role_table(std::string_view role, const Words& w,
                                      const GrindCaps& caps) {
  const std::string key = program_key(w[0]);
  const bool inspection = is_read_only_inspection(key, w);
  if (role == "grind-planner") {
    if (inspection || is_read_only_gh(w)) return std::nullopt;
    if (w.size() >= 3 && is_self_invocation(w[0]) && w[1] == "grind-facts" && w[2] == "task")
      return std::nullopt;
    if (key != "git") return run_text(role, key);
    auto args = git_subcommand_args(w);
    // An empty result means git global options that are not accepted, as the refusal says.
    // Otherwise the list starts at the subcommand, so (*args)[0] is `worktree` in `git worktree
    // list`.
    if (!args) return global_options_text(role);
    if (is_read_only_git(*args)) return std::nullopt;
    if (args->size() >= 2 && (*args)[0] == "worktree") {
      if ((*args)[1] == "list") return std::nullopt;
      if ((*args)[1] == "add") {
        // Tested before parallel so that a plan-only run gets its own message even when parallel
        // is also set.
        if (caps.plan_only) return fmt::format("{} is in plan-only mode: no worktrees", role);
        if (!caps.parallel)
          return fmt::format("{} may create worktrees only in parallel mode", role);
        return std::nullopt;
      }
    }
    return run_git_text(role, *args);
  }
  if (role == "grind-prework") {
    if (inspection || is_read_only_gh_view(w)) return std::nullopt;
    // Accepts exactly `printf %s TEXT`: a fixed format, one argument and a bare program name. Any
    // other printf falls through to the refusal for its program name.
    if (key == "printf" && !has_path_separator(w[0]) && w.size() == 3 && w[1] == "%s")
      return std::nullopt;
    if (key == "gh" && w.size() >= 3 && w[1] == "issue" && w[2] == "comment") {
      // The parse yields either a word that may not be passed or the issue found. A comment that
      // names no issue is refused just like one on an issue that is not a meta issue.
      auto parsed = parse_issue_comment_args(tail(w, 3));
      if (auto* bad = std::get_if<BadWord>(&parsed))
        return fmt::format("{} may not pass `{}` to gh issue comment", role, bad->word);
      const auto& issue = std::get<IssueRef>(parsed).number;
      if (issue && is_meta_issue(*issue, caps)) return std::nullopt;
      return fmt::format("{} may comment only on the meta issue{}", role,
                         caps.meta ? fmt::format(" (#{})", *caps.meta) : std::string());
    }
    if (key != "git") return run_text(role, key);
    auto args = git_subcommand_args(w);
    if (!args) return global_options_text(role);
    if (is_read_only_git(*args) ||
        (args->size() >= 2 && (*args)[0] == "worktree" && (*args)[1] == "list"))
      return std::nullopt;
    return run_git_text(role, *args);
  }
  if (role == "grind-reviewer" || role == "grind-editor") {
    if (is_allowed_search(w)) return std::nullopt;
    // An empty optional is unequal to a filled one, so commands that are not `dorv tool run`
    // simply fall through.
    if (tool_run_script(w) == std::optional<std::string>("code/patch.py")) return std::nullopt;
    // Both paths from here refuse; the test only picks a message that says who runs lint and tests
    // instead.
    if (runs_lint_or_test_script(w))
      return fmt::format(
          "{} may not run the repo's lint or test scripts; the grind-integrator runs lint/test "
          "before every push",
          role);
    return fmt::format(
        "{} may only run read-only `gh`, `rg --no-config`, `git grep` and `safe-rm` on literal "
        "paths in its task's directories; it cannot build, lint or test",
        role);
  }
  if (role == "grind-worker" || role == "grind-integrator" || role == "grind-chaperone")
    return check_process_and_ci(role, w, caps);
  if (role == "grind-lander") {
    if (inspection || is_read_only_gh_view(w)) return std::nullopt;
    // The result has three outcomes: a refusal text, NoObjection, or another value that leaves the
    // decision to the rules below.
    auto meta = check_feature_metadata_write(role, w, caps);
    if (auto* refusal = std::get_if<std::string>(&meta)) return *refusal;
    if (std::holds_alternative<NoObjection>(meta)) return std::nullopt;
    if (key == "gh" && w.size() >= 3) {
      // `merge` can be listed here without further tests because check_role_command has already
      // put the same words through check_feature_merge_caps.
      if (w[1] == "pr" && one_of(w[2], {"checks", "merge", "view", "diff", "list"}))
        return std::nullopt;
      if (w[1] == "run" && w[2] == "rerun") return std::nullopt;
      if (w[1] == "pr" && w[2] == "ready") return check_pr_ready(role, w, caps);
    }
    // The watch script is matched by prefix, so names that continue after `github/pr_merge_watch`
    // pass too; the other two must match exactly.
    if (auto script = tool_run_script(w);
        script && (script->starts_with("github/pr_merge_watch") ||
                   *script == "github/ci_failure_report.py" || *script == "github/pr_merge.py"))
      return std::nullopt;
    if (key != "git") return run_text(role, key);
    auto args = git_subcommand_args(w);
    if (!args) return global_options_text(role);
    if (is_plain_push(*args) || is_read_only_git(*args)) return std::nullopt;
    return run_git_text(role, *args);
  }
  return run_text(role, key);
}

// Settles gh and git commands itself and hands other programs to check_role_command. The shared
// issue, merge and CI rules are therefore called here too, since gh and git words never reach the
// calls there. The gh branch ends in a refusal, the git branch in an approval.
std::optional<std::string> check_chaperone_list(const Words& w, const GrindCaps& caps) {
  constexpr std::string_view role = "grind-chaperone";
  if (creates_issue(w) || closes_issue(w))
    return fmt::format("{} never files or closes issues; report in your structured output", role);
  if (auto m = check_feature_merge_caps(role, w, caps)) return m;
  if (auto m = check_ci_skip(role, w)) return m;
  if (auto m = check_ci_watch(role, w)) return m;
  const std::string key = program_key(w[0]);
  if (key == "gh") {
    if (is_read_only_gh_view(w)) return std::nullopt;
    auto meta = check_feature_metadata_write(role, w, caps);
    if (auto* refusal = std::get_if<std::string>(&meta)) return *refusal;
    if (std::holds_alternative<NoObjection>(meta)) return std::nullopt;
    if (w.size() >= 3 && w[1] == "pr" && w[2] == "merge") {
      const Words rest = tail(w, 3);
      FeatureRef ref;
      // Without a feature stage the reference stays default-built and merge_target works with
      // that.
      if (caps.feature) ref = FeatureRef{caps.feature->branch, caps.feature->pr};
      const MergeTarget target = merge_target(rest, ref);
      // Two separate grounds allow a merge. A PR other than the feature PR passes when a feature
      // PR is on record, pinned or not. Otherwise `--match-head-commit` must be present as a word
      // of its own, `--admin` absent, and the target not the feature PR.
      const bool goal_pr = target == MergeTarget::other_pr && caps.feature && caps.feature->pr;
      const bool pinned = has_word(rest, "--match-head-commit") && !has_word(rest, "--admin") &&
                          target != MergeTarget::feature_pr;
      if (goal_pr || pinned) return std::nullopt;
      return fmt::format(
          "{} merges only pinned to the head without `--admin` (`github/pr_merge.py`), or a goal "
          "PR into its feature branch",
          role);
    }
    // `--failed` is required for this role, while the lander's rule accepts a rerun without it.
    if (w.size() >= 3 && w[1] == "run" && w[2] == "rerun" && has_word(w, "--failed"))
      return std::nullopt;
    return fmt::format(
        "{} may read `gh`, run `gh run rerun <id> --failed` and, in a feature stage, record a "
        "landing; it never creates PRs or issues",
        role);
  }
  if (key == "git") {
    auto args = git_subcommand_args(w);
    if (!args) return global_options_text(role);
    if (args->empty()) return std::nullopt;
    const Words& a = *args;
    const std::string& sub = a[0];
    if (sub == "push") {
      // Starts at 1 to skip the subcommand. A refspec such as `+main` forces the update and
      // `:main` deletes the remote branch, so both are refused like their option forms.
      // `main:main` passes, since its colon is not the first character, and so does
      // `--force-with-lease=main:abc`, which is not in the list.
      for (std::size_t i = 1; i < a.size(); ++i)
        if (one_of(a[i], {"-f", "-d", "--force", "--mirror", "--delete"}) ||
            a[i].starts_with("+") || a[i].starts_with(":"))
          return fmt::format(
              "{} pushes with `--force-with-lease=<branch>:<head>` only, and deletes nothing",
              role);
    } else if (sub == "reset") {
      if (has_word(a, "--hard"))
        return fmt::format(
            "{} recycles a slot with `git switch --detach --discard-changes`, not `git reset "
            "--hard`",
            role);
    } else if (sub == "clean") {
      // Catches the letter inside a cluster: `-fdx` and `-X` are refused, `-fd` passes. Long
      // options are left out on purpose of the cluster test, so the x in `--exclude=tmp` does not
      // count.
      for (std::size_t i = 1; i < a.size(); ++i)
        if (is_single_dash_cluster(a[i]) && a[i].find_first_of("xX") != std::string::npos)
          return fmt::format("{} keeps ignored build caches: `git clean -fd`, never `-x`", role);
    } else if (sub == "worktree") {
      const std::string pool = fmt::format(
          "{} may touch only its fixup pool worktrees, `.dorv/worktrees/<repo>-wt-grind-fixup-<n>`",
          role);
      // A bare `git worktree` gives an empty action, which matches no case and ends in the pool
      // refusal.
      const std::string action = a.size() >= 2 ? a[1] : std::string();
      if (action == "list" || action == "prune") return std::nullopt;
      const auto path = worktree_path_argument(tail(a, 2));
      if (action == "remove") {
        if (path && is_fixup_pool_worktree(*path)) return std::nullopt;
        return pool;
      }
      if (action == "add") {
        // An add must satisfy two rules, the `--detach` word and a path inside the pool. The
        // missing word is reported first; a wrong or absent path falls to the refusal below.
        if (!has_word(a, "--detach"))
          return fmt::format("{} adds fixup worktrees with `--detach` only", role);
        if (path && is_fixup_pool_worktree(*path)) return std::nullopt;
      }
      return pool;
    }
    // Subcommands not named above, and those whose arguments raised no refusal, pass without a
    // read-only test.
    return std::nullopt;
  }
  return check_role_command(role, w, caps);
}

constexpr std::string_view kWriteTools[] = {"Write", "Edit", "MultiEdit", "NotebookEdit",
                                            "apply_patch"};

}  // namespace

// The worker, chaperone and integrator share profile 1. For a role not listed, the nullopt makes
// check_role_caps skip the deletion stage altogether.
std::optional<int> deletion_profile_of(std::string_view role) {
  static constexpr std::pair<std::string_view, int> kProfiles[] = {
      {"grind-worker", 1},  {"grind-editor", 2}, {"grind-reviewer", 3},  {"grind-planner", 4},
      {"grind-prework", 5}, {"grind-lander", 6}, {"grind-chaperone", 1}, {"grind-integrator", 1}};
  for (const auto& [r, p] : kProfiles)
    if (r == role) return p;
  return std::nullopt;
}

// Judges the text of the path only and never touches the disk. For
// `/r/.dorv/worktrees/app-wt-grind-fixup-12/` the trailing slash goes, the parent is
// `/r/.dorv/worktrees` and the digits after the mark are `12`, so it matches. An ending of
// `-fixup-` or `-fixup-12b` does not.
bool is_fixup_pool_worktree(std::string_view path) {
  std::string p(path);
  // The extended-length prefix of Windows paths has to go before the backslashes are turned, or it
  // would no longer match here.
  if (p.starts_with("\\\\?\\")) p.erase(0, 4);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return false;
  // These views point into p, so p must not be changed from here on.
  const std::string_view parent = std::string_view(p).substr(0, slash);
  const std::string_view last = std::string_view(p).substr(slash + 1);
  if (!parent.ends_with(".dorv/worktrees")) return false;
  constexpr std::string_view kMark = "-wt-grind-fixup-";
  // Takes the first occurrence of the mark. If it appears twice in the name, the rest contains
  // letters and dashes and fails the digit test.
  const auto at = last.find(kMark);
  if (at == std::string_view::npos) return false;
  const std::string_view n = last.substr(at + kMark.size());
  return !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos;
}

// The gate has a list of two permitted tools, matched with exact case. Other roles have a list of
// forbidden tools, matched without regard to case, and whatever is not on it passes.
std::optional<std::string> check_role_tool(std::string_view role, std::string_view tool,
                                           bool plan_only) {
  if (role == "grind-gate") {
    if (tool != "StructuredOutput" && tool != "Bash")
      return fmt::format("{} may only execute its bound check and report the result", role);
    return std::nullopt;
  }
  if (common::ascii::iequals(tool, "AskUserQuestion"))
    return fmt::format(
        "{} may not ask the user: /grind asks every question up front, in one round before "
        "prework; follow the rule recorded in the plan instead",
        role);
  // plan_only changes only the wording for the planner; these three roles are refused the write
  // tools either way.
  if (one_of(role, {"grind-planner", "grind-prework", "grind-orchestrator"}) &&
      std::any_of(std::begin(kWriteTools), std::end(kWriteTools),
                  [&](std::string_view t) { return common::ascii::iequals(tool, t); }))
    return fmt::format("{}{} may not write files", role,
                       role == "grind-planner" && plan_only ? " (plan-only mode)" : "");
  return std::nullopt;
}

// The merge, issue and CI rules must stay ahead of the `dorv tool run` rules, because those return
// early and would skip them. A nullopt from one of these rules means only that the next one is
// asked.
std::optional<std::string> check_role_command(std::string_view role, const Words& w,
                                              const GrindCaps& caps) {
  if (w.empty()) return std::nullopt;
  if (auto m = check_feature_merge_caps(role, w, caps)) return m;
  if (creates_issue(w))
    return fmt::format(
        "{} may not run `gh issue create`: the /grind router files problems; report them in your "
        "structured output instead",
        role);
  if (closes_issue(w))
    return std::string(
        "grind roles never close issues; the feature PR or `dorv grind reconcile` closes them "
        "(#1393)");
  if (auto m = check_ci_skip(role, w)) return m;
  if (auto m = check_ci_watch(role, w)) return m;
  const std::string key = program_key(w[0]);
  auto tree_wide = [&](std::string_view what, std::string_view tool) {
    return fmt::format(
        "{} may not run `{}` over the tree: use the {} tool, which respects .gitignore, or `git "
        "grep` (#1339)",
        role, what, tool);
  };
  if (!has_path_separator(w[0])) {
    // `grep -rn x` and `grep -nR x` are both caught by the cluster test, while `grep -n x file`
    // goes on to the role table.
    if (key == "grep" && w.size() >= 2 &&
        std::any_of(w.begin() + 1, w.end(), [](const std::string& a) {
          return one_of(a, {"--recursive", "--directories=recurse", "--dereference-recursive"}) ||
                 (is_single_dash_cluster(a) && a.find_first_of("rR") != std::string::npos);
        }))
      return tree_wide("grep -r", "Grep");
    if (key == "find" && !has_word(w, "-maxdepth")) return tree_wide("find", "Glob");
  }
  if (auto script = tool_run_script(w)) {
    // Any role that gets this far may run these scripts, and role_table is not asked.
    if (one_of(*script, {"github/pr_status.py", "code/outline.py", "git/state.py"}))
      return std::nullopt;
    // The three building roles may apply rewrites. For the others the script's own arguments, from
    // index 4 on, decide between a search and a rewrite.
    if (*script == "code/ast_grep.py") {
      if (one_of(role, {"grind-worker", "grind-chaperone", "grind-integrator"}))
        return std::nullopt;
      if (ast_grep_applies_rewrite(tail(w, 4)))
        return fmt::format(
            "{} may search and preview with ast-grep, but not apply a rewrite (`-U`, "
            "`--update-all`, `-i`, `new`); report the rewrite for the integrator (#1339)",
            role);
      return std::nullopt;
    }
  }
  return role_table(role, w, caps);
}

// Runs the stages from the cheapest question to the most detailed. Tools that are not shell tools
// are settled by check_role_tool alone, since the later stages need a command to read.
std::optional<std::string> check_role_caps(std::string_view role, const RoleCall& call,
                                           const GrindCaps& caps) {
  if (auto m = check_role_tool(role, call.tool_name, caps.plan_only)) return m;
  if (!block_bad_cmd::is_shell_tool_name(call.tool_name)) return std::nullopt;
  // Three outcomes again: a refusal, DeletionAllowed, which ends the checks so that no later rule
  // is asked, or another value that lets the command go on.
  if (auto profile = deletion_profile_of(role)) {
    auto d = check_deletion_caps(role, *profile, call.command, caps, call.cwd);
    if (auto* refusal = std::get_if<std::string>(&d)) return *refusal;
    if (std::holds_alternative<DeletionAllowed>(d)) return std::nullopt;
  }
  // The orchestrator has no profile and no table branch; the read-only test on the raw command is
  // its whole rule.
  if (role == "grind-orchestrator") return check_read_only_command(call.command);
  // Redirects and assignments are separate fields of a parsed command, so `rg x > out` and `A=b
  // git grep x` are recognised here and not in the word rules further down.
  if (role == "grind-editor" || role == "grind-reviewer") {
    auto parsed = block_bad_cmd_rm_override::parse_command_with_home(
        call.command, shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
    for (const auto& c : parsed.commands) {
      if (c.words.empty() || (c.words[0].text != "git" && c.words[0].text != "rg")) continue;
      const bool writes = std::any_of(c.redirects.begin(), c.redirects.end(), [](const auto& r) {
        return shell_ast::command_words::classify_output_redirect(r.op, r.target);
      });
      if (!c.assignments.empty() || writes)
        return fmt::format("{} code searches may not write files or override command environment",
                           role);
    }
  }
  // Yields either the word lists or a phrase naming what may not be used, which goes straight into
  // the refusal.
  auto result = block_bad_cmd_pr_checks::command_word_lists(call.command);
  if (auto* phrase = std::get_if<std::string>(&result))
    return fmt::format("{} may not use {}", role, *phrase);
  std::vector<Words> lists;
  // Empty lists are dropped because later steps read w[0]. The repo option is taken out because
  // the gh rules expect the subcommand at w[1] and w[2].
  for (const auto& l : std::get<block_bad_cmd_pr_checks::WordLists>(result))
    if (!l.empty()) lists.push_back(strip_gh_repo_option(l));
  // Stands before the chaperone branch so that the rule covers that role too.
  for (const auto& w : lists)
    if (w.size() >= 3 && is_self_invocation(w[0]) && w[1] == "grind-facts" &&
        (w[2] == "directive" || w[2] == "directives"))
      return fmt::format(
          "{} may not record or list run directives: `dorv grind-facts directive` belongs to the "
          "main session, which records the rules the user adds mid-run (#2996)",
          role);
  if (role == "grind-chaperone") {
    for (const auto& w : lists)
      if (auto m = check_chaperone_list(w, caps)) return m;
    return std::nullopt;
  }
  const bool builder = role == "grind-worker" || role == "grind-integrator";
  if (builder) {
    // The shell model keeps loop keywords as constructs rather than words of a list.
    auto parsed = block_bad_cmd_rm_override::parse_command_with_home(
        call.command, shell_ast::ShellDialect::Bash, std::nullopt, std::nullopt);
    const bool loop =
        std::any_of(lists.begin(), lists.end(),
                    [](const Words& w) {
                      return one_of(w[0], {"while", "until", "for"});
                    }) ||
        std::any_of(parsed.constructs.begin(), parsed.constructs.end(), [](const auto& c) {
          return c.kind == shell_ast::ConstructKind::Keyword &&
                 one_of(c.keyword, {"while", "until", "for"});
        });
    // The loop and the script need only be in the same command, not one inside the other: a
    // finished `for` loop followed by a test script is refused as well.
    if (loop && std::any_of(lists.begin(), lists.end(),
                            [](const Words& w) { return runs_lint_or_test_script(w); }))
      return fmt::format(
          "{} may not rerun lint or test in a shell loop: read the failing tests first, and rerun "
          "unchanged only an infrastructure error, at most twice (#1425)",
          role);
  }
  for (const auto& w : lists) {
    if (builder) {
      // Searches the whole list because git may come after a wrapper, as in `env git stash`; the
      // arguments are then read from that word on.
      auto git = std::find_if(w.begin(), w.end(),
                              [](const std::string& x) { return program_key(x) == "git"; });
      if (git != w.end()) {
        const Words from(git, w.end());
        auto args = git_subcommand_args(from);
        // If the arguments cannot be split because of global options, any later `stash` word
        // refuses, even in `git -c a=b stash list`. If they can, `git stash list` passes, and a
        // bare `git stash` or another action does not.
        const bool stash_refused =
            !args ? std::find(from.begin() + 1, from.end(), "stash") != from.end()
                  : (!args->empty() && (*args)[0] == "stash" &&
                     !(args->size() >= 2 && (*args)[1] == "list"));
        if (stash_refused)
          return fmt::format(
              "{} may only run `git stash list`: commit goal formatting or restore verified "
              "formatter-only paths; never mutate preflight, carry or unrelated stashes",
              role);
      }
    }
    if (auto m = check_role_command(role, w, caps)) return m;
  }
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_grind_caps
