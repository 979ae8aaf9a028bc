#pragma once
// The daemon's process sampler: a background thread that takes one sampling pass per interval and
// publishes the snapshot in a shared slot, so that snapshot requests never wait for a pass. With
// no live session and no request for 30 s it slows to one pass per 30 s without the marker scan;
// the next request wakes it within 100 ms.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/process_scan/scan.hpp"
#include "daemon/wire/proc_snapshot.hpp"

namespace dorv::daemon::proc_sampler {

struct SamplerSlot {
  std::mutex mu;
  wire::ProcTreeSnapshot snapshot;
  std::atomic<std::uint64_t> demand_ms{0};  // wall-clock time of the latest read
};

struct ProcSamplerHandle {
  std::shared_ptr<SamplerSlot> slot;
};

// A handle whose slot holds an empty snapshot of this process, sampled now, and whose demand
// time is now.
ProcSamplerHandle new_proc_sampler_handle(std::uint64_t interval_ms);

// What a marker scan says of one process.
struct MarkerEntry {
  std::string originator;
  std::string command;
  std::uint64_t start_time = 0;
  std::uint32_t originator_pid = 0;
};

struct LiveSession {
  std::string id;
  std::optional<std::string> name;
  std::uint32_t worker_pid = 0;
  std::optional<std::uint32_t> root_pid;
};

// What the sampler thread alone owns across passes.
struct ProcSamplerState {
  std::filesystem::path state_dir;
  std::shared_ptr<process_scan::ScanCache> scan_cache;
  std::uint64_t interval_ms = 2000;
  std::map<std::uint32_t, float> smoothed_cpu;
  std::map<std::uint32_t, wire::ProcRow> previous_rows;
  std::map<std::uint32_t, wire::ProcRow> exited_rows;
  std::map<std::uint32_t, MarkerEntry> originators;
  std::optional<std::chrono::steady_clock::time_point> last_marker_scan;
  std::size_t live_sessions = 0;
  // CPU use is the tick delta between refreshes; arguments are read once per process.
  struct Seen {
    std::uint64_t start_secs = 0;
    std::uint64_t cpu_ticks = 0;
    std::string command;
  };
  std::map<std::uint32_t, Seen> seen;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
};

ProcSamplerState new_sampler_state(const std::filesystem::path& state_dir,
                                   std::shared_ptr<process_scan::ScanCache> cache,
                                   std::uint64_t interval_ms);

// The handle requests read, and the sampling thread that fills its slot: stopping the thread (or
// destroying the sampler) ends it after the pass under way and joins it.
struct RunningSampler {
  ProcSamplerHandle handle;
  std::jthread thread;
};

// Reads the interval from the user settings, creates the handle and starts "dorv-proc-sampler".
// A thread that cannot start leaves the initial snapshot (and no thread).
RunningSampler spawn_proc_sampler(const std::filesystem::path& state_dir,
                                  std::shared_ptr<process_scan::ScanCache> cache);
RunningSampler spawn_proc_sampler(const std::filesystem::path& state_dir,
                                  std::shared_ptr<process_scan::ScanCache> cache,
                                  std::uint64_t interval_ms);

// The thread body.
void run_proc_sampler(ProcSamplerState state, std::atomic<bool>& stop,
                      std::shared_ptr<SamplerSlot> slot);

// Waits `ms`, ending early when `stop` is set or the demand cell no longer holds `seen`; checks
// every 100 ms at most.
void wait_for_next_pass(std::uint64_t ms, const std::atomic<bool>& stop,
                        const std::atomic<std::uint64_t>& demand, std::uint64_t seen);

// A copy of the latest snapshot with its age set, exited rows kept only when they exited within
// `include_dead_since_ms` (none when 0), and the summary over the rows kept.
wire::ProcTreeSnapshot read_proc_snapshot(const ProcSamplerHandle& handle,
                                          std::uint64_t include_dead_since_ms);

// One sampling pass: the rows of the trees of live sessions and running dorv processes.
wire::ProcTreeSnapshot sample_process_tree(ProcSamplerState& state, bool idle);

// The pure steps of a pass, over a process table.
void add_with_descendants(std::uint32_t pid,
                          const std::map<std::uint32_t, std::vector<std::uint32_t>>& children,
                          std::set<std::uint32_t>& candidates);
const LiveSession* find_session_for_pid(const std::vector<LiveSession>& sessions,
                                        const std::map<std::uint32_t, std::size_t>& index,
                                        const std::map<std::uint32_t, std::uint32_t>& parents,
                                        std::uint32_t pid);
bool is_dorv_image_name(std::string_view image);
wire::Tier tier_for(float cpu_pct, float cpu_ewma_pct, std::uint64_t rss_bytes);

// A pass over given process facts (the table with CPU percents already computed), used by
// `sample_process_tree` and by tests.
struct ProcFacts {
  process_scan::ProcInfo info;
  float cpu_pct = 0;
  std::uint64_t run_secs = 0;
  std::string command;  // arguments joined by spaces; empty when unknown
};
wire::ProcTreeSnapshot build_snapshot(ProcSamplerState& state,
                                      const std::map<std::uint32_t, ProcFacts>& table,
                                      const std::vector<LiveSession>& sessions,
                                      std::uint64_t now_ms);

}  // namespace dorv::daemon::proc_sampler
