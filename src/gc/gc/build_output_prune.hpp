#pragma once
// The build-output prune of old managed worktrees: the Cargo `target` folders of worktrees the GC
// keeps (pinned or dangling, not in use, not kept) are pruned through the shim tool `wendl`
// ("cache prune-target <dir> --force") once they are 14 days old, or 1 day while the managed
// worktrees are over their size threshold; each target is checked again right before its run, and
// the targets handled at their current state are remembered.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "gc/daemon/gc_service/keep_file.hpp"
#include "gc/daemon/gc_service/scan_queue.hpp"
#include "guards/worktrees/in_use.hpp"

namespace dorv::gc::build_output_prune {

using Candidate = daemon::gc_service::scan_queue::RepoWorktreeCandidate;
// Canonical target path text -> its newest modification second right after it was handled.
using Handled = std::map<std::string, std::int64_t>;

// "worktrees-target-prune.json" beside the managed root.
std::filesystem::path target_prune_state_file(const std::filesystem::path& root);
Handled load_target_prune_state(const std::filesystem::path& root);
// Forgets targets that are gone, then writes the file; never fails.
void save_target_prune_state(Handled handled, const std::filesystem::path& root);
common::Result<Handled> parse_target_prune_state(std::string_view text);

// The shim tool's output says it has no `prune-target` command.
bool is_prune_target_unsupported(std::string_view output);
// Set once the shim tool showed it lacks the command; never cleared while the process runs.
std::atomic<bool>& prune_target_unsupported();
// The shim tool on PATH, else in the Cargo bin folder; an empty error once it proved unfit.
common::Result<std::filesystem::path> locate_wendl_binary();
// One shim run over `target` (300 seconds at most).
common::Result<void> run_wendl(const std::filesystem::path& wendl,
                               const std::filesystem::path& target);

struct PruneResult {
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t pruned = 0;
};
using Runner = std::function<common::Result<void>(const std::filesystem::path& wendl,
                                                  const std::filesystem::path& target)>;
using SizeOf = std::function<std::uint64_t(const std::filesystem::path&)>;
PruneResult run_wendl_prune_target(const std::filesystem::path& worktree,
                                   const std::filesystem::path& wendl, const Runner& run,
                                   const SizeOf& size, const std::function<bool()>& recheck,
                                   Handled& handled, std::int64_t now_unix);

struct PruneCandidate {
  std::string path;
  std::int64_t age = 0;
  bool pinned = true;
};
// Whether the worktree of `c` may have its build output pruned now.
bool eligible(const Candidate& c, const daemon::gc_service::KeepPins& keep,
              const std::vector<std::filesystem::path>& live_dirs,
              const worktrees::ForeignProcessPaths& foreign);
std::vector<PruneCandidate> collect_build_output_candidates(
    const std::filesystem::path& root, const std::vector<Candidate>& list,
    const std::vector<std::filesystem::path>& live_dirs,
    const worktrees::ForeignProcessPaths& foreign, std::int64_t now_unix);
std::vector<std::size_t> select_prune_candidates(const std::vector<PruneCandidate>& c, bool over);

// The whole step of a maintenance pass in mode on; prints its own lines.
void prune_old_worktree_build_outputs(const std::optional<std::filesystem::path>& root,
                                      const std::vector<Candidate>& list,
                                      const std::vector<std::filesystem::path>& live_dirs,
                                      const worktrees::ForeignProcessPaths& foreign, bool mode_on,
                                      const Runner& run = run_wendl);

}  // namespace dorv::gc::build_output_prune
