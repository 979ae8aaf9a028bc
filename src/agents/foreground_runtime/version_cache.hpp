#pragma once
// The probed version of an agent executable, kept across processes in an owner-only file of the
// state folder, keyed by the executable's resolved path, size, modification and change times and
// inode: a launch or `--dry-run` does not start the agent only to ask its version again, and an
// updated or replaced agent is asked anew.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dorv::foreground_runtime {

// What identifies one state of an executable file.
struct ExecutableStamp {
  std::string path;  // canonical
  std::uint64_t size = 0, inode = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const ExecutableStamp&, const ExecutableStamp&) = default;
};

// The file `program` starts as (PATH search for a bare name), stamped; none when there is none.
std::optional<ExecutableStamp> stamp_executable(const std::string& program);

// "<state>/agent-versions.json"; none when the state folder is unknown.
std::optional<std::filesystem::path> version_cache_file();

// The version text stored for exactly this stamp; none when absent, unreadable or malformed.
std::optional<std::string> cached_version_text(const std::filesystem::path& file,
                                               const ExecutableStamp& stamp);

// Stores `version` for `stamp`, replacing the entry of the same path and keeping the newest few
// entries. Best effort: a cache that cannot be written only costs a probe next time.
void store_version_text(const std::filesystem::path& file, const ExecutableStamp& stamp,
                        const std::string& version);

// `<program> --version` run within `limit`, stdin on the null device: the first line of standard
// output, then of standard error, that is not blank, trimmed of Unicode white space. None when it
// cannot start, outlives the limit (it is killed) or exits with another code than 0.
std::optional<std::string> probe_version_line(
    const std::string& program, std::chrono::nanoseconds limit = std::chrono::seconds(5));

// The same answer kept in `cache_file` (none: no cache) under the executable's stamp; only an
// answer is kept, so a failed probe is tried again next time.
std::optional<std::string> probe_version_line_with_cache(
    const std::string& program, const std::optional<std::filesystem::path>& cache_file);

}  // namespace dorv::foreground_runtime
