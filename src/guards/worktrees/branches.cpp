/*
 * Collects evidence about each local branch and hands it to branch_verdict, which picks the
 * action. The inventory is filled in order: repository roots and default branch, branches held by
 * worktrees, local and origin refs, pull requests, then one row per branch. Evidence gathering for
 * a branch stops as soon as a finding settles it, so fields that were not reached keep their
 * defaults. Branches that exist only on origin are judged separately, by pull requests alone.
 */
#include "guards/worktrees/branches.hpp"

#include <algorithm>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "guards/worktrees/branch_probes.hpp"
#include "guards/worktrees/porcelain.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::worktrees {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> ok_trimmed(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = run_command_with_timeout("git", dir.string(), args, std::chrono::seconds(5));
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::string(trim(out->stdout_text));
}

// None passes through, so a failed git call and unreadable output both end as "not known" and not
// as 0.
std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return common::parse_decimal<std::uint64_t>(*text, common::LeadingPlus::allowed);
}

bool state_is(const PrRecord& r, std::string_view s) {
  return common::ascii::iequals(r.state, s);
}

}  // namespace

bool is_open_pr_touching(const PrRecord& pr, const std::string& branch) {
  return state_is(pr, "open") && (pr.headRefName == branch || pr.baseRefName == branch);
}

// The order of the checks decides the result: open pull requests come before merged ones, so a
// branch with both is kept. A missing list differs from an empty one, since without the lookup an
// open pull request cannot be ruled out.
OriginEvidence judge_origin_branch(const std::string& branch, const std::string& origin_tip,
                                   const std::optional<std::string>& retired_local_tip,
                                   const std::optional<std::vector<PrRecord>>& prs) {
  if (!prs) return {false, "PR lookup unavailable"};
  for (const auto& p : *prs)
    if (state_is(p, "open") && p.headRefName == branch)
      return {false, fmt::format("open PR #{}", p.number)};
  for (const auto& p : *prs)
    if (state_is(p, "open") && p.baseRefName == branch)
      return {false, fmt::format("base of open PR #{}", p.number)};
  // The head id must match as well as the name; commits pushed after the merge, or a reused branch
  // name, give another tip and fail this test.
  for (const auto& p : *prs)
    if (state_is(p, "merged") && p.headRefName == branch && p.headRefOid == origin_tip)
      return {true, fmt::format("merged via PR #{}", p.number)};
  if (retired_local_tip && *retired_local_tip == origin_tip)
    return {true, "same tip as the retired local branch"};
  return {false, "no merged PR with this exact head"};
}

