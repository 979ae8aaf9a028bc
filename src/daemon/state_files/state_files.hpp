#pragma once
// The daemon's JSON state files, each replaced whole: indented text goes to a temporary sibling
// "<name>.<pid>.<n>.tmp" (owner-only), is flushed and renamed over the target, so a reader sees
// the old document or the new one, never a torn one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"
#include "common/read_file.hpp"

#include "common/io_error.hpp"
#include "daemon/wire/records.hpp"

namespace dorv::daemon::state_files {

std::filesystem::path temp_sibling_path(const std::filesystem::path& target);
// Writes `text` as the whole new content of `target` (the parent is created first).
common::Result<void, common::IoError> write_state_file(const std::filesystem::path& target,
                                                       std::string_view text);

common::Result<void, common::IoError> write_session_snapshot_file(const std::filesystem::path& path,
                                                                  const wire::SessionSnapshot& s);
common::Result<wire::SessionSnapshot, common::IoError> read_session_snapshot_file(
    const std::filesystem::path& path);

// The one lock of a read-modify-write of a snapshot file, shared by the worker's rewrites and the
// daemon's patches (an exclusive flock on the file's folder), so neither replaces the other's
// change with a copy taken before it. Without the folder the lock is simply not held.
class SnapshotFileLock {
 public:
  explicit SnapshotFileLock(const std::filesystem::path& snapshot_file);
  ~SnapshotFileLock();
  SnapshotFileLock(const SnapshotFileLock&) = delete;
  SnapshotFileLock& operator=(const SnapshotFileLock&) = delete;

 private:
  int fd_ = -1;
};
common::Result<void, common::IoError> write_worker_spec_file(const std::filesystem::path& path,
                                                             const wire::WorkerLaunchSpec& spec);
common::Result<wire::WorkerLaunchSpec, common::IoError> read_worker_spec_file(
    const std::filesystem::path& path);

struct MetricsSnapshot {
  std::uint32_t pid = 0;
  float cpu_pct = 0;
  std::uint64_t ts_ms = 0;
};
common::Result<void, common::IoError> write_metrics_file(const std::filesystem::path& path,
                                                         const MetricsSnapshot& m);

// The most read from a state record (snapshots, specs, daemon info) and from a log.
inline constexpr std::size_t kStateFileLimit = 16 * common::kMiB;
inline constexpr std::size_t kLogFileLimit = 256 * common::kMiB;

// The whole file as text: EFBIG past `limit` bytes, EISDIR or EINVAL when it is not a regular
// file; the message names the file.
common::Result<std::string, common::IoError> read_text_file(const std::filesystem::path& path,
                                                            std::size_t limit = kStateFileLimit);

// The snapshots of <state>/sessions (`json` files, and `tombstone` ones when asked), in
// directory order; unreadable entries are skipped.
std::vector<wire::SessionSnapshot> read_session_snapshots(const std::filesystem::path& state,
                                                          bool tombstones);

}  // namespace dorv::daemon::state_files
