#pragma once
// The target-size cache `target-sizes.json` in the state directory (written by the daemon's
// repository probe) and the report `gc list --targets` prints from it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::gc::cli {

struct TargetRow {
  std::string repo_root;
  std::string worktree;
  std::string target;
  std::optional<std::uint64_t> bytes;
  std::string status;
  friend bool operator==(const TargetRow&, const TargetRow&) = default;
};

struct TargetSnapshot {
  std::uint64_t checked_unix = 0;
  bool truncated = false;
  std::vector<TargetRow> rows;
};

inline constexpr std::size_t kTargetCacheMaxBytes = 4194304;
inline constexpr std::size_t kTargetCacheMaxWorktrees = 2000;

strict_json::Status read_json(strict_json::Reader& r, TargetRow& out);
strict_json::Status read_json(strict_json::Reader& r, TargetSnapshot& out);
void write_json(strict_json::Writer& w, const TargetRow& v);
std::string write_target_row_json(const TargetRow& row);
strict_json::Result<TargetSnapshot> read_target_snapshot(std::string_view text);
bool target_snapshot_stale(std::uint64_t checked_unix, std::int64_t now_unix);

// Writes "target-sizes.json" in `state_dir` for the worktrees (repository root, worktree) of a
// maintenance pass: sorted, repeats dropped, at most 2000 rows and 4 MiB, one entry budget of
// 200000 for all measurements of the "target" folders.
inline constexpr std::uint64_t kTargetSnapshotBudget = 200000;
TargetSnapshot build_target_snapshot(std::vector<std::pair<std::string, std::string>> pairs,
                                     std::uint64_t now_unix,
                                     std::uint64_t budget = kTargetSnapshotBudget);
common::Result<void> write_target_sizes_snapshot(
    const std::filesystem::path& state_dir, std::vector<std::pair<std::string, std::string>> pairs,
    std::uint64_t now_unix);

// The report; `state` is the resolved state directory or its error.
int print_target_sizes(bool json, const common::Result<std::filesystem::path>& state,
                       std::int64_t now_unix, const std::function<void(std::string_view)>& out,
                       const std::function<void(std::string_view)>& err);

}  // namespace dorv::gc::cli
