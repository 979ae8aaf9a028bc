#pragma once
// The build-target sweep: Cargo `target` folders (beside a "Cargo.toml") under the roots the user
// names in DORV_GC_TARGET_ROOTS that nothing touched for DORV_GC_TARGET_STALE_DAYS days (3) are
// removed, each audited first and removed beneath its project folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::daemon::gc_service {

struct TargetSweepReport {
  std::uint64_t removed = 0;
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const TargetSweepReport&, const TargetSweepReport&) = default;
};

// A ":"-separated list (double quotes group a ":" and are dropped); empty entries and repeats
// (component by component) dropped.
std::vector<std::filesystem::path> split_target_roots(std::string_view value);
std::vector<std::filesystem::path> target_sweep_roots();
// A decimal count of days (one leading "+" allowed, 0 refused) in seconds, else 3 days.
std::uint64_t target_sweep_stale_secs(std::optional<std::string> value);
std::uint64_t target_sweep_stale_secs();

// The build-target folders at most seven levels below `root`, depth first in listing order; never
// inside ".git", ".claude", "node_modules" or a build-target folder found.
std::vector<std::filesystem::path> find_build_target_dirs(const std::filesystem::path& root);
// The newest modification of the folder and of the entries of its first two levels.
std::optional<std::int64_t> newest_mtime_two_levels(const std::filesystem::path& dir);
// None when the folder may go, else why not.
std::optional<std::string> check_build_target_dir(const std::filesystem::path& path);
// Bytes below `dir`, links counted as themselves; each entry takes one from `budget`.
std::uint64_t dir_size_with_budget(const std::filesystem::path& dir, std::uint64_t& budget);

TargetSweepReport sweep_stale_targets(const std::vector<std::filesystem::path>& roots,
                                      std::int64_t now_unix, std::uint64_t stale_secs);
// "target sweep: removed 2 target dirs (~3 MiB), 1 skipped" (without the "[dorv] " prefix).
std::string target_sweep_summary(const TargetSweepReport& r);

}  // namespace dorv::daemon::gc_service
