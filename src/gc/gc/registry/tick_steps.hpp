#pragma once
// The GC tick's steps over the registry and the daemon's session records: creation-ledger expiry,
// rows whose paths are gone, and the retirement of dead session records.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gc/gc/registry/database.hpp"

namespace dorv::gc::registry {

// One "[dorv] ..." line of the tick.
using TickNote = std::function<void(std::string_view)>;

inline constexpr std::int64_t kLedgerMaxAgeSecs = 259200;
inline constexpr std::int64_t kRetireAfterSecs = 600;
inline constexpr std::int64_t kTombstoneMaxAgeSecs = 604800;

// Expires the creation-ledger entries older than 72 hours; the number expired.
std::uint64_t expire_creation_ledger(Database& db, std::int64_t now_unix, const TickNote& note);
// Deletes the rows of "worktree", "extern-repo" and "sibling-clone" whose path no longer exists
// (a link counts as existing); the number forgotten, or none when the sweep failed.
std::optional<std::uint64_t> forget_dangling_rows(Database& db, const TickNote& note);

// How long a registered trash entry stays restorable before the tick removes it.
inline constexpr std::int64_t kRegisteredTrashRetentionSecs = 259200;
struct TrashReapCounts {
  std::uint64_t removed = 0, failed = 0;
};
// Removes the trash rows' folders that are at least 72 hours old, each confined beneath
// `trash_root` and audited first (site "gc.trash-reap"), and forgets their rows. A row outside the
// trash root, or with no trash root known, is refused and counted as failed; its row stays.
common::Result<TrashReapCounts> reap_registered_trash(
    Database& db, const std::optional<std::filesystem::path>& trash_root, std::int64_t now_unix,
    const TickNote& note);

// The fields of a session record that decide its retirement.
struct SessionRecordFacts {
  std::uint32_t worker_pid = 0;
  std::uint64_t worker_pid_start = 0;
  std::optional<std::uint32_t> root_pid;
  std::uint64_t root_pid_start = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> created_at;  // Unix milliseconds
};
using SessionRecordReader =
    std::function<std::optional<SessionRecordFacts>(const std::filesystem::path&)>;
struct SessionRetireReport {
  std::uint64_t tombstoned = 0, deleted = 0;
};
// Records of `sessions` whose worker and agent are gone without an exit code, and at least
// 10 minutes old, become "<id>.json.tombstone"; tombstones a week old are removed (audited).
common::Result<SessionRetireReport> retire_session_records(const std::filesystem::path& sessions,
                                                           std::int64_t now_unix,
                                                           const SessionRecordReader& read,
                                                           const TickNote& note);

// The registry steps of one tick, in their order, on the registry worker's thread.
void run_registry_tick_steps(Database& db, std::int64_t now_unix, const TickNote& note);

}  // namespace dorv::gc::registry