std::optional<BranchInventory> inspect_branches(const fs::path& dir,
                                                const std::optional<std::set<std::string>>& only,
                                                const InventoryOptions& options) {
  auto top = ok_trimmed(dir, {"rev-parse", "--show-toplevel"});
  if (!top) return std::nullopt;
  auto git_dir = ok_trimmed(dir, {"rev-parse", "--absolute-git-dir"});
  auto common_dir = ok_trimmed(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!git_dir || !common_dir) return std::nullopt;
  BranchInventory inv;
  inv.repo_root = *top;
  const fs::path& root = inv.repo_root;
  // A linked worktree has its own git folder below the shared one, so the two paths are equal only
  // in the main checkout.
  bool is_main = *git_dir == *common_dir;
  auto def = resolve_default_branch(root);
  if (!def) return std::nullopt;
  inv.default_ref = *def;
  // Skips the 7 characters of "origin/": "origin/main" gives "main".
  inv.default_branch = def->starts_with("origin/") ? def->substr(7) : *def;
  std::optional<std::string> current = is_main ? current_branch(root) : std::nullopt;

  std::map<std::string, fs::path> in_worktree;
  if (auto list = run_command_with_timeout(
          "git", root.string(), {"worktree", "list", "--porcelain"}, std::chrono::seconds(5));
      list && list->exit_code == 0)
    for (auto& e : parse_worktree_porcelain(list->stdout_text)) {
      // A worktree on a detached HEAD holds no branch.
      if (!e.branch) continue;
      std::string name = *e.branch;
      if (name.starts_with("refs/heads/")) name = name.substr(11);
      in_worktree[name] = e.path;
    }

  auto locals = list_refs(root, "refs/heads/");
  // The default branch is never judged, and a given name set narrows the rest.
  std::vector<std::pair<std::string, std::string>> judged;
  for (auto& [name, tip] : locals)
    if (name != inv.default_branch && (!only || only->contains(name)))
      judged.push_back({name, tip});
  std::map<std::string, std::string> remote;
  for (auto& [name, tip] : list_refs(root, "refs/remotes/origin/")) remote[name] = tip;

  std::optional<std::vector<PrRecord>> prs;
  // The lookup is skipped when no row would use its answer; prs then stays none and prs_available
  // false.
  if ((!judged.empty() || options.with_origin_only) && options.pr_lookup)
    prs = options.pr_lookup(root);
  inv.prs_available = prs.has_value();

  // Shared by all branches, since their candidate commits on the default branch largely overlap.
  FingerprintMemo memo;
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& [name, tip] : judged) {
    BranchEvidence ev;
    BranchRow row{name, tip};
    // A lambda, so that return ends only the evidence gathering and the branch still gets its
    // verdict and row.
    [&] {
      // Must come before the worktree test: git's worktree list includes the main checkout, so its
      // branch is in that map too.
      if (current && *current == name) {
        row.location = BranchLocation::Current;
        ev.checkout = 1;
        ev.dirty = probe_dirty_status(root).tracked;
        // Unknown stops here as well: only a checkout shown to have no tracked changes is judged
        // further. Untracked files play no part.
        if (ev.dirty != Tri::No) return;
      } else if (in_worktree.contains(name)) {
        row.location = BranchLocation::Worktree;
        ev.checkout = 2;
        return;
      }
      // Asks whether the tip is contained in the pull request's head, that is, whether the pull
      // request covers all local commits.
      auto pr = judge_pr_evidence(
          name, prs, [&](const std::string& head) { return is_ancestor_or_same(root, tip, head); });
      ev.pr_state = pr.state;
      ev.pr_number = pr.number;
      ev.merged_head = pr.head_covers;
      if (pr.state == PrState::Open || (pr.state == PrState::Merged && pr.head_covers == Tri::Yes))
        return;
      ev.landed = find_patch_match(root, tip, [&](const std::string& c) {
        return cached_commit_patch_fingerprint(memo, root, c);
      });
      // A merged pull request that does not cover the tip leaves the patch match as the last
      // evidence; the counts below are for branches without one.
      if (pr.state == PrState::Merged) return;
      auto ahead = ahead_of_default(root, tip);
      if (!ahead) return;
      ev.own_commits_known = true;
      ev.own_commits = ahead->ahead;
      if (ahead->ahead == 0) return;
      // The reverse range of the ahead count: commits on the default branch that the tip lacks.
      if (auto b =
              decimal(ok_trimmed(root, {"rev-list", "--count", tip + ".." + inv.default_ref}))) {
        ev.behind_known = true;
        ev.behind = *b;
        row.behind = *b;
      }
      if (auto t = decimal(ok_trimmed(root, {"log", "-1", "--format=%ct", tip}))) {
        auto secs = static_cast<std::int64_t>(*t);
        ev.last_commit_known = true;
        // A commit time in the future would wrap to a huge unsigned value, so it is raised to 0
        // first. Whole days are counted: 180000 seconds give 2.
        ev.last_commit_days =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - secs)) / 86400;
        row.age_days = ev.last_commit_days;
      }
    }();
    auto verdict = branch_verdict(ev);
    row.action = verdict.cls;
    row.reason = std::move(verdict.reason);
    if (auto it = remote.find(name); it != remote.end()) row.remote_tip = it->second;
    inv.branches.push_back(std::move(row));
  }

  if (options.with_origin_only) {
    // Taken from all local branches and not from the judged ones; otherwise a branch left out by
    // the name set would appear to exist only on origin.
    std::set<std::string> local_names;
    for (auto& [name, tip] : locals) local_names.insert(name);
    for (const auto& [name, tip] : remote) {
      // "HEAD" here is origin's symbolic ref to its default branch, not a branch.
      if (name == "HEAD" || name == inv.default_branch || local_names.contains(name)) continue;
      // No local branch was retired here, so only a merged pull request with this exact head makes
      // the row deletable.
      auto ev = judge_origin_branch(name, tip, std::nullopt, prs);
      inv.origin_only.push_back({name, tip, ev.deletable, ev.reason});
    }
  }
  if (options.delete_on_merge_probe)
    inv.delete_branch_on_merge = options.delete_on_merge_probe(root);
  return inv;
}

}  // namespace dorv::worktrees
