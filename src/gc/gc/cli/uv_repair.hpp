#pragma once
// The wheel-entry scan of the managed uv cache: the links of its wheel trees that point at an
// unpacked wheel directly inside `archive-v0`, and which of those unpacked folders are incomplete.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dorv::gc::cli {

struct WheelEntryCandidate {
  std::filesystem::path link;
  std::vector<std::filesystem::path> pointer_files;  // the ".http" one before the ".rev" one
  std::filesystem::path target_dir;                  // canonical
};

struct CorruptWheelEntry {
  WheelEntryCandidate entry;
  std::string reason;
};

struct UvRepairReport {
  std::uint64_t corrupt = 0;
  std::uint64_t invalidated = 0;
  std::uint64_t skipped = 0;
  bool dry_run = false;
};

// The entry with why its unpacked folder is damaged, or none when it is whole or cannot be judged.
std::optional<CorruptWheelEntry> check_wheel_entry(const WheelEntryCandidate& candidate);
// The links with a pointer file that resolve to a folder directly inside `archive-v0`.
std::vector<WheelEntryCandidate> collect_wheel_entry_candidates(const std::filesystem::path& root);
// Never fails. A real run holds a shared lock on the cache's ".lock" while it looks and leaves
// every corrupt entry as it is (counted as skipped); a dry run counts them as invalidated.
UvRepairReport repair_uv_wheel_entries(const std::filesystem::path& root, bool dry_run);

}  // namespace dorv::gc::cli
