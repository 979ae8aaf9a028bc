/*
 * Housekeeping for the registry database and for a directory of session records.
 * run_registry_tick_steps chains three database steps: old creation-ledger rows are expired, rows
 * whose path is gone are forgotten, and trash entries past their retention are removed from disk.
 * retire_session_records stands apart from that chain, takes no database and works in two stages,
 * first renaming a dead record and later deleting it. The current time comes in as a parameter,
 * and the steps report through the caller's TickNote. Expired tombstones and due trash entries are
 * deleted only after an audit record was written.
 */
#include "gc/gc/registry/tick_steps.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

#include <limits>
#include <system_error>

#include "common/log.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/process_scan/scan.hpp"
#include "core/rm_tool/remove_tree.hpp"
#include "gc/gc/purge.hpp"

namespace dorv::gc::registry {

namespace fs = std::filesystem;

namespace {

// Tests the bound before subtracting, because signed overflow is undefined. `b` must not be
// negative, or the test itself would overflow; the callers pass positive ages.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (a < std::numeric_limits<std::int64_t>::min() + b)
    return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

// Seconds since the file was last changed; none when unreadable or in the future.
std::optional<std::int64_t> mtime_age(const fs::path& p, std::int64_t now_unix) {
  struct stat st {};
  // lstat gives a link's own time, so a link with a missing target still has an age.
  if (::lstat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec > now_unix) return std::nullopt;
  return now_unix - st.st_mtim.tv_sec;
}

}  // namespace

std::uint64_t expire_creation_ledger(Database& db, std::int64_t now_unix, const TickNote& note) {
  auto n = expire_created_entries(db, saturating_sub(now_unix, kLedgerMaxAgeSecs));
  if (!n) {
    note(fmt::format("gc tick: creation-ledger expiry failed: {}", n.error().message()));
    return 0;
  }
  if (*n != 0) note(fmt::format("gc tick: expired {} creation-ledger row(s)", *n));
  return *n;
}

std::optional<std::uint64_t> forget_dangling_rows(Database& db, const TickNote& note) {
  std::uint64_t forgotten = 0;
  for (std::string_view kind : {"worktree", "extern-repo", "sibling-clone"}) {
    auto rows = list_tracked_entries(db, kind);
    if (!rows) {
      note(fmt::format("gc tick: dangling-row sweep failed: {}", rows.error().message()));
      return std::nullopt;
    }
    for (const auto& row : *rows) {
      std::error_code ec;
      (void)fs::symlink_status(row.path, ec);
      // Only a definite "no such file" counts as gone. Another error, such as a denied permission,
      // keeps the row.
      if (ec != std::errc::no_such_file_or_directory) continue;
      if (auto d = delete_tracked_entry(db, row.id); !d) {
        note(fmt::format("gc tick: dangling-row sweep failed: {}", d.error().message()));
        // Rows forgotten before the failure stay forgotten, though the caller gets no count.
        return std::nullopt;
      }
      // The row's own line keeps the registry's "[gc]" voice.
      common::log::write_prefixed("[gc] ", common::log::Level::plain,
                                  fmt::format("forgot {} row for missing {}", kind, row.path));
      ++forgotten;
    }
  }
  if (forgotten != 0) note(fmt::format("gc tick: forgot {} dangling row(s)", forgotten));
  return forgotten;
}

common::Result<SessionRetireReport> retire_session_records(const fs::path& sessions,
                                                           std::int64_t now_unix,
                                                           const SessionRecordReader& read,
                                                           const TickNote& note) {
  SessionRetireReport report;
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec == std::errc::no_such_file_or_directory) return report;
  if (ec) return common::fail(fmt::format("read {}: {}", sessions.string(), ec.message()));
  // One table for the whole walk: a recorded process is alive while its id runs with the
  // recorded creation second (0 on either side matches).
  const auto table = process_scan::process_table();
  const auto alive = [&](std::uint32_t pid, std::uint64_t start) {
    auto row = table.find(pid);
    // A pid still listed in state Z or X has ended and only awaits cleanup.
    if (row == table.end() || row->second.state == 'Z' || row->second.state == 'X') return false;
    return start == 0 || row->second.start_secs == 0 || row->second.start_secs == start;
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string ext = path.extension().string();
    if (ext == ".json") {
      auto rec = read(path);
      if (!rec) continue;
      // With now_unix 1000 and created_at 400000 ms the age is (1000000 - 400000) / 1000 = 600,
      // just enough to retire. A creation time in the future or an unreadable file time gives 0,
      // which keeps the record.
      std::int64_t age = 0;
      if (rec->created_at) {
        const auto now_ms = now_unix * 1000;
        age = now_ms > static_cast<std::int64_t>(*rec->created_at)
                  ? (now_ms - static_cast<std::int64_t>(*rec->created_at)) / 1000
                  : 0;
      } else {
        age = mtime_age(path, now_unix).value_or(0);
      }
      // One sign of life or a recorded exit code is enough to leave the record where it is.
      const bool root_alive = rec->root_pid && alive(*rec->root_pid, rec->root_pid_start);
      if (alive(rec->worker_pid, rec->worker_pid_start) || rec->exit_code || root_alive ||
          age < kRetireAfterSecs)
        continue;
      // Appending makes a.json into a.json.tombstone, whose extension() is .tombstone, so a later
      // walk takes the other branch.
      fs::path tomb = path;
      tomb += ".tombstone";
      std::error_code ignored;
      fs::remove(tomb, ignored);
      std::error_code rename_ec;
      fs::rename(path, tomb, rename_ec);
      if (rename_ec)
        note(fmt::format("gc tick: sessions: retire {} failed: {}", path.string(),
                         rename_ec.message()));
      else
        ++report.tombstoned;
    } else if (ext == ".tombstone") {
      // Renaming leaves the modification time alone, so this age counts from the last write to the
      // record.
      const auto age = mtime_age(path, now_unix);
      if (!age || *age < kTombstoneMaxAgeSecs) continue;
      auto audit = gc::delete_audit::append_audit_record("gc.session-record", path,
                                                         "retired session record older than 7d");
      // Without an audit record nothing is removed; the audit error then takes the same path as a
      // failed removal.
      auto removed = audit ? rm_tool::remove_tree_beneath(sessions, path)
                           : common::Result<void>(std::unexpected(audit.error()));
      if (!removed)
        note(fmt::format("gc tick: sessions: delete tombstone {} failed: {}", path.string(),
                         removed.error().message()));
      else
        ++report.deleted;
    }
  }
  if (report.tombstoned != 0 || report.deleted != 0)
    note(fmt::format("gc tick: sessions tombstoned {}, deleted {}", report.tombstoned,
                     report.deleted));
  return report;
}

