#include "daemon/worker/process_start.hpp"

#include "core/process_scan/scan.hpp"

namespace dorv::daemon::worker {

std::optional<std::uint64_t> live_process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  // This platform's process table knows creation times to the second.
  auto secs = process_scan::process_start_secs(pid);
  if (!secs) return std::nullopt;
  return ticks_from_unix_secs(*secs);
}

std::optional<std::uint64_t> unix_secs_from_ticks(std::uint64_t ticks) {
  if (ticks < kUnixEpochTicks) return std::nullopt;
  return (ticks - kUnixEpochTicks) / kTicksPerSecond;
}

std::uint64_t ticks_from_unix_secs(std::uint64_t secs) {
  return kUnixEpochTicks + secs * kTicksPerSecond;
}

std::optional<std::uint64_t> process_start_unix_secs(std::uint32_t pid) {
  auto t = live_process_start_time(pid);
  if (!t) return std::nullopt;
  return unix_secs_from_ticks(*t);
}

bool start_times_match(std::uint64_t recorded, std::optional<std::uint64_t> live) {
  if (!live) return false;
  return *live == recorded || *live == 0 || recorded == 0;
}

}  // namespace dorv::daemon::worker
