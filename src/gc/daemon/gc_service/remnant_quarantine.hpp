#pragma once
// The remnant pass: managed worktree folders that a removal left behind are proved against their
// removal receipts, checked once more for users, and, when the GC may act, moved into the trash
// (recoverable for 72 hours) after an audit line, with their trash row handed to the GC worker
// and their stale Git registration removed. In observe mode they are only relabelled.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon/activity.hpp"
#include "gc/daemon/gc_service/repo_worktrees_mode.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/verdicts.hpp"

namespace dorv::daemon::gc_service {

struct RemnantPassServices {
  // Queues the insert of one trash row for the GC worker, with a callback for its reply (of any
  // kind); false when it could not be sent (the worker has stopped).
  std::function<bool(const activity::CreatedPathRecord&, std::function<void()> on_reply)>
      submit_trash_row;
  std::chrono::milliseconds reply_wait{std::chrono::seconds(30)};
  std::function<worktrees::ForeignProcessPaths()> foreign_processes =
      worktrees::collect_foreign_process_paths;
  std::function<std::optional<std::string>(const std::filesystem::path&,
                                           const worktrees::ForeignProcessPaths&)>
      in_use = worktrees::check_source_tree_in_use;
};

// Edits the candidates in place: only those labelled "dirty", "not empty" or "unverifiable" that
// lie directly under `root` and are not pinned are looked at. Nothing without a root.
void quarantine_worktree_remnants(const std::optional<std::filesystem::path>& root,
                                  std::vector<worktrees::ReclaimRow>& candidates,
                                  const std::vector<std::filesystem::path>& live_session_dirs,
                                  RepoWorktreesMode mode, const RemnantPassServices& services);

// Moves `remnant` into a unique folder of `trash_root` and registers that folder with the GC
// worker; whether it was moved (an unregistered move still counts, and says so on stderr).
bool trash_verified_remnant(const std::filesystem::path& remnant,
                            const std::filesystem::path& trash_root,
                            const RemnantPassServices& services,
                            std::optional<std::uint64_t> now_unix);

// The folders under `root` that hold a removal receipt, as the inventory labels them now.
std::vector<worktrees::ReclaimRow> receipt_remnant_candidates(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& live_session_dirs,
    const worktrees::ForeignProcessPaths& snapshot);

// The daemon's pass over the managed root: the receipt holders, quarantined in the mode of
// DORV_GC_REPO_WORKTREES (nothing when it is off).
void run_remnant_quarantine(const std::vector<std::filesystem::path>& live_session_dirs,
                            const RemnantPassServices& services);

}  // namespace dorv::daemon::gc_service
