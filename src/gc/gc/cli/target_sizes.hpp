#pragma once
// The target-size cache `target-sizes.json` in the state directory (written by the daemon's
// repository probe) and the report `gc list --targets` prints from it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The report; `state` is the resolved state directory or its error.
int print_target_sizes(bool json, const common::Result<std::filesystem::path, std::string>& state,
                       std::int64_t now_unix, const std::function<void(std::string_view)>& out,
                       const std::function<void(std::string_view)>& err);

}  // namespace dorv::gc::cli
