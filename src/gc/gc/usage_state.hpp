#pragma once
// The size verdicts of the folders dorv fills (managed worktrees, scratch, cache): the daemon's
// passes measure them in the background and leave a small JSON state file beside each; a launch
// reads only those files and warns when a fresh verdict is over the folder's threshold.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace dorv::gc::usage_state {

inline constexpr std::uint64_t kEntryBudget = 500'000;
inline constexpr std::int64_t kFreshSecs = 21'600;
inline constexpr std::int64_t kFutureSecs = 300;

enum class UsageVerdict { under, over, unknown };

struct UsageState {
  std::uint64_t checked_unix = 0;
  std::uint64_t warn_bytes = 0;
  UsageVerdict state = UsageVerdict::unknown;
  std::uint64_t bytes = 0;
};

struct TopEntry {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  bool complete = true;
};

// The folders and their files.
std::filesystem::path worktrees_root(const std::filesystem::path& home);
std::filesystem::path worktree_state_file(const std::filesystem::path& root);
std::filesystem::path worktree_top_file(const std::filesystem::path& root);
std::filesystem::path tmp_state_file(const std::filesystem::path& home);
std::filesystem::path cache_state_file(const std::filesystem::path& home);

// Compact, keys in their order; by a rename of a sibling, so a reader sees one whole file.
common::Result<void> write_usage_state(const std::filesystem::path& file, const UsageState& s);
std::optional<UsageState> read_usage_state(const std::filesystem::path& file);
// The folder against the threshold, bounded by the entry budget; a missing folder is under, 0.
UsageState measure_usage(const std::filesystem::path& folder, std::uint64_t threshold,
                         std::uint64_t now);

// The three largest subfolders (links left out), largest first, ties by path; one budget for all.
std::vector<TopEntry> measure_top_entries(const std::filesystem::path& root, std::uint64_t budget);
std::vector<TopEntry> read_worktree_top_entries(const std::filesystem::path& root,
                                                std::uint64_t reference, std::uint64_t tolerance);

// Threshold 0 deletes the state file (a missing one is fine).
common::Result<void> refresh_worktree_usage_caches(const std::filesystem::path& root,
                                                   std::uint64_t threshold, std::uint64_t now);
// `measured`: the bytes a walk of the scratch root just counted (the size cap's), so the folder
// is not walked a second time.
common::Result<void> refresh_tmp_usage_cache(const std::filesystem::path& home,
                                             std::uint64_t threshold, std::uint64_t now,
                                             std::optional<std::uint64_t> measured = {});
common::Result<void> refresh_cache_usage_cache(const std::filesystem::path& home,
                                               std::uint64_t threshold, std::uint64_t now);
// All three with the user's thresholds, now; errors dropped (the next pass measures again).
void refresh_usage_caches(const std::filesystem::path& home,
                          std::optional<std::uint64_t> tmp_measured = {});

std::string format_size_warning(std::string_view label, const std::filesystem::path& folder,
                                std::uint64_t bytes, std::uint64_t threshold);
// "; largest: a (1.5 GiB), b (≥0.2 GiB)"; empty for no entries.
std::string largest_entries_suffix(const std::vector<TopEntry>& entries);

std::optional<std::string> worktree_size_warning_at(const std::filesystem::path& home,
                                                    std::uint64_t now);
std::optional<std::string> tmp_size_warning_at(const std::filesystem::path& home,
                                               std::uint64_t now);
std::optional<std::string> cache_size_warning_at(const std::filesystem::path& home,
                                                 std::uint64_t now);
// The three in that order, for the home and clock of this process.
std::vector<std::string> size_warnings();

}  // namespace dorv::gc::usage_state
