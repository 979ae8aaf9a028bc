#pragma once
// The verdicts of GC registry rows as a whole list: what the verdict probe computes for every
// tracked checkout, and what the `list` reply shows for every tracked row from everything the
// GC service knows at that moment (live sessions, Git locks, probe results, spares at delete
// time, the worktree inventory and the user's keep pins).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guards/worktrees/verdicts.hpp"

namespace dorv::worktrees {

// The two fields of a registry row the verdicts read.
struct RegistryRowRef {
  std::string_view kind;
  std::string_view path;
};

// One verdict per row, in order: a "worktree" row by its checkout state alone, every other row
// through `extern_repo_verdict` with `max_age`.
std::vector<Verdict> verdict_rows(std::span<const RegistryRowRef> rows,
                                  std::chrono::seconds max_age);

// The verdict probe's result for one path, as the GC service keeps it.
struct SourceVerdict {
  std::string reason;
  VerdictClass cls = VerdictClass::pinned;
  std::int64_t evaluated_unix = 0;
  friend bool operator==(const SourceVerdict&, const SourceVerdict&) = default;
};

struct GcListContext {
  // Worktree paths, as git lists them, whose lock names a process that still runs.
  std::set<std::string> locked_worktrees;
  // Canonical working directories of the live sessions, sorted.
  std::vector<std::filesystem::path> live_dirs;
  std::map<std::string, SourceVerdict> source_verdicts;
  // Why a purge worker spared a path when it came to delete it.
  std::map<std::string, std::string> pin_reasons;
  // The latest worktree inventory by path, and when it arrived.
  std::map<std::string, ReclaimRow> reclaim_rows;
  std::optional<std::int64_t> reclaim_rows_unix;
  // The user's keep pins; none keeps nothing.
  std::function<bool(std::string_view)> is_kept;
};

// The verdict fields of one `list` row.
struct ListVerdict {
  bool live_locked = false;
  std::string state = "reclaimable";  // "reclaimable", "pinned" or "dangling"
  std::optional<std::string> reason;
  bool reclaimable = true;
  std::optional<std::int64_t> evaluated_unix;
  friend bool operator==(const ListVerdict&, const ListVerdict&) = default;
};

// One verdict per tracked row, in order. A kept path is pinned whatever its kind: a pin promises
// that no remover takes it.
std::vector<ListVerdict> tracked_list_rows(std::span<const RegistryRowRef> rows,
                                           const GcListContext& context);

// Whether a live session works at `path` or inside it (`path` canonicalised first; a path that
// cannot be canonicalised is not in use). `live_dirs` are canonical.
bool path_in_live_session(const std::filesystem::path& path,
                          const std::vector<std::filesystem::path>& live_dirs);
// The live working directories canonicalised, sorted and without duplicates; those that cannot
// be canonicalised are dropped.
std::vector<std::filesystem::path> canonical_live_dirs(const std::vector<std::string>& dirs);

}  // namespace dorv::worktrees
