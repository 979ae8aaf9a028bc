/*
 * Refuses gh and git commands that go against the limits of a /grind run, and answers with a
 * refusal text or no objection. Each check identifies the program with program_key and then
 * matches subcommands and flags word by word. check_router_caps walks all word lists of a command,
 * applies the router's own rules and hands what remains to check_feature_merge_caps, which takes
 * the role as a parameter and so words its refusals for any caller. The merge and metadata checks
 * have nothing to say without caps.feature, while check_ci_skip and check_ci_watch depend only on
 * the role and the words.
 */
#include "guards/block_bad_cmd_grind_caps/feature_caps.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "guards/block_bad_cmd_read_rules/read_rules.hpp"

namespace dorv::block_bad_cmd_grind_caps {

namespace {

// Added to the refusals check_router_caps words itself; those it passes on from
// check_feature_merge_caps come without it.
constexpr std::string_view kRouterSuffix =
    "; if no /grind run is active, run `dorv grind-facts clear`";
constexpr std::string_view kGrindBranches =
    "{} may not delete grind/* branches while the feature "
    "PR is open";
constexpr std::string_view kLabelText =
    "{} never creates, applies or removes a label in the target repo (#1958)";

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool any_word(const Words& w, std::size_t from, std::initializer_list<std::string_view> set) {
  for (std::size_t i = from; i < w.size(); ++i)
    if (one_of(w[i], set)) return true;
  return false;
}

bool has_word(const Words& w, std::string_view word) {
  return std::find(w.begin(), w.end(), word) != w.end();
}

// A start past the end gives an empty list, so callers need not compare lengths first.
Words tail(const Words& w, std::size_t from) {
  return from >= w.size() ? Words{} : Words(w.begin() + static_cast<std::ptrdiff_t>(from), w.end());
}

// fmt::runtime is needed because the form arrives as a parameter and cannot be checked at compile
// time. Each form must therefore hold no more than one "{}", or formatting throws.
std::string fill(std::string_view form, std::string_view a) {
  return fmt::format(fmt::runtime(form), a);
}

// True for "-D" and "-rd", false for "-" and "--delete".
bool is_single_dash_cluster(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && w[1] != '-';
}

// In a push refspec a leading "+" forces the update and a leading ":" means an empty source, so
// "+:grind/x" still names grind/x.
std::string_view strip_push_prefix(std::string_view w) {
  while (!w.empty() && (w.front() == ':' || w.front() == '+')) w.remove_prefix(1);
  return w;
}

// Index 0 holds the subcommand, so the search starts behind it.
bool names_grind_branch_after(const Words& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (strip_push_prefix(args[i]).starts_with("grind/")) return true;
  return false;
}

// Splits at both slash kinds and drops empty parts, so "C:\w\feat" and "C:/w//feat" give the same
// list. The views point into p, which must outlive the result.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (i > start) out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// An empty b is rejected, as it would otherwise count as the ending of every path.
bool ends_with_components(const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b) {
  if (b.size() > a.size() || b.empty()) return false;
  return std::equal(b.begin(), b.end(), a.end() - static_cast<std::ptrdiff_t>(b.size()));
}

FeatureRef ref_of(const FeatureFacts& f) {
  return FeatureRef{f.branch, f.pr};
}

}  // namespace

// For gh it judges `pr merge` and ref deletion through `api`, for git it judges `push` and
// `branch`. Whatever matches none of these gets no objection. The program name must be in w[0], so
// repository options have to be stripped beforehand.
std::optional<std::string> check_feature_merge_caps(std::string_view role, const Words& w,
                                                    const GrindCaps& caps) {
  if (!caps.feature || w.empty()) return std::nullopt;
  const FeatureFacts& feature = *caps.feature;
  const std::string key = program_key(w[0]);
  if (key == "gh" && w.size() >= 2) {
    // While no feature PR number is known there is nothing to compare the target with, so merges
    // pass this check.
    if (w[1] == "pr" && w.size() >= 3 && w[2] == "merge" && feature.pr) {
      const Words rest = tail(w, 3);
      switch (merge_target(rest, ref_of(feature))) {
        case MergeTarget::none_named:
          return fill("{} must name the PR to `gh pr merge` in feature-branch mode", role);
        case MergeTarget::feature_pr:
          // The flags are tested before the feature_merge setting, so --admin, branch deletion,
          // squash and rebase are refused under every setting.
          if (has_word(rest, "--admin"))
            return std::string(
                "the feature PR may never be merged with --admin; required "
                "reviews apply");
          if (any_word(rest, 0, {"-d", "--delete-branch"}))
            return fill("{} may not delete the feature branch when merging the feature PR", role);
          if (any_word(rest, 0, {"-s", "-r", "--squash", "--rebase"}))
            return std::string(
                "the feature PR lands as a merge commit (--merge), not squash or "
                "rebase");
          // Only auto_merge gets past this point, and it still needs an explicit merge flag below.
          if (caps.feature_merge != FeatureMerge::auto_merge)
            return fmt::format(
                "{} may not merge the feature PR: feature_merge is {}, which leaves the PR for "
                "the user",
                role, feature_merge_text(caps.feature_merge));
          if (!any_word(rest, 0, {"-m", "--merge"}))
            return std::string("the feature PR lands as a merge commit: pass --merge explicitly");
          return std::nullopt;
        case MergeTarget::other_pr:
          // Other PRs may be merged with any strategy; only the removal of their branch is
          // refused.
          if (any_word(rest, 0, {"-d", "--delete-branch"})) return fill(kGrindBranches, role);
          return std::nullopt;
      }
    }
    if (w[1] == "api") {
      // Testing the end of the upper-cased word catches "DELETE", "-XDELETE" and "--method=delete"
      // alike.
      const bool deletes = std::any_of(w.begin(), w.end(), [](const std::string& x) {
        std::string up(x);
        for (char& c : up) c = common::ascii::to_upper(c);
        return up.ends_with("DELETE");
      });
      const bool grind_ref = std::any_of(w.begin(), w.end(), [](const std::string& x) {
        return x.find("git/refs/heads/grind/") != std::string::npos;
      });
      // Both signs are needed: reading a grind ref or deleting something else through the API is
      // not refused here.
      if (deletes && grind_ref) return fill(kGrindBranches, role);
    }
    return std::nullopt;
  }
  if (key == "git") {
    auto args = git_subcommand_args(w);
    if (!args || args->empty()) return std::nullopt;
    const Words& a = *args;
    if (a[0] == "push") {
      // A refspec with an empty source deletes the remote branch, as in `git push origin
      // :grind/a`. The flag form `git push --delete origin grind/a` is handled next.
      for (std::size_t i = 1; i < a.size(); ++i)
        if (a[i].size() > 6 && a[i].starts_with(":grind/")) return fill(kGrindBranches, role);
      if (any_word(a, 1, {"-d", "--delete"}) && names_grind_branch_after(a))
        return fill(kGrindBranches, role);
    } else if (a[0] == "branch") {
      bool deleting = false;
      // Short options can be joined, so "-rd" counts as deleting just like "-D" does.
      for (std::size_t i = 1; i < a.size(); ++i)
        if (a[i] == "--delete" ||
            (is_single_dash_cluster(a[i]) && a[i].find_first_of("dD") != std::string::npos))
          deleting = true;
      if (deleting && names_grind_branch_after(a)) return fill(kGrindBranches, role);
    }
  }
  return std::nullopt;
}

// NoObjection means the command was recognised and passed, NotApplicable that it is not one of the
// metadata writes known here. Label commands and `issue edit` are refused whatever their arguments
// are.
MetadataDecision check_feature_metadata_write(std::string_view role, const Words& w,
                                              const GrindCaps& caps) {
  if (!caps.feature || w.empty() || program_key(w[0]) != "gh") return NotApplicable{};
  // The program word is left out, so rest[0] is the gh command and rest[1] its action.
  Words rest;
  for (std::size_t i = 1; i < w.size(); ++i)
    rest.emplace_back(block_bad_cmd_read_rules::strip_quotes(w[i]));
  if (rest.empty()) return NotApplicable{};
  if (rest[0] == "label") return fill(kLabelText, role);
  if (rest.size() >= 2 && rest[0] == "issue" && rest[1] == "edit") return fill(kLabelText, role);
  if (rest.size() >= 2 && rest[0] == "issue" && rest[1] == "comment") {
    auto parsed = parse_issue_comment_args(tail(rest, 2));
    if (auto* bad = std::get_if<BadWord>(&parsed))
      return fmt::format("{} may not pass `{}` to gh issue comment", role, bad->word);
    if (!std::get<IssueRef>(parsed).number)
      return fill("{} must name one issue to comment on", role);
    return NoObjection{};
  }
  if (rest.size() >= 2 && rest[0] == "pr" && rest[1] == "edit") {
    const Words after = tail(rest, 2);
    const auto pr = pr_number_argument(after);
    // The PR must be known to the facts, named in the command and the same in both. An edit that
    // names no number is refused, since gh would then pick the PR by the current branch.
    if (!caps.feature->pr || !pr || *pr != *caps.feature->pr)
      return fill("{} may edit only the feature PR's body", role);
    for (std::size_t i = 0; i < after.size(); ++i) {
      const std::string& x = after[i];
      if (!x.starts_with("-")) continue;
      // Without "=" find returns npos and the whole word is the key; "--body=text" gives "--body".
      const std::string_view key = std::string_view(x).substr(0, x.find('='));
      if (!one_of(key, {"--body", "--body-file", "--repo", "-b", "-F", "-R"}))
        return fill("{} may change only the feature PR's body (--body/--body-file)", role);
      // The value of -b/--body may itself start with a dash.
      if ((x == "-b" || x == "--body") && i + 1 < after.size()) ++i;
    }
    return NoObjection{};
  }
  return NotApplicable{};
}

// Works out the forbidden action first and words the refusal once at the end. Matching uses
// lower-cased words, so "[Skip CI]" is found too.
std::optional<std::string> check_ci_skip(std::string_view role, const Words& words) {
  if (words.empty()) return std::nullopt;
  static constexpr std::string_view kMarkers[] = {
      "[skip ci]",      "[ci skip]",         "[no ci]",         "[skip actions]",
      "[actions skip]", "skip-checks: true", "skip-checks:true"};
  Words lower;
  for (const auto& x : words) lower.push_back(common::ascii::lower(x));
  std::optional<std::string_view> marker;
  // The marker is searched inside each word because a message may carry it anywhere, as in "fix
  // typo [skip ci]". The first word that holds one decides which marker the refusal quotes.
  for (std::size_t i = 1; i < lower.size() && !marker; ++i)
    for (std::string_view m : kMarkers)
      if (lower[i].find(m) != std::string::npos) {
        marker = m;
        break;
      }
  const std::string key = program_key(words[0]);
  std::optional<std::string> action;
  if (key == "gh") {
    const bool pr = has_word(lower, "pr");
    if (marker && pr &&
        (has_word(lower, "create") || has_word(lower, "edit") || has_word(lower, "merge"))) {
      action = fmt::format("put `{}` in a PR title, body or merge message", *marker);
    } else if (pr && has_word(lower, "edit")) {
      static constexpr std::string_view kLanes[] = {"ci-windows", "ci-test", "ci-full", "ci:full"};
      auto holds_lane = [](std::string_view value) {
        // Reads a comma-separated label list: "docs, ci-full" gives "docs" and, after trimming,
        // "ci-full", which is a lane. The last item ends at value.size(), which moves start beyond
        // the size and stops the loop.
        for (std::size_t start = 0; start <= value.size();) {
          auto comma = value.find(',', start);
          if (comma == std::string_view::npos) comma = value.size();
          const std::string item(common::ascii::trim(value.substr(start, comma - start)));
          for (std::string_view l : kLanes)
            if (item == l) return true;
          start = comma + 1;
        }
        return false;
      };
      // Accepts the flag with its value in the next word or joined by "="; 15 is the length of
      // "--remove-label=".
      for (std::size_t i = 0; i < lower.size() && !action; ++i) {
        const std::string& x = lower[i];
        if ((x == "--remove-label" && i + 1 < lower.size() && holds_lane(lower[i + 1])) ||
            (x.starts_with("--remove-label=") && holds_lane(std::string_view(x).substr(15))))
          action = std::string("remove a CI-lane label");
      }
    }
    if (!action && has_word(lower, "workflow") && has_word(lower, "disable"))
      action = std::string("disable a workflow");
  } else if (key == "git" && marker &&
             any_word(lower, 0,
                      {"commit", "rebase", "merge", "tag", "revert", "cherry-pick", "notes"})) {
    // The git verb may stand at any position, so `git -C dir commit -m "x [skip ci]"` is caught
    // without parsing git's own options.
    action = fmt::format("put `{}` in a git message", *marker);
  }
  if (!action) return std::nullopt;
  return fmt::format(
      "{} may not {}: grind only adds remote CI, never removes or skips it. The run's CI choice "
      "controls local `fenk` only",
      role, *action);
}

std::optional<std::string> check_ci_watch(std::string_view role, const Words& w) {
  if (!one_of(role, {"grind-integrator", "grind-chaperone", "grind-lander", "grind-worker"}))
    return std::nullopt;
  // The matches below read w[1] and w[2], so shorter commands leave here.
  if (w.size() < 3 || program_key(w[0]) != "gh") return std::nullopt;
  const bool watch = std::any_of(w.begin() + 1, w.end(), [](const std::string& x) {
    return x == "--watch" || x.starts_with("--watch=");
  });
  // `gh run watch` waits by itself and needs no flag, unlike the other two forms, which count only
  // with --watch.
  std::string_view named;
  if (w[1] == "pr" && w[2] == "checks" && watch)
    named = "gh pr checks --watch";
  else if (w[1] == "run" && w[2] == "view" && watch)
    named = "gh run view --watch";
  else if (w[1] == "run" && w[2] == "watch")
    named = "gh run watch";
  else
    return std::nullopt;
  return fmt::format(
      "{} may not run `{}`: wait on CI with `\"$DORV_EXE\" tool run github/pr_merge_watch.py "
      "<PR>` (run_in_background) instead (#1339)",
      role, named);
}

// Either side may be the shorter one, so "/r/wt/feat" and "wt/feat" match in both directions,
// while "/r/wt/feat" and "other/feat" do not. An unknown feature worktree matches nothing.
bool same_worktree(std::string_view feature_worktree, std::string_view path) {
  if (feature_worktree.empty()) return false;
  const auto f = components(feature_worktree);
  const auto p = components(path);
  return ends_with_components(p, f) || ends_with_components(f, p);
}

// The first refusal ends the walk, so one forbidden part refuses the whole command line.
std::optional<std::string> check_router_caps(const WordLists& lists, const GrindCaps& caps) {
  auto with_suffix = [](std::string text) { return text + std::string(kRouterSuffix); };
  for (const auto& raw : lists) {
    const Words w = strip_gh_repo_option(raw);
    if (w.empty()) continue;
    if (closes_issue(w))
      return with_suffix(
          "the /grind router never closes issues in feature-branch mode: the feature PR's Closes "
          "lines and `dorv grind reconcile` do (#1393)");
    const std::string key = program_key(w[0]);
    if (key == "git") {
      auto args = git_subcommand_args(w);
      if (!args) continue;
      if (args->size() >= 2 && (*args)[0] == "worktree" && (*args)[1] == "add") {
        // Without a known feature worktree this is empty, same_worktree returns false and every
        // `git worktree add` is refused.
        const std::string feature_wt =
            caps.feature && caps.feature->worktree ? *caps.feature->worktree : std::string();
        const auto path = worktree_path_argument(tail(*args, 2));
        if (!path || !same_worktree(feature_wt, *path))
          return with_suffix(fmt::format(
              "the /grind router keeps exactly one worktree, the feature worktree ({}); goal "
              "worktrees belong to the grind-planner",
              feature_wt));
      }
    }
    if (key == "gh" && w.size() >= 3 && w[1] == "pr" && w[2] == "merge" && caps.feature &&
        caps.feature->pr) {
      // Must run before check_feature_merge_caps, which lets the feature PR through under
      // auto_merge with --merge. That permission is not meant for the router.
      if (auto pr = pr_number_argument(tail(w, 3)); pr && *pr == *caps.feature->pr)
        return with_suffix(
            "the /grind router never merges the feature PR: the grind-lander does under "
            "feature_merge=auto, otherwise the user does");
    }
    if (auto m = check_feature_merge_caps(kRouter, w, caps)) return m;
  }
  return std::nullopt;
}

}  // namespace dorv::block_bad_cmd_grind_caps
