#pragma once
// The audited deletion of one tracked registry entry and the purge workers that run it. The audit
// line goes first (flushed); a missing or unwritable audit log refuses the deletion. Tree
// removals are confined to the root of the entry's kind and go through the one removal module
// that safe removal uses.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "gc/gc/registry/rows.hpp"

namespace dorv::gc::purge {

// Where each kind may be removed from. A root that is unknown refuses removals of its kind.
struct KindRoots {
  std::optional<std::filesystem::path> trash;      // <home>/.dorv/trash
  std::optional<std::filesystem::path> worktrees;  // <home>/.dorv/worktrees
};
KindRoots kind_roots_from_home();

// The reasons the callers pass.
inline constexpr std::string_view kPurgeReason =
    "automatic purge; applicable eligibility and source-use guards passed";
inline constexpr std::string_view kDeleteByIdReason =
    "explicit DeleteById; live-session guard passed";

// Audit line at site `gc.entry-delete`, then the removal for the entry's kind. The registry row
// is left to the caller.
common::Result<void> delete_tracked_entry_audited(const registry::TrackedEntry& entry,
                                                  std::string_view reason, const KindRoots& roots);

// Why a purge must leave this entry alone now, or none when it may be deleted: the checkout's
// verdict (uncommitted or unpushed work pins it), processes or containers using the tree, and
// work git does not show. Worktrees under the managed root go through the reclaim decision.
std::optional<std::string> purge_spare_reason(const registry::TrackedEntry& entry,
                                              const KindRoots& roots);
bool is_managed_worktree(const registry::TrackedEntry& entry, const KindRoots& roots);
// What a purge would answer for the entry without removing anything: the spare reason, or none
// when it would be removed (a managed worktree is judged by its fresh inspection).
std::optional<std::string> preview_spare_reason(const registry::TrackedEntry& entry,
                                                const KindRoots& roots);

// Ignored files that are not caches (`.env`, local databases) or tracked files hidden from the
// working tree: removing the worktree would lose them. The reason, or none when there are none.
std::optional<std::string> hidden_work_reason(const std::filesystem::path& worktree);

struct EntryDeleteOutcome {
  std::int64_t id = 0;
  std::string kind;
  std::string path;
  std::optional<std::string> spared;               // the entry stays, for this reason
  common::Result<void> deleted = {};               // when not spared
};
// The reclaim decision for a managed worktree entry, after a fresh inspection of it.
EntryDeleteOutcome reclaim_managed_worktree(const registry::TrackedEntry& entry,
                                            const KindRoots& roots);

// A small pool of "dorv-gc-purge-{n}" threads over one job queue; each outcome goes to `done`.
class PurgePool {
 public:
  PurgePool(std::size_t workers, KindRoots roots, std::function<void(EntryDeleteOutcome)> done);
  ~PurgePool();  // closes the queue; each worker ends after its current job
  PurgePool(const PurgePool&) = delete;
  PurgePool& operator=(const PurgePool&) = delete;
  // False when the pool has no running worker.
  bool dispatch(registry::TrackedEntry entry);
  // Another slow removal (a repository worktree's reclaim), reporting its own outcome.
  bool dispatch(std::function<void()> task);

 private:
  void run();
  KindRoots roots_;
  std::function<void(EntryDeleteOutcome)> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<registry::TrackedEntry, std::function<void()>>> jobs_;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace dorv::gc::purge
