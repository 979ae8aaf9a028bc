#pragma once
// The orphan sweep: processes that dorv started (marked with their originator) whose originator
// is gone are killed, each only while it is still the process that was recorded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::daemon::orphan_sweep {

struct SweepResult {
  std::vector<std::uint32_t> candidate_pids, reaped_pids;
  std::uint32_t found = 0, reaped = 0;
  std::map<std::uint32_t, std::string> pid_labels;
  std::set<std::uint32_t> originators;
};
struct ReaperSettings {
  bool keep_alive = false, quiet = true, detailed = false;
};
SweepResult sweep_orphans_now(const ReaperSettings& settings);
struct GraceState {
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> first_seen;
  std::chrono::steady_clock::duration grace;
};
void run_orphan_sweep(const std::filesystem::path& state, std::string_view trigger,
                      std::optional<std::uint64_t> request_id, GraceState* grace);
std::chrono::milliseconds orphan_sweep_interval();

// The newest finished sweep: its stamp and counts.
struct LastSweep {
  std::uint64_t ts_ms = 0, found = 0, reaped = 0;
};
struct LastSweepReading {
  std::optional<LastSweep> last;
  // Files or lines that could not be read, each said once ("<path>: <why>"); what was readable
  // is still used.
  std::vector<std::string> problems;
};
// Reads "orphan-sweep.last" in `state`, or, when it is missing or unreadable, the newest
// "orphan_sweep_finished" event of the daemon's event log and its rotated copy.
LastSweepReading read_last_sweep(const std::filesystem::path& state);

}  // namespace dorv::daemon::orphan_sweep
