#pragma once
// The GC maintenance pass, body of the thread "dorv-gc-repo-worktree-probe": it finds the
// repositories of the machine (visits, the home-folder crawl), inventories their worktrees
// through the scan queue, tidies git's entries for worktrees that are gone, and hands the list
// back to the registry worker, which decides the removals.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gc/daemon/gc_service/fs_crawl.hpp"
#include "gc/daemon/gc_service/repo_worktrees_mode.hpp"
#include "gc/daemon/gc_service/scan_queue.hpp"

namespace dorv::daemon::gc_service {


struct ProbeInputs {
  std::vector<std::string> visit_roots;
  std::vector<std::filesystem::path> live_dirs;
  std::vector<scan_queue::RepoWorktreeCandidate> previous;
  std::optional<std::filesystem::path> scan_queue_path;   // "<state>/gc/scan-queue.json"
  std::optional<std::filesystem::path> crawl_state_path;  // "<state>/gc/fs-crawl.json"
  std::optional<std::filesystem::path> worktrees_root;
  std::optional<std::filesystem::path> home;
  // The git/gh shim's call log and the offset file of what was already taken from it.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> shim_hints;
  RepoWorktreesMode mode = RepoWorktreesMode::observe;
};

// The housekeeping that needs the fresh list and the pass's process snapshot (the build-output
// prune), run before git's entries are tidied.
using AfterInventory = std::function<void(const std::vector<scan_queue::RepoWorktreeCandidate>&,
                                          const worktrees::ForeignProcessPaths&)>;
// The pass; the crawl's finds go to `hints` on the way.
std::vector<scan_queue::RepoWorktreeCandidate> run_repo_worktree_probe(
    const ProbeInputs& in, const SendRepoHints& hints, const AfterInventory& after = {});

// The visit roots extended by the repositories the git/gh shim logged since the last call (each
// once, in their order), which also go to `send` for the registry; without hint files the roots
// unchanged.
std::vector<std::string> merge_shim_repo_hints(
    std::vector<std::string> roots,
    const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& files,
    const SendRepoHints& send);

// Mode on: `git worktree prune` once in each repository that has a dangling candidate.
void prune_dangling_worktree_entries(const std::vector<scan_queue::RepoWorktreeCandidate>& list,
                                     RepoWorktreesMode mode);

}  // namespace dorv::daemon::gc_service
