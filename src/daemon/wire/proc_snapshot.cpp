#include "daemon/wire/proc_snapshot.hpp"

#include <unistd.h>

#include <chrono>
#include <set>
#include "common/clock.hpp"

namespace dorv::daemon::wire {

using strict_json::Field;
using strict_json::Presence;
using strict_json::Reader;
using strict_json::Record;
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

void write_json(Writer& w, const ProcRow& r) {
  w.begin_object();
  w.field("pid", r.pid);
  w.field("ppid", r.ppid);
  w.field("originator", r.originator);
  w.field("originator_pid", r.originator_pid);
  w.field_if("session_id", r.session_id);
  w.field_if("session_name", r.session_name);
  w.field("cpu_pct", r.cpu_pct);
  w.field("cpu_ewma_pct", r.cpu_ewma_pct);
  w.field("rss_bytes", r.rss_bytes);
  w.field("age_secs", r.age_secs);
  w.field("start_time", r.start_time);
  w.field("command", r.command);
  w.field("depth", r.depth);
  w.field("tier", kTiers[static_cast<int>(r.tier)]);
  w.field("live", r.live);
  w.field_if("exited_at_ms", r.exited_at_ms);
  w.end_object();
}

void write_json(Writer& w, const ProcSummary& s) {
  w.begin_object();
  w.field("process_count", s.process_count);
  w.field("originator_count", s.originator_count);
  w.field("total_rss_bytes", s.total_rss_bytes);
  w.field("total_cpu_pct", s.total_cpu_pct);
  w.end_object();
}

void write_json(Writer& w, const ProcTreeSnapshot& s) {
  w.begin_object();
  w.field("schema_version", s.schema_version);
  w.field("sampled_at_ms", s.sampled_at_ms);
  w.field("sample_age_ms", s.sample_age_ms);
  w.field("sampler_pid", s.sampler_pid);
  w.field("interval_ms", s.interval_ms);
  w.field("rows", s.rows);
  w.field("summary", s.summary);
  w.end_object();
}

Status read_json(Reader& r, ProcRow& out) {
  static constexpr Field fields[] = {{"pid"},
                                     {"ppid", Presence::defaulted},
                                     {"originator"},
                                     {"originator_pid", Presence::defaulted},
                                     {"session_id", Presence::defaulted},
                                     {"session_name", Presence::defaulted},
                                     {"cpu_pct"},
                                     {"cpu_ewma_pct"},
                                     {"rss_bytes"},
                                     {"age_secs"},
                                     {"start_time", Presence::defaulted},
                                     {"command"},
                                     {"depth"},
                                     {"tier"},
                                     {"live", Presence::defaulted},
                                     {"exited_at_ms", Presence::defaulted}};
  static constexpr Record rec{"struct ProcRow", fields};
  out.live = true;
  out.start_time = 0;
  return r.read_record(rec, [&](Reader& f, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return f.read(out.pid);
      case 1:
        return f.read(out.ppid);
      case 2:
        return f.read(out.originator);
      case 3:
        return f.read(out.originator_pid);
      case 4:
        return f.read(out.session_id);
      case 5:
        return f.read(out.session_name);
      case 6:
        return f.read(out.cpu_pct);
      case 7:
        return f.read(out.cpu_ewma_pct);
      case 8:
        return f.read(out.rss_bytes);
      case 9:
        return f.read(out.age_secs);
      case 10:
        return f.read(out.start_time);
      case 11:
        return f.read(out.command);
      case 12:
        return f.read(out.depth);
      case 13: {
        auto t = f.read_variant(kTiers);
        if (!t) return std::unexpected(std::move(t.error()));
        out.tier = static_cast<Tier>(*t);
        return {};
      }
      case 14:
        return f.read(out.live);
      default:
        return f.read(out.exited_at_ms);
    }
  });
}

Status read_json(Reader& r, ProcSummary& out) {
  static constexpr Field fields[] = {
      {"process_count"}, {"originator_count"}, {"total_rss_bytes"}, {"total_cpu_pct"}};
  static constexpr Record rec{"struct ProcSummary", fields};
  return r.read_record(rec, [&](Reader& f, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return f.read(out.process_count);
      case 1:
        return f.read(out.originator_count);
      case 2:
        return f.read(out.total_rss_bytes);
      default:
        return f.read(out.total_cpu_pct);
    }
  });
}

Status read_json(Reader& r, ProcTreeSnapshot& out) {
  static constexpr Field fields[] = {{"schema_version"}, {"sampled_at_ms"}, {"sample_age_ms"},
                                     {"sampler_pid"},    {"interval_ms"},   {"rows"},
                                     {"summary"}};
  static constexpr Record rec{"struct ProcTreeSnapshot", fields};
  return r.read_record(rec, [&](Reader& f, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return f.read(out.schema_version);
      case 1:
        return f.read(out.sampled_at_ms);
      case 2:
        return f.read(out.sample_age_ms);
      case 3:
        return f.read(out.sampler_pid);
      case 4:
        return f.read(out.interval_ms);
      case 5:
        return f.read(out.rows);
      default:
        return f.read(out.summary);
    }
  });
}

}  // namespace dorv::daemon::wire
