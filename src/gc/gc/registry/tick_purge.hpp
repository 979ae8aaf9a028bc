#pragma once
// The purges every GC tick asks of the registry worker (worktrees older than 48 hours and the
// external checkouts of any age, each through the worker's own eligibility and purge pool), and
// the free-space warnings for the volumes that hold tracked entries.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

#include "gc/gc/registry/ops.hpp"

namespace dorv::gc::registry {

struct TickPurge {
  std::string_view kind;
  std::optional<std::string_view> duration;
};
inline constexpr TickPurge kTickPurges[] = {{"worktree", "48h"}, {"extern-repo", std::nullopt}};

// The tick's line for the purge reply of `kind` (without the "[dorv] " prefix).
std::string report_tick_purge(std::string_view kind, const GcReply& reply);

// Sends each purge of `kTickPurges` through `call` and writes its line to `note`.
void run_tick_purges(const std::function<GcReply(GcOp)>& call,
                     const std::function<void(std::string_view)>& note);

// The disk check's roots: each row's repository root when it is not blank (trimmed), else its
// path; newest rows first, each root once.
std::vector<std::string> tracked_roots(std::vector<ListRow> rows);
// The low-space purge of the tick: DORV_GC_AUTO_PURGE_FREE_GB (5 GiB), DORV_GC_MIN_AGE_HOURS
// (24 hours) and DORV_GC_AUTO_PURGE_ENABLED (on), read afresh at each tick.
struct AutoPurgeSettings {
  std::uint64_t free_bytes = 5368709120ull;
  std::uint64_t min_age_secs = 86400;
  bool enabled = true;
};
AutoPurgeSettings auto_purge_settings_from_env();
// A decimal count of hours (one leading "+" allowed) in seconds, saturating; else 24 hours.
std::uint64_t min_age_secs(std::optional<std::string> value);

// Warns of every root whose volume has less than `warn_bytes` free; each root is sampled once.
// The roots with less than `auto_purge_bytes` free are the low ones it returns (none when the
// auto-purge is off).
std::vector<std::string> run_disk_check(
    const common::Result<std::vector<ListRow>>& rows, std::uint64_t warn_bytes,
    std::optional<std::uint64_t> auto_purge_bytes,
    const std::function<common::Result<std::uint64_t>(const std::filesystem::path&)>& free_space,
    const std::function<void(std::string_view)>& note);

// Whether the entry's root (its non-blank repository root, else its path) or its path is or lies
// under one of `roots`.
bool row_under_any(const TrackedEntry& entry, const std::vector<std::string>& roots);
// The kinds a low volume may purge, and only entries this program created (its creation ledger
// names the folder, with the same identity when it was recorded): a folder that merely matches a
// sibling-clone name is never taken on a guess.
bool auto_purge_candidate(const TrackedEntry& entry, const std::vector<std::string>& low_roots,
                          std::int64_t cutoff, const std::vector<CreatedEntry>& ledger);
// The cutoff of the low-space purge: now minus the minimum age, saturating.
std::int64_t auto_purge_cutoff(std::int64_t now_unix, std::uint64_t min_age_secs);
// The tick's line for the low-space purge (without the "[dorv] " prefix).
std::string report_auto_purge(std::size_t low_roots, std::uint64_t min_age_secs,
                              const GcReply& reply);

}  // namespace dorv::gc::registry
