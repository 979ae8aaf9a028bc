#pragma once
// The launch's process reaper. This process becomes the subreaper of everything the agent
// starts, so what a finished tool shell leaves behind is re-parented here instead of to init;
// a listener thread ("dorv-reap-listener") keeps the table of the agent's processes, counts
// tool-shell exits and keeps a health file; at the end the runner sweeps, reports and drops it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process_scan/scan.hpp"
#include "core/reap_log/records.hpp"
#include "runner/platform/windows/job_reaper.hpp"

namespace dorv::runner {

// An agent process this launch started, with the images it shows as.
using SpawnRecord = platform::windows::job_orphan_reaper::BackendRoot;
// The program's last path component, ASCII lower-cased, with ".exe" added unless present; for
// "claude.exe" also "node.exe".
SpawnRecord spawn_record_for(std::uint32_t pid, std::string_view program, std::uint64_t start);

using TrackedProcess = platform::windows::job_orphan_reaper::TrackedProcess;

struct ReapLog {
  std::optional<std::filesystem::path> path;         // reap.jsonl
  std::optional<std::filesystem::path> health_path;  // reap-health.json
  std::vector<std::string> buffered;
  std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_health;
  bool failed = false, health_failed = false;
  reap_log::ReapCounters totals, pending;
};

// Buffers one "reap.jsonl" line; flushes at the 64th pending line or 5 s after the last flush.
void append_entry(ReapLog& log, const reap_log::ReapLogEntry& entry);
void flush_entries(ReapLog& log);

struct ProcessLookup {
  std::uint32_t pid = 0, parent = 0;
  std::string image;
};

class ReapListenerHandle {
 public:
  ReapListenerHandle();
  // Stops and joins the listener.
  ~ReapListenerHandle();
  ReapListenerHandle(const ReapListenerHandle&) = delete;
  ReapListenerHandle& operator=(const ReapListenerHandle&) = delete;

  void start_listener(std::chrono::milliseconds tick);
  void stop();
  // One pass over the process table: new descendants are tracked, exits marked, and what exited
  // tool shells left behind is decided and carried out; returns the number of entries whose
  // state changed.
  std::uint64_t reconcile();
  // Logs, counts and carries out one shell's decisions; kills run with no lock held.
  void execute_decisions(const std::vector<reap_log::ReapDecision>& decisions,
                         const platform::windows::job_orphan_reaper::ProtectionReasons& reasons,
                         reap_log::ReapTrigger trigger);
  // The reaper clock: milliseconds since this handle was made.
  std::uint64_t monotonic_ms() const;

  std::uint32_t own_pid = 0;
  std::mutex spawned_mu;
  std::vector<SpawnRecord> spawned;
  std::mutex state_mu;
  platform::windows::job_orphan_reaper::ReaperState state;
  std::mutex spare_mu;  // taken under state_mu, never the reverse
  std::vector<std::string> spare_images;
  process_scan::DeclaredDaemonCache daemon_cache;
  std::mutex log_mu;
  ReapLog log;
  // Appends the daemon event of each decision (set by the launch, which knows the event log).
  std::function<void(const reap_log::ReapDecision&)> decision_event;

 private:
  void write_health();
  std::chrono::steady_clock::time_point last_retry_{};
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  std::jthread thread_;
};

// Becomes the subreaper and starts the listener; none when this process cannot be a subreaper
// (the launch then runs without a reaper, silently).
std::unique_ptr<ReapListenerHandle> start_reap_listener();

std::optional<ProcessLookup> lookup_process_parent_and_image(ReapLog& log, std::uint32_t pid);
std::uint64_t track_spawned_child(ReapListenerHandle& h, std::uint32_t pid,
                                  std::string_view program);
// Decides once more, in the exit phase, for the tool shells whose deferral ran out and those still
// unsettled, against a fresh table; the number re-planned.
std::uint64_t sweep_abandoned_at_exit(ReapListenerHandle& h);
// The last pass when the launch ends: stops the listener, then every process still below this one
// that `decided` (what the originator scan already judged) does not name is spared under its
// class or killed as "job_member", one exit decision each in the reap log. A kill needs the
// process's creation second to match the table's; an unreadable one (0) spares it. The number
// killed.
std::uint64_t reap_job_members_at_exit(ReapListenerHandle& h,
                                       const std::set<std::uint32_t>& decided);
// The end-of-session report as message lines without the prefix.
std::vector<std::string> take_reaper_report(ReapListenerHandle& h, bool verbose);

}  // namespace dorv::runner
