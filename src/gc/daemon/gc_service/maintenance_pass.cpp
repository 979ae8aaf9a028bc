/*
 * Runs one maintenance pass in a fixed order: gather repository roots from the shim log and the
 * crawl, take a snapshot of foreign process paths, build the candidate list from both, then act on
 * it. The list returned is the one built before any pruning, so dangling candidates are still in
 * it.
 */
#include "gc/daemon/gc_service/maintenance_pass.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "gc/daemon/gc_service/worktree_logs.hpp"
#include "guards/worktrees/checkout_state.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/run_command.hpp"

namespace dorv::daemon::gc_service {

std::vector<scan_queue::RepoWorktreeCandidate> run_repo_worktree_probe(
    const ProbeInputs& in, const SendRepoHints& hints, const AfterInventory& after) {
  auto t = std::time(nullptr);
  // time() reports failure as -1; with the 0 used instead, the crawl computes an age of 0 and
  // starts no new walk.
  const std::uint64_t now = t < 0 ? 0 : static_cast<std::uint64_t>(t);
  // Shim roots are merged first, so the crawl, which appends only unseen roots, does not repeat
  // them.
  auto roots = crawl_filesystem_for_repos(merge_shim_repo_hints(in.visit_roots, in.shim_hints, hints),
                                          in.crawl_state_path, in.home, now, hints);
  auto foreign = worktrees::collect_foreign_process_paths();
  auto list = scan_queue::collect_repo_worktree_candidates(
      in.scan_queue_path, in.previous, roots, in.live_dirs, foreign, in.worktrees_root);
  if (after) after(list, foreign);
  prune_dangling_worktree_entries(list, in.mode);
  if (in.mode == RepoWorktreesMode::on && in.worktrees_root)
    tidy_worktree_logs(*in.worktrees_root, static_cast<std::int64_t>(now));
  return list;
}

std::vector<std::string> merge_shim_repo_hints(
    std::vector<std::string> roots,
    const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& files,
    const SendRepoHints& send) {
  if (!files) return roots;
  RepoHints hints;
  for (auto& root : worktrees::repo_roots_from_activity_log(files->first, files->second))
    hints.emplace(root, root);
  for (const auto& [root, dir] : hints)
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  // Sent last because the map is moved from.
  if (!hints.empty() && send) send(std::move(hints));
  return roots;
}

void prune_dangling_worktree_entries(const std::vector<scan_queue::RepoWorktreeCandidate>& list,
                                     RepoWorktreesMode mode) {
  if (mode != RepoWorktreesMode::on) return;
  std::set<std::string> repos;
  for (const auto& c : list)
    if (c.row.status == worktrees::ReclaimClass::dangling && !c.row.repo.empty())
      repos.insert(c.row.repo);
  // A failure is logged and the loop goes on, so one broken repository does not hold up the
  // others.
  for (const auto& repo : repos) {
    std::string error;
    if (worktrees::run_git(repo, {"worktree", "prune"}, 10, &error))
      common::log::plain("gc: pruned dangling worktree entries in {}", repo);
    else
      common::log::plain("gc: worktree prune failed in {}: {}", repo, error);
  }
}

}  // namespace dorv::daemon::gc_service
