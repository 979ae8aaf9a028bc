#pragma once
// When a process was created, so a process named by (pid, start time) never matches a later
// process that reuses the pid. Ticks are 100-ns intervals since 1601-01-01 UTC; recorded start
// times are whole Unix seconds, 0 meaning unknown.
#include <cstdint>
#include <optional>

namespace dorv::daemon::worker {

inline constexpr std::uint64_t kTicksPerSecond = 10'000'000;
inline constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000;

// The creation time of the running process `pid` in ticks; none for pid 0, a process that is not
// running (a zombie included) or one that cannot be queried.
std::optional<std::uint64_t> live_process_start_time(std::uint32_t pid);
// Ticks before the Unix epoch have no start time in seconds; the rest round down.
std::optional<std::uint64_t> unix_secs_from_ticks(std::uint64_t ticks);
std::uint64_t ticks_from_unix_secs(std::uint64_t secs);
std::optional<std::uint64_t> process_start_unix_secs(std::uint32_t pid);
// No live value never matches; otherwise equal values, or a 0 on either side, match.
bool start_times_match(std::uint64_t recorded, std::optional<std::uint64_t> live);

}  // namespace dorv::daemon::worker
