#pragma once
// The user's keep pins, `gc-keep.json` beside the managed worktrees root: paths that no garbage
// collector reclaims. A damaged file keeps every path until it is fixed or removed.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::daemon::gc_service {

// The pinned texts in byte order; none means the file is unreadable.
using KeepPins = std::optional<std::set<std::string>>;

KeepPins load_gc_keep(const std::filesystem::path& keep_file);
// A path is kept when it is a pinned path or lies below one (whole components), as given or
// after lenient canonicalisation of both sides.
bool is_path_kept(const KeepPins& pins, const std::filesystem::path& path);
// Pins (`add`) or releases the exact text; whether the set changed. The read-modify-write holds
// `gc-keep.json.lock`, so two changes at once never lose a pin.
common::Result<bool> add_gc_keep_path(const std::filesystem::path& keep_file, std::string_view text,
                                      bool add);
// The text the file holds for a set of pins (pretty, two-space indentation, no final newline).
std::string write_keep_file(const std::set<std::string>& paths);

}  // namespace dorv::daemon::gc_service

// The worktree schedule, `worktrees-schedule.json` beside the keep file: worktrees and the Unix
// second after which each may be moved to the trash.
namespace dorv::daemon::gc_service::worktree_schedule_exec {

using Schedule = std::map<std::string, std::int64_t>;
// The file of the schedule for a managed worktrees root (inside the root when it has no parent).
std::filesystem::path worktree_schedule_path(const std::filesystem::path& root);
// Empty on a missing, unreadable or malformed file.
Schedule load_worktree_schedule(const std::filesystem::path& root);
// An empty schedule deletes the file; any other is written compactly in its place.
common::Result<void> save_worktree_schedule(const std::filesystem::path& root,
                                            const Schedule& schedule);

}  // namespace dorv::daemon::gc_service::worktree_schedule_exec
