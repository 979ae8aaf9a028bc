/*
 * Keeps two bounded stores, each behind its own mutex. telemetry_ingest files reported commands
 * under their parent pid, and the readers hand out copies, so callers hold nothing that points
 * into a store after the lock is released. ToolTelemetryStore::apply merges start and finish
 * events by id, and view works out the sorted entries and the counts per window on request. Times
 * come from the callers; no clock is read here.
 */
#include "daemon/telemetry_store/telemetry_store.hpp"

#include <algorithm>

namespace dorv::daemon::telemetry_store {

namespace {
// Stops at 0 instead of wrapping: for t = 4000 the "last 10s" window runs from 0 to 4000.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}
}  // namespace

void telemetry_ingest(TelemetryStore& store, TelemetryEntry entry) {
  std::lock_guard lock(store.mu_);
  auto it = store.lists_.find(entry.parent_pid);
  if (it == store.lists_.end()) {
    // A max_pids_ of 0 turns the bound off. Calling back() on the lists is valid because a new
    // list gets its first entry under the same lock that creates it.
    if (store.max_pids_ > 0 && store.lists_.size() >= store.max_pids_) {
      auto quietest = std::min_element(
          store.lists_.begin(), store.lists_.end(), [](const auto& a, const auto& b) {
            return a.second.back().received_at_ms < b.second.back().received_at_ms;
          });
      store.lists_.erase(quietest);
    }
    it = store.lists_.emplace(entry.parent_pid, std::deque<TelemetryEntry>{}).first;
  }
  it->second.push_back(std::move(entry));
  while (it->second.size() > kTelemetryEntriesPerPid) it->second.pop_front();
}

std::optional<std::vector<TelemetryEntry>> telemetry_entries_for(TelemetryStore& store,
                                                                 std::uint32_t parent_pid) {
  std::lock_guard lock(store.mu_);
  auto it = store.lists_.find(parent_pid);
  if (it == store.lists_.end()) return std::nullopt;
  return std::vector<TelemetryEntry>(it->second.begin(), it->second.end());
}

std::vector<TelemetrySummary> telemetry_summary(TelemetryStore& store) {
  std::vector<TelemetrySummary> rows;
  {
    std::lock_guard lock(store.mu_);
    rows.reserve(store.lists_.size());
    for (const auto& [pid, list] : store.lists_)
      rows.push_back({pid, list.size(), list.back().received_at_ms});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.last_at_ms > b.last_at_ms; });
  return rows;
}

void ToolTelemetryStore::apply(const tool_run::ToolEventIngest& e) {
  const bool start = e.event == "start";
  if (!start && e.event != "finish") return;
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const ToolEntry& t) { return t.id == e.id; });
  // A start that arrives after its finish renews name and start time but leaves end time and exit
  // code, so the run stays finished. The entry keeps its place in the deque, so eviction goes by
  // first arrival.
  if (it != entries_.end()) {
    it->name = e.name;
    it->start_time_ms = e.start_time_ms;
    if (!start) {
      it->end_time_ms = e.end_time_ms;
      it->exit_code = e.exit_code;
      it->stderr_tail = e.stderr_tail;
    }
  } else if (start) {
    entries_.push_back({e.id, e.name, e.start_time_ms, std::nullopt, std::nullopt, std::nullopt});
  } else {
    entries_.push_back({e.id, e.name, e.start_time_ms, e.end_time_ms, e.exit_code, e.stderr_tail});
  }
  while (entries_.size() > kToolEntriesMax) entries_.pop_front();
}

std::vector<ToolActivityBucket> tool_activity_windows(std::uint64_t t) {
  std::vector<ToolActivityBucket> out;
  out.push_back({"last 10s", minus(t, 10000), t});
  out.push_back({"10-20s", minus(t, 20000), minus(t, 10000)});
  out.push_back({"20-30s", minus(t, 30000), minus(t, 20000)});
  // With t = 1000000, "1m" covers 910000 to 970000 and "2m" covers 850000 to 910000, so the
  // minutes join on to the three ten-second windows and make 13 in total.
  for (std::uint64_t m = 1; m <= 10; ++m) {
    std::uint64_t end = minus(t, m * 60000 - 30000);
    out.push_back({std::to_string(m) + "m", minus(end, 60000), end});
  }
  return out;
}

ToolTelemetryStore::View ToolTelemetryStore::view(std::uint64_t now_ms) {
  View v;
  v.aggregate = tool_activity_windows(now_ms);
  std::lock_guard lock(mu_);
  v.entries.assign(entries_.begin(), entries_.end());
  std::stable_sort(v.entries.begin(), v.entries.end(),
                   [](const auto& a, const auto& b) { return a.start_time_ms > b.start_time_ms; });
  const std::uint64_t oldest = minus(now_ms, 600000);
  for (const auto& e : entries_) {
    if (e.start_time_ms < oldest || e.start_time_ms > now_ms) continue;
    for (auto& b : v.aggregate) {
      // The end is exclusive, so at now_ms = 1000000 a start at 990000 counts in "last 10s" and
      // not in "10-20s". Below, running means that no exit code is known; the end time is not
      // consulted.
      if (b.start_ms <= e.start_time_ms && e.start_time_ms < b.end_ms) {
        ++b.total;
        if (!e.exit_code)
          ++b.running;
        else if (*e.exit_code == 0)
          ++b.success;
        else
          ++b.failed;
        break;
      }
    }
  }
  return v;
}

}  // namespace dorv::daemon::telemetry_store
