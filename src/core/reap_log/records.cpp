/*
 * Adds up the reaper's counters, words the closing summary from them, and makes selections over
 * process table rows. The functions keep no state and work only on what they are given. Processes
 * are told apart by pid together with start time, because a pid alone can be reused after its
 * process ends.
 */
#include "core/reap_log/records.hpp"

#include <fmt/core.h>
#include <algorithm>
#include <map>

#include "common/ascii.hpp"

namespace dorv::reap_log {

void ReapCounters::merge(const ReapCounters& o) {
  tracked += o.tracked;
  shell_exits_observed += o.shell_exits_observed;
  finalized += o.finalized;
  abandoned += o.abandoned;
  decisions_emitted += o.decisions_emitted;
  reaped_runtime += o.reaped_runtime;
  reaped_at_exit += o.reaped_at_exit;
  spared += o.spared;
  reconcile_passes += o.reconcile_passes;
  ticks += o.ticks;
  host_scans += o.host_scans;
  // A peak is the highest value seen at one moment, so peaks of 4 and 7 merge to 7, not 11.
  peak_batch = std::max(peak_batch, o.peak_batch);
  env_reads += o.env_reads;
  peak_known = std::max(peak_known, o.peak_known);
  peak_backlog = std::max(peak_backlog, o.peak_backlog);
  metadata_misses += o.metadata_misses;
  host_scans_deferred += o.host_scans_deferred;
}

std::optional<std::vector<std::string>> summary_lines(
    const ReapCounters& c, const std::optional<std::filesystem::path>& log_path) {
  if (c.tracked == 0 && c.shell_exits_observed == 0 && c.decisions_emitted == 0 &&
      c.metadata_misses == 0)
    return std::nullopt;
  const std::uint64_t settled = c.finalized + c.abandoned;
  // The comparison guards the unsigned subtraction: 5 exits with 3 finalized and 1 abandoned leave
  // 1 pending, while 3 exits with 4 settled give 0 instead of wrapping to a huge number.
  const std::uint64_t pending =
      c.shell_exits_observed > settled ? c.shell_exits_observed - settled : 0;
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "reaper: {} tracked | {} shell exits | {} finalized, {} abandoned, {} still pending",
      c.tracked, c.shell_exits_observed, c.finalized, c.abandoned, pending));
  lines.push_back(fmt::format("reaper: {} reaped ({} runtime + {} at exit) | {} spared",
                              c.reaped_runtime + c.reaped_at_exit, c.reaped_runtime,
                              c.reaped_at_exit, c.spared));
  if (c.metadata_misses != 0)
    lines.push_back(
        fmt::format("reaper: {} process(es) exited before their metadata resolved (spared; see "
                    "reaper log)",
                    c.metadata_misses));
  if (log_path) lines.push_back(fmt::format("reaper log: {}", log_path->string()));
  return lines;
}

bool is_shell_image(std::string_view image) {
  const auto sep = image.find_last_of("\\/");
  // Both separators are accepted on every platform, so "C:\Git\bin\BASH.EXE" and "/bin/bash"
  // reduce to "bash.exe" and "bash". Without a separator the whole text is the name.
  const std::string name =
      common::ascii::lower(sep == std::string_view::npos ? image : image.substr(sep + 1));
  return name == "cmd.exe" || name == "pwsh.exe" || name == "bash.exe" || name == "git-bash.exe" ||
         name == "powershell.exe" ||
         // The shells agents run their tool commands in on POSIX systems.
         name == "bash" || name == "sh" || name == "zsh" || name == "dash";
}

// Selects shells that have stopped but whose identity is not yet in `finalized`. A new shell that
// got the pid of a finalized one has another start time and is still returned.
std::vector<std::uint32_t> pending_shell_exit_pids(const ProcessTable& table,
                                                   const std::set<Identity>& finalized) {
  std::vector<std::uint32_t> out;
  for (const auto& [pid, row] : table)
    if (!row.running && is_shell_image(row.image) && !finalized.contains({row.pid, row.start_time}))
      out.push_back(row.pid);
  return out;
}

// Pairs the pids of `rows` with the start times found in `lookup`, in the order of `rows`; a pid
// absent from `lookup` is dropped.
std::vector<Identity> table_identities(const ProcessTable& rows, const ProcessTable& lookup) {
  std::map<std::uint32_t, const ReaperProcessRow*> by_pid;
  // emplace keeps the first row when a pid occurs twice. The pointers refer into `lookup`, which
  // must stay unchanged meanwhile.
  for (const auto& [pid, row] : lookup) by_pid.emplace(pid, &row);
  std::vector<Identity> out;
  for (const auto& [pid, row] : rows)
    if (auto it = by_pid.find(row.pid); it != by_pid.end())
      out.emplace_back(row.pid, it->second->start_time);
  return out;
}

}  // namespace dorv::reap_log
