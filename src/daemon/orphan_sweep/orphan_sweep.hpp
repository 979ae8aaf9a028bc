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

}  // namespace dorv::daemon::orphan_sweep
