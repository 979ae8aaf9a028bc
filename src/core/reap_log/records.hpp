#pragma once
// The records the process reaper and the launch runner share: its counters and their summary,
// the rows of its process table, the path of a session's reap log, and the selections it makes
// over those rows.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::reap_log {

struct ReapCounters {
  std::uint64_t tracked = 0, shell_exits_observed = 0, finalized = 0, abandoned = 0,
                decisions_emitted = 0, reaped_runtime = 0, reaped_at_exit = 0, spared = 0,
                reconcile_passes = 0, ticks = 0, host_scans = 0, peak_batch = 0, env_reads = 0,
                peak_known = 0, peak_backlog = 0, metadata_misses = 0, host_scans_deferred = 0;
  // Sums, except the three high-water marks, which keep the larger value.
  void merge(const ReapCounters& other);
  friend bool operator==(const ReapCounters&, const ReapCounters&) = default;
};

// The message lines (without the prefix) printed at the end of a session; nothing when the reaper
// saw nothing.
std::optional<std::vector<std::string>> summary_lines(
    const ReapCounters& c, const std::optional<std::filesystem::path>& log_path);

struct ReaperProcessRow {
  std::optional<std::uint64_t> exited_at_ms;
  std::string image;
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  bool running = true;
};
using ProcessTable = std::vector<std::pair<std::uint32_t, ReaperProcessRow>>;  // in table order
using Identity = std::pair<std::uint32_t, std::uint64_t>;                      // pid, start time

// A tool shell: the file name, ASCII lower-cased, is one of the shells agents run commands in.
bool is_shell_image(std::string_view image);
std::vector<std::uint32_t> pending_shell_exit_pids(const ProcessTable& table,
                                                   const std::set<Identity>& finalized);
std::vector<Identity> table_identities(const ProcessTable& rows, const ProcessTable& lookup);

}  // namespace dorv::reap_log
