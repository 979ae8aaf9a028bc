#include "daemon/wire/proc_snapshot.hpp"

#include <unistd.h>

#include <chrono>
#include <set>
#include "common/clock.hpp"
#include "strict_json/fields.hpp"

namespace dorv::daemon::wire {

using strict_json::Reader;
using strict_json::Status;
using strict_json::Writer;

namespace {
constexpr std::string_view kTiers[] = {"hot", "warm", "cold", "frozen"};

}  // namespace

const char* tier_name(Tier t) {
  return kTiers[static_cast<int>(t)].data();
}

void summarize_rows(ProcTreeSnapshot& s) {
  ProcSummary sum;
  std::set<std::string> origins;
  for (const auto& r : s.rows) {
    ++sum.process_count;
    origins.insert(r.originator);
    sum.total_rss_bytes = sum.total_rss_bytes + r.rss_bytes < sum.total_rss_bytes
                              ? UINT64_MAX
                              : sum.total_rss_bytes + r.rss_bytes;
    sum.total_cpu_pct += r.cpu_pct;
  }
  sum.originator_count = origins.size();
  s.summary = sum;
}

void retain_live_rows(ProcTreeSnapshot& s) {
  std::erase_if(s.rows, [](const ProcRow& r) { return r.exited_at_ms.has_value(); });
}

void retain_rows_exited_within(ProcTreeSnapshot& s, std::uint64_t now_ms, std::uint64_t window_ms) {
  std::erase_if(s.rows, [&](const ProcRow& r) {
    if (!r.exited_at_ms) return false;
    std::uint64_t age = *r.exited_at_ms > now_ms ? 0 : now_ms - *r.exited_at_ms;
    return age > window_ms;
  });
}

ProcTreeSnapshot empty_proc_tree_snapshot() {
  ProcTreeSnapshot s;
  s.sampled_at_ms = common::unix_ms_now();
  s.sampler_pid = static_cast<std::uint32_t>(::getpid());
  return s;
}

namespace {
using strict_json::defaulted;
using strict_json::defaulted_omitted;

Status read_tier(Reader& r, Tier& out) {
  auto t = r.read_variant(kTiers);
  if (!t) return std::unexpected(std::move(t.error()));
  out = static_cast<Tier>(*t);
  return {};
}
void write_tier(Writer& w, std::string_view key, Tier t) {
  w.field(key, kTiers[static_cast<int>(t)]);
}

constexpr auto row_fields = [](auto& v, auto& o) {
  v("pid", o.pid);
  v("ppid", o.ppid, defaulted);
  v("originator", o.originator);
  v("originator_pid", o.originator_pid, defaulted);
  v("session_id", o.session_id, defaulted_omitted);
  v("session_name", o.session_name, defaulted_omitted);
  v("cpu_pct", o.cpu_pct);
  v("cpu_ewma_pct", o.cpu_ewma_pct);
  v("rss_bytes", o.rss_bytes);
  v("age_secs", o.age_secs);
  v("start_time", o.start_time, defaulted);
  v("command", o.command);
  v("depth", o.depth);
  v.custom("tier", o.tier, strict_json::required, read_tier, write_tier);
  v("live", o.live, defaulted);
  v("exited_at_ms", o.exited_at_ms, defaulted_omitted);
};
constexpr auto summary_fields = [](auto& v, auto& o) {
  v("process_count", o.process_count);
  v("originator_count", o.originator_count);
  v("total_rss_bytes", o.total_rss_bytes);
  v("total_cpu_pct", o.total_cpu_pct);
};
constexpr auto snapshot_fields = [](auto& v, auto& o) {
  v("schema_version", o.schema_version);
  v("sampled_at_ms", o.sampled_at_ms);
  v("sample_age_ms", o.sample_age_ms);
  v("sampler_pid", o.sampler_pid);
  v("interval_ms", o.interval_ms);
  v("rows", o.rows);
  v("summary", o.summary);
};
constexpr strict_json::Fields kRow{"struct ProcRow", row_fields};
constexpr strict_json::Fields kSummary{"struct ProcSummary", summary_fields};
constexpr strict_json::Fields kSnapshot{"struct ProcTreeSnapshot", snapshot_fields};
}  // namespace

void write_json(Writer& w, const ProcRow& r) {
  kRow.write(w, r);
}

void write_json(Writer& w, const ProcSummary& s) {
  kSummary.write(w, s);
}

void write_json(Writer& w, const ProcTreeSnapshot& s) {
  kSnapshot.write(w, s);
}

Status read_json(Reader& r, ProcRow& out) {
  // Read in place too: the members a row may leave out start from their defaults.
  out.live = true;
  out.start_time = 0;
  return kRow.read(r, out);
}

Status read_json(Reader& r, ProcSummary& out) {
  return kSummary.read(r, out);
}

Status read_json(Reader& r, ProcTreeSnapshot& out) {
  return kSnapshot.read(r, out);
}

}  // namespace dorv::daemon::wire
