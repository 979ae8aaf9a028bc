#pragma once
// The launch's process reaper. This process becomes the subreaper of everything the agent
// starts, so what a finished tool shell leaves behind is re-parented here instead of to init;
// a listener thread ("dorv-reap-listener") keeps the table of the agent's processes, counts
// tool-shell exits and keeps a health file; at the end the runner sweeps, reports and drops it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/reap_log/records.hpp"

namespace dorv::runner {

struct SpawnRecord {
  std::vector<std::string> images;  // names the child may appear under
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const SpawnRecord&, const SpawnRecord&) = default;
};
// The program's last path component, ASCII lower-cased, with ".exe" added unless present; for
// "claude.exe" also "node.exe".
SpawnRecord spawn_record_for(std::uint32_t pid, std::string_view program, std::uint64_t start);

struct TrackedProcess {
  std::uint32_t pid = 0;
  std::string image;
  std::uint32_t parent = 0;
  std::uint64_t start_time = 0;
  bool alive = true;
  std::optional<std::uint64_t> exited_at_ms;  // the reaper's monotonic milliseconds
};

struct ReapLog {
  std::optional<std::filesystem::path> path;         // reap.jsonl
  std::optional<std::filesystem::path> health_path;  // reap-health.json
  std::vector<std::string> buffered;
  bool failed = false;
  reap_log::ReapCounters totals, pending;
};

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
  // One pass over the process table: new descendants are tracked, exits marked, tool-shell
  // exits queued; returns the number of entries whose state changed.
  std::uint64_t reconcile();

  std::uint32_t own_pid = 0;
  std::mutex spawned_mu;
  std::vector<SpawnRecord> spawned;
  std::mutex state_mu;
  std::map<std::uint32_t, TrackedProcess> tracked;
  std::set<std::uint32_t> unresolved;
  std::vector<std::uint32_t> pending_shell_exits;
  std::mutex spare_mu;
  std::vector<std::string> spare_images;
  std::mutex log_mu;
  ReapLog log;

 private:
  std::uint64_t monotonic_ms() const;
  void write_health();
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
// Settles the queued tool-shell exits against a fresh table; the number re-planned.
std::uint64_t sweep_abandoned_at_exit(ReapListenerHandle& h);
// The end-of-session report as message lines without the prefix.
std::vector<std::string> take_reaper_report(ReapListenerHandle& h, bool verbose);

}  // namespace dorv::runner
