#pragma once
// The daemon's in-memory telemetry: the commands the agents' processes reported (one bounded list
// per parent process) and the managed tool runs with their activity by time window. Nothing here
// is written to disk; both stores live as long as the daemon.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/tool_run/tool_event.hpp"

namespace dorv::daemon::telemetry_store {

struct TelemetryEntry {
  std::uint32_t parent_pid = 0;
  std::uint64_t time_ms = 0;
  std::uint64_t received_at_ms = 0;
  std::string cmd;
  std::string cwd;
  std::map<std::string, std::string> env;
  friend bool operator==(const TelemetryEntry&, const TelemetryEntry&) = default;
};

struct TelemetrySummary {
  std::uint32_t parent_pid = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t last_at_ms = 0;
  friend bool operator==(const TelemetrySummary&, const TelemetrySummary&) = default;
};

inline constexpr std::size_t kTelemetryEntriesPerPid = 500;
// Pids are never reused as keys on their own, so a long-lived daemon on a busy machine would
// otherwise grow one list per short-lived shell forever: past this many, the quietest goes.
inline constexpr std::size_t kTelemetryMaxPids = 1024;

class TelemetryStore {
 public:
  explicit TelemetryStore(std::size_t max_pids = kTelemetryMaxPids) : max_pids_(max_pids) {}

 private:
  friend void telemetry_ingest(TelemetryStore&, TelemetryEntry);
  friend std::optional<std::vector<TelemetryEntry>> telemetry_entries_for(TelemetryStore&,
                                                                          std::uint32_t);
  friend std::vector<TelemetrySummary> telemetry_summary(TelemetryStore&);
  std::mutex mu_;
  std::unordered_map<std::uint32_t, std::deque<TelemetryEntry>> lists_;
  std::size_t max_pids_;
};

// Appends to the list of the entry's parent pid and keeps its 500 newest entries. A new pid past
// the pid bound evicts the pid whose newest entry arrived longest ago.
void telemetry_ingest(TelemetryStore& store, TelemetryEntry entry);
// The pid's entries, oldest first; nothing when the pid never reported.
std::optional<std::vector<TelemetryEntry>> telemetry_entries_for(TelemetryStore& store,
                                                                 std::uint32_t parent_pid);
// One row per pid, newest activity first (stable among equal times).
std::vector<TelemetrySummary> telemetry_summary(TelemetryStore& store);

// ---- managed tool runs (POST /tools/event, GET /tools) ----

struct ToolEntry {
  std::string id;
  std::string name;
  std::uint64_t start_time_ms = 0;
  std::optional<std::uint64_t> end_time_ms;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> stderr_tail;
  friend bool operator==(const ToolEntry&, const ToolEntry&) = default;
};

struct ToolActivityBucket {
  std::string label;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint64_t total = 0;
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
  std::uint64_t running = 0;
  friend bool operator==(const ToolActivityBucket&, const ToolActivityBucket&) = default;
};

inline constexpr std::size_t kToolEntriesMax = 1000;

class ToolTelemetryStore {
 public:
  // Applies one start or finish event; other event words change nothing.
  void apply(const tool_run::ToolEventIngest& event);
  // Every entry, newest start first (stable), and the buckets counted at `now_ms`.
  struct View {
    std::vector<ToolEntry> entries;
    std::vector<ToolActivityBucket> aggregate;
  };
  View view(std::uint64_t now_ms);

 private:
  std::mutex mu_;
  std::deque<ToolEntry> entries_;  // oldest first
};

// The twelve empty windows ending at `now_ms`, in label order.
std::vector<ToolActivityBucket> tool_activity_windows(std::uint64_t now_ms);

}  // namespace dorv::daemon::telemetry_store
