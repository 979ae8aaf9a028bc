#pragma once
// The records of the resumable scratch sweep and their work file: paths stored as base64 of their
// UTF-16 code units, the work items, the scan cursor, and the life of
// "session-tmp-sweep.work.json" (load, check, quarantine, save).
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace dorv::gc::session_tmp_continuation {

using Nanos = unsigned __int128;
using PathSet = std::set<std::filesystem::path>;
using MtimeMap = std::map<std::filesystem::path, Nanos>;

inline constexpr std::uint8_t kSchemaVersion = 8;

// An I/O failure with the name of its kind ("NotFound", "InvalidData", ...).
struct SweepError {
  std::string kind = "Other";
  std::string text;
  static SweepError from_errno(int err, std::string_view context = {});
  static SweepError invalid_data(std::string text) { return {"InvalidData", std::move(text)}; }
  bool not_found() const { return kind == "NotFound"; }
  std::string message() const { return text; }
};

struct RetryState {
  std::uint32_t count = 0;
  std::uint64_t after_unix_secs = 0;
};

struct FailureRecord {
  std::filesystem::path path;
  std::string klass;
  std::string message;
  std::uint64_t seen_unix_secs = 0;
};

struct ScanCursor {
  std::uint8_t schema_version = kSchemaVersion;
  std::filesystem::path root;
  std::uint64_t examined = 0;
  std::uint64_t apparent_bytes = 0;
  bool recent = false;
  bool inconclusive = false;
  std::optional<FailureRecord> last_failure;
  PathSet foreign;
  MtimeMap dir_mtimes;
  static ScanCursor fresh(std::filesystem::path root);
};

struct Explore {
  std::filesystem::path path;
  std::uint64_t depth = 0;
  std::optional<std::filesystem::path> after;
  RetryState retry;
};
struct Probe {
  std::filesystem::path path;
  std::uint64_t depth = 0;
  std::uint32_t retry_count = 0;
  std::uint64_t retry_after_unix_secs = 0;
};
struct Scan {
  ScanCursor cursor;
  std::uint64_t depth = 0;
  bool eligible_for_delete = false;
  RetryState retry;
};
struct FlatFile {
  std::filesystem::path path;
  std::uint32_t retry_count = 0;
  std::uint64_t retry_after_unix_secs = 0;
};
struct Recheck {
  ScanCursor cursor;
  std::uint64_t depth = 0;
  MtimeMap touched_dirs;
  RetryState retry;
};
struct Delete {
  std::filesystem::path path;
  std::uint64_t depth = 0;
  std::uint32_t retry_count = 0;
  std::uint64_t retry_after_unix_secs = 0;
  MtimeMap touched_dirs;
};

using WorkItem = std::variant<Explore, Probe, Scan, FlatFile, Recheck, Delete>;

struct WorkState {
  std::uint8_t schema_version = kSchemaVersion;
  std::filesystem::path root;
  std::uint64_t started_unix_secs = 0;
  std::uint64_t last_progress_unix_secs = 0;
  std::uint64_t examined = 0;
  std::uint64_t removed_files = 0;
  std::uint64_t removed_dirs = 0;
  std::uint64_t reclaimed_bytes = 0;
  std::optional<FailureRecord> last_failure;
  PathSet foreign_owned;
  std::deque<WorkItem> queue;
  static WorkState fresh(const std::filesystem::path& root, std::uint64_t now_secs);
};

// Time helpers: whole seconds and nanoseconds since the epoch, 0 before it.
std::uint64_t unix_secs(std::chrono::system_clock::time_point t);
Nanos unix_nanos(std::chrono::system_clock::time_point t);
std::string nanos_text(Nanos n);

// The path encoding: base64 (standard alphabet, no padding) of the UTF-16 code units, low byte
// first. A path's bytes are read as UTF-8; bytes that are not become lone surrogates U+DC80..
// U+DCFF so that every Linux path survives the trip.
std::string serialize_b64_path(const std::filesystem::path& path);
common::Result<std::filesystem::path> deserialize_b64_path(std::string_view text);

// Compact JSON of the records, keys in their fixed order.
std::string work_state_json(const WorkState& state);
std::string scan_cursor_json(const ScanCursor& cursor);
common::Result<WorkState> parse_work_state(std::string_view text);
common::Result<ScanCursor> parse_scan_cursor(std::string_view text);

// Inside: equal to `base` (when `equal_counts`) or `base` followed by plain names only.
bool is_within_root(const std::filesystem::path& base, const std::filesystem::path& path,
                    bool equal_counts);
// The checks of a loaded state for one queued item.
bool work_item_paths_valid(const WorkItem& item, const std::filesystem::path& root);

enum class LoadKind { nothing_to_do, loaded, fresh, fresh_after_quarantine };
struct LoadedState {
  LoadKind kind = LoadKind::fresh;
  WorkState state;
};
// Reads, checks and (when damaged) sets aside the work file; see the file comment.
common::Result<LoadedState, SweepError> load_work_state(const std::filesystem::path& work_file,
                                                        const std::filesystem::path& root,
                                                        std::chrono::system_clock::time_point now);
// Replaces the file with the state (whole, flushed), or removes it when the queue is empty.
common::Result<void, SweepError> save_work_state(const std::filesystem::path& work_file,
                                                 const WorkState& state);
// The sibling of `work_file` whose last extension is replaced by `ext` ("corrupt.json").
std::filesystem::path with_last_extension(const std::filesystem::path& work_file,
                                          std::string_view ext);

}  // namespace dorv::gc::session_tmp_continuation