common::Result<TrashReapCounts> reap_registered_trash(Database& db,
                                                      const std::optional<fs::path>& trash_root,
                                                      std::int64_t now_unix, const TickNote& note) {
  auto rows = list_tracked_entries(db, "trash");
  if (!rows) return common::fail(rows.error().message());
  TrashReapCounts counts;
  // Removals a kill cut short are finished first; their audit lines exist already.
  if (trash_root) (void)rm_tool::resume_interrupted_removals(*trash_root);
  // With now_unix 1000000 the cutoff is 740800: a row created at 740800 is due, one at 740801
  // waits.
  const std::int64_t cutoff = saturating_sub(now_unix, kRegisteredTrashRetentionSecs);
  for (const auto& row : *rows) {
    if (row.created_unix > cutoff) continue;
    // The lambda confines an early return to one row, so a failure is counted and the loop goes
    // on.
    auto removed = [&]() -> common::Result<void> {
      if (!trash_root) return common::fail("the trash folder cannot be resolved");
      // Confinement first: a refused row leaves no audit line claiming a deletion.
      DORV_TRY(rm_tool::steps_beneath(*trash_root, row.path));
      DORV_TRY(gc::delete_audit::append_audit_record("gc.trash-reap", row.path, "trash"));
      DORV_TRY(rm_tool::remove_tree_beneath(*trash_root, row.path));
      // The row goes last: when the folder could not be removed, the row stays and the next call
      // tries again.
      if (auto d = delete_tracked_entry(db, row.id); !d)
        return common::fail(fmt::format("forget row {}: {}", row.id, d.error().message()));
      return {};
    }();
    if (removed) {
      ++counts.removed;
    } else {
      ++counts.failed;
      note(fmt::format("gc tick: trash: {} not removed: {}", row.path, removed.error().message()));
    }
  }
  return counts;
}

void run_registry_tick_steps(Database& db, std::int64_t now_unix, const TickNote& note) {
  (void)expire_creation_ledger(db, now_unix, note);
  (void)forget_dangling_rows(db, note);
  // The first two steps note their own failures; this one returns its result, and the lines below
  // report it.
  auto trash = reap_registered_trash(db, purge::kind_roots_from_home().trash, now_unix, note);
  if (!trash)
    note(fmt::format("gc tick: trash error: {}", trash.error().message()));
  else if (trash->removed != 0 || trash->failed != 0)
    note(fmt::format("gc tick: trash removed {}, failed {}", trash->removed, trash->failed));
}

}  // namespace dorv::gc::registry
