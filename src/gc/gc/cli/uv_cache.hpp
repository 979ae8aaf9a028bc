#pragma once
// The managed uv cache `<home>/.dorv/cache/uv`: its statistics, the removal of environments not
// written for three days, the whole purge on request and the size warning. Every removal is
// audited first and confined to the cache folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
common::Result<UvCacheStats> uv_cache_stats_at(const std::filesystem::path& root);
common::Result<UvEnvPurgeOutcome> purge_stale_uv_envs(const std::filesystem::path& root,
                                                      std::filesystem::file_time_type now,
                                                      bool dry_run);
// Success only when nothing of the folder is left.
common::Result<void> purge_uv_cache_all(const std::filesystem::path& root);
// The cap step: `uv cache clean` when the cache is over `cap` bytes, unless a uv process runs or
// uv links into the cache (symlink mode). Never an error: a reason to skip, or a failure text.
struct UvCapOutcome {
  enum class Kind { Skipped, Cleaned, Failed };
  Kind kind = Kind::Skipped;
  std::string text;            // the reason (skipped) or the message (failed)
  std::uint64_t bytes = 0;     // cleaned: the size measured before cleaning
};
UvCapOutcome enforce_uv_cache_cap_at(const std::filesystem::path& root,
                                     const std::filesystem::path& parent, std::uint64_t cap,
                                     bool uv_running, bool symlink_mode,
                                     const std::string& program);
UvCapOutcome enforce_uv_cache_cap(const std::optional<std::filesystem::path>& home,
                                  std::uint64_t cap);

// The daily sweep: stale environments, then the stamp, the wheel repair and the cap.
struct UvSweepOutcome {
  enum class Kind { NotDue, Ran, Failed };
  Kind kind = Kind::NotDue;
  UvEnvPurgeOutcome purged;
  std::string error;
};
inline constexpr std::uint64_t kUvSweepIntervalSecs = 86400;
// `note` takes each "[dorv] ..." line without its prefix.
UvSweepOutcome run_uv_cache_sweep(const std::filesystem::path& home,
                                  const std::filesystem::path& stamp, std::int64_t now_unix,
                                  const std::function<void(std::string_view)>& note);
// Once per GC tick: the sweep of the managed cache when a day has passed since the last.
void uv_cache_sweep_tick();

std::optional<std::string> uv_cache_warning(const std::filesystem::path& folder, std::uint64_t cap,
                                            std::pair<DirMeasureStatus, std::uint64_t> measured);

}  // namespace dorv::gc::cli
