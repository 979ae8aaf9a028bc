#pragma once
// One bounded step of the resumable scratch sweep of ~/.dorv/tmp: the in-use rule, the resumable
// subtree scan, the work items' state machine and the stale-tree removal. Nothing is removed
// unless it and everything below it is more than three days old, lies inside the root on a path
// without links, was checked again right before, and its audit line was written first; every
// removal is done relative to the directory descriptor of its parent, opened without following
// links from the root down.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "gc/session_tmp_continuation/work_state.hpp"

namespace dorv::gc::session_tmp_continuation {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::uint64_t kRecentSecs = 259200;
inline constexpr std::uint64_t kLargeDirBytes = 5368709120ull;
inline constexpr std::uint64_t kExploreDepth = 3;
inline constexpr std::uint32_t kAbandonAfter = 8;
inline constexpr std::uint64_t kStepBudget = 200000;
inline constexpr std::string_view kAuditSite = "gc.session-tmp";
inline constexpr std::string_view kAuditDetail = "session-tmp stale>72h";

struct SweepProgress {
  std::uint64_t advanced_steps = 0;
  std::uint64_t examined = 0;
  std::uint64_t removed_files = 0;
  std::uint64_t removed_dirs = 0;
  std::uint64_t removed = 0;
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t failures = 0;
  std::uint64_t abandoned = 0;
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> in_use_large_dirs;
  std::uint64_t pending_candidates = 0;
  std::uint64_t pending_explore = 0;
  std::uint64_t pending_probe = 0;
  std::uint64_t pending_scan = 0;
  std::uint64_t pending_recheck = 0;
  std::uint64_t pending_file_delete = 0;
  std::uint64_t pending_dir_delete = 0;
  std::optional<std::string> current_phase;
  std::optional<std::filesystem::path> current_path;
  std::optional<std::uint64_t> cursor_examined;
  std::uint64_t pending_age_secs = 0;
  std::uint64_t no_progress_secs = 0;
  std::uint32_t retry_count = 0;
  bool persistent_failure = false;
  std::vector<std::filesystem::path> foreign_owned;
  std::optional<std::filesystem::path> last_error_path;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_message;
  bool dry_run = false;
};

// In use: a directory named in `touched` whose time differs from the recorded one; anything else
// modified within the last three days (inclusive) or in the future.
bool is_recent_or_changed(const std::filesystem::path& path, const struct stat& st,
                          const MtimeMap* touched, TimePoint now);
Nanos mtime_nanos(const struct stat& st);

enum class PathCheck { safe, unsafe };
// Every component between `root` and `path` must be a real directory (no link); the last one,
// when `check_final`, must not be a link. A path outside the root is unsafe before anything is
// read.
common::Result<PathCheck, SweepError> check_sweep_path(const std::filesystem::path& root,
                                                       const std::filesystem::path& path,
                                                       bool check_final);

enum class ScanOutcome { in_progress, clean, in_use, failed };
ScanOutcome scan_with_cursor(ScanCursor& cursor, TimePoint now, std::uint64_t limit,
                             const MtimeMap* touched);

// The retry that follows a failure at `count`: count + 1 and now + min(count + 1, 60) minutes.
RetryState next_retry(std::uint32_t count, TimePoint now);

// Handles one item taken from the front of the queue; returns the units used (0: put back).
std::uint64_t process_work_item(WorkItem item, WorkState& state, SweepProgress& report,
                                TimePoint now, bool dry_run, std::uint64_t limit);

enum class DeleteOutcome { in_progress, done, kept };
struct DeleteResult {
  DeleteOutcome outcome = DeleteOutcome::done;
  std::uint64_t units = 1;
};
common::Result<DeleteResult, SweepError> delete_stale_tree(const std::filesystem::path& path,
                                                           std::uint64_t limit, MtimeMap& touched,
                                                           TimePoint now, SweepProgress& report,
                                                           WorkState& state);

// One step: load (or quarantine) the work file, work through the queue until `budget` units are
// spent, report, and save. A missing root removes the work file and reports zeros.
common::Result<SweepProgress, SweepError> run_sweep_step(const std::filesystem::path& root,
                                                         const std::filesystem::path& work_file,
                                                         TimePoint now, bool dry_run,
                                                         std::uint64_t budget,
                                                         std::uint64_t per_item_cap);

}  // namespace dorv::gc::session_tmp_continuation
