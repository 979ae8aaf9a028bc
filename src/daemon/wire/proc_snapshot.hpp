#pragma once
// The process-tree snapshot the daemon serves to `top` and the dashboard: rows of the processes
// this system started, with a summary.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "strict_json/reader.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::wire {

enum class Tier { Hot, Warm, Cold, Frozen };

struct ProcRow {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;
  std::string originator;
  std::optional<std::uint32_t> originator_pid;
  std::optional<std::string> session_id;
  std::optional<std::string> session_name;
  float cpu_pct = 0;
  float cpu_ewma_pct = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t age_secs = 0;
  std::uint64_t start_time = 0;  // seconds since the Unix epoch
  std::string command;
  std::uint32_t depth = 0;
  Tier tier = Tier::Hot;
  bool live = true;
  std::optional<std::uint64_t> exited_at_ms;
  friend bool operator==(const ProcRow&, const ProcRow&) = default;
};

struct ProcSummary {
  std::uint64_t process_count = 0;
  std::uint64_t originator_count = 0;
  std::uint64_t total_rss_bytes = 0;
  float total_cpu_pct = 0;
  friend bool operator==(const ProcSummary&, const ProcSummary&) = default;
};

struct ProcTreeSnapshot {
  std::uint32_t schema_version = 1;
  std::uint64_t sampled_at_ms = 0;
  std::uint64_t sample_age_ms = 0;
  std::uint32_t sampler_pid = 0;
  std::uint64_t interval_ms = 2000;
  std::vector<ProcRow> rows;
  ProcSummary summary;
  friend bool operator==(const ProcTreeSnapshot&, const ProcTreeSnapshot&) = default;
};

const char* tier_name(Tier t);

// Sets the summary from the rows: their count, distinct originators, the saturating sum of
// their memory and the sum of their current CPU.
void summarize_rows(ProcTreeSnapshot& s);
// Keeps, in order, the rows without `exited_at_ms`.
void retain_live_rows(ProcTreeSnapshot& s);
// Keeps the live rows and those that exited at most `window_ms` before `now_ms`.
void retain_rows_exited_within(ProcTreeSnapshot& s, std::uint64_t now_ms, std::uint64_t window_ms);
// schema 1, sampled now, this process as sampler, 2000 ms, no rows.
ProcTreeSnapshot empty_proc_tree_snapshot();

void write_json(strict_json::Writer& w, const ProcRow& r);
void write_json(strict_json::Writer& w, const ProcSummary& s);
void write_json(strict_json::Writer& w, const ProcTreeSnapshot& s);
strict_json::Status read_json(strict_json::Reader& r, ProcRow& out);
strict_json::Status read_json(strict_json::Reader& r, ProcSummary& out);
strict_json::Status read_json(strict_json::Reader& r, ProcTreeSnapshot& out);

}  // namespace dorv::daemon::wire
