#pragma once
// The managed uv cache `<home>/.dorv/cache/uv`: its statistics, the removal of environments not
// written for three days, the whole purge on request and the size warning. Every removal is
// audited first and confined to the cache folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "gc/gc/cli/dir_size.hpp"

namespace dorv::gc::cli {

struct UvCacheStats {
  std::filesystem::path root;
  std::uint64_t env_count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::filesystem::file_time_type> oldest_env_write_time;
  bool exists = false;
};

struct UvEnvPurgeOutcome {
  std::uint64_t removed = 0;
  std::uint64_t locked_skipped = 0;
  bool dry_run = false;
};

inline constexpr std::int64_t kUvEnvStaleSecs = 259200;

std::filesystem::path uv_cache_dir(const std::optional<std::filesystem::path>& home);
// None when the root is safe to clean, else why not ("root is a symlink", ...).
std::optional<std::string> check_uv_cache_root(const std::filesystem::path& root,
                                               const std::filesystem::path& parent);
common::Result<UvCacheStats, std::string> uv_cache_stats_at(const std::filesystem::path& root);
common::Result<UvEnvPurgeOutcome, std::string> purge_stale_uv_envs(
    const std::filesystem::path& root, std::filesystem::file_time_type now, bool dry_run);
// Success only when nothing of the folder is left.
common::Result<void, std::string> purge_uv_cache_all(const std::filesystem::path& root);
std::optional<std::string> uv_cache_warning(const std::filesystem::path& folder, std::uint64_t cap,
                                            std::pair<DirMeasureStatus, std::uint64_t> measured);

}  // namespace dorv::gc::cli
