#pragma once
// The folders the GC service watches per repository and the rule by which a sub-folder there is
// registered as a tracked entry: "worktree" (agent worktrees under `.claude/worktrees`),
// "extern-repo" (anything under `.extern-repos`) and "sibling-clone" (work clones beside the
// repository, matched by name).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "gc/gc/registry/database.hpp"

namespace dorv::gc::registry {

// One of the three watch kinds, or "unknown GC watch kind: <text>".
common::Result<std::string_view> parse_repo_kind(std::string_view kind);
// The folder-name rule of `kind` for a sub-folder `name` of its watched folder.
bool watch_entry_name_matches(std::string_view kind, std::string_view name,
                              const std::optional<std::filesystem::path>& repo_root);
struct WatchScanCounts {
  std::uint64_t added = 0, existing = 0;
  friend bool operator==(const WatchScanCounts&, const WatchScanCounts&) = default;
};
// Registers the qualifying sub-folders of `watch_dir` (links never followed) as `kind` rows; a
// missing folder is an empty one.
Result<WatchScanCounts> scan_watch_dir(Database& db, const std::filesystem::path& watch_dir,
                                       const std::optional<std::filesystem::path>& repo_root,
                                       std::string_view kind, std::optional<std::int64_t> now);
// The three watched folders of `repo_root`; the number of entries newly registered.
Result<std::uint64_t> register_repo_watches(Database& db, const std::filesystem::path& repo_root,
                                            std::optional<std::int64_t> now);
// Whether a changed `path` concerns the watch of `kind` over `watch_dir`.
bool path_in_watch(std::string_view kind, const std::filesystem::path& path,
                   const std::optional<std::filesystem::path>& repo_root,
                   const std::filesystem::path& watch_dir);

// The worktrees of the repository that holds the current folder whose Git lock names a process
// that still runs, as `git worktree list --porcelain` prints their paths. Never fails: no
// repository, or git failing, gives an empty set.
std::set<std::string> pid_locked_worktrees();

}  // namespace dorv::gc::registry
