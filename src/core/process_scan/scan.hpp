#pragma once
// The machine's processes as /proc shows them: the process table, creation times, and the scan
// of the processes this system started (marked by RAVELPROC_ORIGINATOR in their environment).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dorv::process_scan {

struct ProcInfo {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t start_secs = 0;  // creation time, whole seconds since the Unix epoch
  char state = '?';
  std::uint64_t rss_bytes = 0;
  std::string comm;
  std::uint64_t cpu_ticks = 0;  // user plus system time, in clock ticks
};

// Every process of the machine; zombies and dead ones are kept with their state.
std::map<std::uint32_t, ProcInfo> process_table();
// The creation second of a running (not zombie, not dead) process.
std::optional<std::uint64_t> process_start_secs(std::uint32_t pid);
// The creation second of a process that has not been reaped, a zombie included: for one's own
// child before it is waited for, whose id cannot have been reused.
std::optional<std::uint64_t> unreaped_start_secs(std::uint32_t pid);
// True when `pid` runs and its creation second equals `recorded` (0 on either side matches).
bool identity_runs(std::uint32_t pid, std::uint64_t recorded);
// The process's argument vector joined by spaces (empty when unreadable).
std::string command_line(std::uint32_t pid);
// The value of one variable in the process's environment.
std::optional<std::string> environ_value(std::uint32_t pid, std::string_view name);

// Whether the process declares itself a long-lived service (`RAVELPROC_IS_DAEMON` true); none
// when its environment cannot be read (the process is gone or not ours).
std::optional<bool> declared_daemon(std::uint32_t pid);

// Declared-daemon answers by (pid, creation second), so no environment is read twice for one
// process; `env_reads` counts the reads made.
struct DeclaredDaemonCache {
  std::map<std::pair<std::uint32_t, std::uint64_t>, bool> known;
  std::uint64_t env_reads = 0;
};
// The declared daemons among `pairs` (pid, creation second). Entries for pairs no longer listed
// are dropped; a pair with creation second 0 is read but never cached.
std::set<std::uint32_t> detect_declared_daemons(
    DeclaredDaemonCache& cache, const std::vector<std::pair<std::uint32_t, std::uint64_t>>& pairs);

struct OriginatedProcess {
  std::uint32_t pid = 0;
  std::uint32_t originator_pid = 0;
  std::string marker;  // the whole RAVELPROC_ORIGINATOR value
  bool originator_alive = false;
};

struct Scan {
  std::unordered_map<std::uint32_t, std::uint64_t> running;  // pid -> start seconds
  std::vector<OriginatedProcess> originated;
  std::set<std::uint32_t> orphaned;
  std::unordered_map<std::uint32_t, std::string> board_ids;
  std::set<std::uint32_t> daemons;
};

// One scan for processes whose marker is "<prefix>:<pid>".
Scan scan_originated_processes(std::string_view prefix);

// The latest scan, shared by the daemon's process sampler and orphan sweep so that the costly
// environment reads run at most once per period for both.
struct ScanCache {
  std::mutex mu;
  std::shared_ptr<const Scan> latest;
  std::string prefix;
  std::chrono::steady_clock::time_point taken{};
};

// The cached scan when it was taken for `prefix` at most `max_age` ago, else a fresh one (which
// replaces the cached scan). The scan runs outside the cache's lock.
std::shared_ptr<const Scan> scan_with_max_age(ScanCache& cache, std::string_view prefix,
                                              std::chrono::steady_clock::duration max_age);

// The descendants of `root`, depth first, each once, not the root itself.
std::vector<std::uint32_t> collect_descendant_pids(const std::map<std::uint32_t, ProcInfo>& table,
                                                   std::uint32_t root);

}  // namespace dorv::process_scan
