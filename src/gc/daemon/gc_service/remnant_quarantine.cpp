/*
 * Moves leftover worktree folders into the trash once they have been proved, found unused and
 * audited. The daemon's entry point gathers rows for the folders that hold a receipt and passes
 * them to the quarantine loop, which can also be given rows from another caller. Each row is the
 * shared state: the loop rewrites its reason as checks pass or fail, and its status and removed
 * flag after a move. The order matters: verify, look for users, verify again, audit, move, then
 * drop the receipt and the Git registration.
 */
#include "gc/daemon/gc_service/remnant_quarantine.hpp"

#include <future>
#include <memory>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/path_norm.hpp"
#include "gc/daemon/gc_service/keep_file.hpp"
#include "gc/daemon/gc_service/worktree_remnants.hpp"
#include "guards/worktrees/inspect.hpp"
#include "guards/worktrees/managed_root.hpp"
#include "guards/worktrees/probes.hpp"
#include "guards/worktrees/removal_receipt.hpp"

namespace dorv::daemon::gc_service {

namespace fs = std::filesystem;
using worktrees::ReclaimRow;

namespace {

// Serves both as the row's label and as the reason in the audit line. In observe mode it is the
// label a provable remnant ends up with.
constexpr std::string_view kVerified = "verified partial worktree removal";

bool inventory_reason_of_remnant(std::string_view reason) {
  return reason == "dirty" || reason == "not empty" || reason == "unverifiable";
}

// The keep file lies beside the managed root, not in it: for a root /h/worktrees it is
// /h/gc-keep.json. The trash folder is placed the same way.
fs::path keep_file_of(const fs::path& root) {
  return root.parent_path() / "gc-keep.json";
}

// Whether the worker answered the request within the wait; any answer counts.
bool registered_with_worker(const RemnantPassServices& services,
                            const activity::CreatedPathRecord& row) {
  if (!services.submit_trash_row) return false;
  // The promise is shared with the callback because a reply may come after the wait has run out,
  // when this frame is gone.
  auto answered = std::make_shared<std::promise<void>>();
  auto done = answered->get_future();
  auto sent = services.submit_trash_row(row, [answered] {
    try {
      answered->set_value();
    } catch (const std::future_error&) {  // a second reply
    }
  });
  return sent && done.wait_for(services.reply_wait) == std::future_status::ready;
}

}  // namespace

// The move comes first and decides the result. A failed registration is only logged, since the
// folder has already left its place and returning false would make the caller keep its receipt and
// report a failed quarantine.
bool trash_verified_remnant(const fs::path& remnant, const fs::path& trash_root,
                            const RemnantPassServices& services,
                            std::optional<std::uint64_t> now_unix) {
  auto moved = activity::move_to_unique_trash_dir(remnant, trash_root, false);
  if (!moved) {
    common::log::plain("gc: could not trash {}: {}", remnant.string(), moved.error().message());
    return false;
  }
  common::log::plain("gc: moved verified worktree remnant {} to {} (recoverable for 72 h)",
                     remnant.string(), moved->dest.string());
  if (!registered_with_worker(services, activity::new_trash_insert_op(*moved, now_unix)))
    common::log::plain(
        "[dorv] gc: trash row for {} not registered; remove it by hand when no longer needed",
        moved->trash_dir.string());
  return true;
}

void quarantine_worktree_remnants(const std::optional<fs::path>& root,
                                  std::vector<ReclaimRow>& candidates,
                                  const std::vector<fs::path>& live_session_dirs,
                                  RepoWorktreesMode mode, const RemnantPassServices& services) {
  if (!root) return;
  const fs::path keep = keep_file_of(*root);
  // This first load only spares pinned folders the costly checks; the pins are read again before
  // anything is moved.
  auto pins = load_gc_keep(keep);
  for (auto& c : candidates) {
    if (!inventory_reason_of_remnant(c.reason)) continue;
    const fs::path path = c.path;
    if (is_path_kept(pins, path)) continue;
    if (!path.has_parent_path() || !path_norm::same_path(path.parent_path(), *root)) continue;
    auto verified = worktree_remnants::verify_remnant(*root, path);
    if (!verified) {
      // A folder with unknown provenance keeps its inventory label, such as "dirty", because that
      // label says more. Other failures replace it.
      if (verified.error().text != "unknown remnant provenance" || c.removed)
        c.reason = verified.error().text;
      continue;
    }
    // Processes and pins are read afresh for each candidate, as earlier candidates may have taken
    // up to the reply wait each. A process list that is not available counts as in use.
    auto processes = services.foreign_processes();
    pins = load_gc_keep(keep);
    if (!processes.available || is_path_kept(pins, path) ||
        worktrees::any_path_inside(live_session_dirs, path) || services.in_use(path, processes)) {
      c.reason = "verified remnant still in use or pinned";
      continue;
    }
    c.reason = std::string(kVerified);
    // Any mode but on stops here, with the row relabelled and the folder untouched.
    if (mode != RepoWorktreesMode::on) continue;
    // The remnant may have changed while the checks ran.
    verified = worktree_remnants::verify_remnant(*root, path);
    if (!verified) {
      c.reason = verified.error().text;
      continue;
    }
    // Without an audit line there is no move: the folder stays and the row says why.
    if (auto a =
            dorv::gc::delete_audit::append_audit_record("gc.worktree-remnant", path, kVerified);
        !a) {
      c.reason = "audit unavailable: " + a.error().message();
      continue;
    }
    // A clock before 1970 gives a negative second, which would wrap to a huge unsigned number, so
    // it is passed on as no time.
    const auto now = common::unix_seconds_now();
    if (!trash_verified_remnant(path, root->parent_path() / "trash", services,
                                now >= 0 ? std::optional<std::uint64_t>(now) : std::nullopt)) {
      c.reason = "remnant quarantine failed";
      continue;
    }
    // The receipt goes only after the move has succeeded, so a failed move leaves it for a later
    // pass to verify against.
    worktrees::delete_removal_receipt(*root, path);
    c.reason = worktrees::remove_quarantined_remnant(verified->string(), path);
    c.status = worktrees::ReclaimClass::dangling;
    c.removed = true;
  }
}

std::vector<ReclaimRow> receipt_remnant_candidates(const fs::path& root,
                                                   const std::vector<fs::path>& live_session_dirs,
                                                   const worktrees::ForeignProcessPaths& snapshot) {
  std::vector<ReclaimRow> out;
  std::error_code ec;
  // An error while listing ends the loop, and the rows gathered so far are still returned. The
  // receipt check has its own error code so that its failure skips one folder instead of ending
  // the listing.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code exists_ec;
    if (!fs::exists(worktrees::removal_receipt_path(root, path), exists_ec)) continue;
    std::optional<ReclaimRow> row;
    auto receipt = worktrees::read_removal_receipt(root, path);
    // A full inspection needs both a readable receipt, which names the repository, and an admin
    // folder that still resolves. Otherwise, or when the inspection gives no row, the reservation
    // row stands in, so each receipt holder yields exactly one row.
    if (receipt && worktrees::resolve_worktree_admin_dir(path, worktrees::canonical_or_raw(root)))
      row = worktrees::inspect_one_worktree(receipt->repo, path, live_session_dirs, snapshot,
                                            std::nullopt, root);
    if (!row) row = worktrees::reservation_row(path, live_session_dirs, snapshot);
    // The path as listed under the root replaces the row's own, so the quarantine's test for a
    // direct child of the root compares like with like.
    row->path = path.string();
    out.push_back(std::move(*row));
  }
  return out;
}

void run_remnant_quarantine(const std::vector<fs::path>& live_session_dirs,
                            const RemnantPassServices& services) {
  const auto mode = repo_worktrees_mode();
  if (mode == RepoWorktreesMode::off) return;
  auto root = worktrees::managed_worktrees_root();
  std::error_code ec;
  if (!root || !fs::is_directory(worktrees::removal_receipts_dir(*root), ec)) return;
  // This process snapshot is used only to label the rows; the quarantine takes a new one before it
  // acts. The rows are dropped at the end, so the moves and log lines are what remains of the
  // pass.
  auto candidates =
      receipt_remnant_candidates(*root, live_session_dirs, services.foreign_processes());
  quarantine_worktree_remnants(root, candidates, live_session_dirs, mode, services);
}

}  // namespace dorv::daemon::gc_service
