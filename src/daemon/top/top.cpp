/*
 * Turns a process tree snapshot into what the top command prints. build_top_view filters, sorts
 * and limits the rows, as one flat list or as trees grouped by originator, and then has the
 * summary worked out again. render_top_table lays that view out as text, and render_top_once
 * chooses between the table and JSON. Both build the view themselves, so they take the snapshot as
 * sampled. parse_since stands apart and turns a duration argument into milliseconds.
 */
#include "daemon/top/top.hpp"
#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "common/ascii.hpp"
#include "strict_json/writer.hpp"

namespace dorv::daemon::top {

using wire::ProcRow;
using wire::ProcTreeSnapshot;

// An absent value is a success holding nothing, while a blank one is an error. The unit may be in
// upper or lower case and defaults to milliseconds: "15m" gives 15 * 60000 = 900000. "1.5h" fails,
// because ".5h" is left over as the unit.
common::Result<std::optional<std::uint64_t>> parse_since(const std::optional<std::string>& value) {
  if (!value) return std::optional<std::uint64_t>{};
  std::string_view t = common::ascii::trim(*value);
  if (t.empty()) return common::fail("--since cannot be empty");
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + digits, n);
  if (digits == 0 || ec != std::errc()) return common::fail("invalid --since duration: " + *value);
  std::string unit = common::ascii::lower(common::ascii::trim(t.substr(digits)));
  std::uint64_t f;
  if (unit.empty() || unit == "ms")
    f = 1;
  else if (unit == "s" || unit == "sec" || unit == "secs")
    f = 1000;
  else if (unit == "m" || unit == "min" || unit == "mins")
    f = 60000;
  else if (unit == "h" || unit == "hr" || unit == "hrs")
    f = 3600000;
  else if (unit == "d" || unit == "day" || unit == "days")
    f = 86400000;
  else
    return common::fail("invalid --since duration suffix: " + *value);
  // Tested by division because the product itself could wrap. For days the largest accepted n is
  // 213503982334.
  if (n > UINT64_MAX / f) return common::fail("--since duration is too large: " + *value);
  return std::optional<std::uint64_t>(n * f);
}

// Counts bytes, and the three dots are part of n: with n = 14, 11 bytes of the text remain. n must
// be at least 3, or n - 3 wraps.
std::string truncate_with_ellipsis(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n - 3) + "...";
}

// The unit is chosen before rounding, so a size just under 1 GiB prints as "1024MiB". KiB are
// rounded down, which makes 1023 bytes "0KiB".
std::string format_size(std::uint64_t b) {
  double mib = double(b) / 1048576.0, gib = mib / 1024.0;
  if (gib >= 1) return fmt::format("{:.2f}GiB", gib);
  if (mib >= 1) return fmt::format("{:.0f}MiB", mib);
  return fmt::format("{}KiB", b / 1024);
}

namespace {
std::string format_age(std::uint64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s < 86400) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 86400) + "d";
}

double key_of(const ProcRow& r, SortKey k) {
  switch (k) {
    case SortKey::Cpu: {
      // The higher of the two readings ranks the row, so a sudden spike is not hidden by a low
      // cpu_ewma_pct. A NaN gives way to the other reading.
      float a = r.cpu_pct, b = r.cpu_ewma_pct;
      if (std::isnan(a)) return b;
      if (std::isnan(b)) return a;
      return std::max(a, b);
    }
    case SortKey::Mem:
    case SortKey::Rss:
      return double(r.rss_bytes);
    case SortKey::Age:
      return double(r.age_secs);
  }
  return 0;
}

// Largest key first; equal keys fall back to the lower pid, which keeps tied rows in a steady
// order.
bool compare_rows(const ProcRow& a, const ProcRow& b, SortKey k) {
  double x = key_of(a, k), y = key_of(b, k);
  if (x > y) return true;
  if (x < y) return false;
  return a.pid < b.pid;
}

// Kept apart from tail_cells so that the flat table can put its ORIGIN column between the two.
std::string row_cells(const ProcRow& r) {
  return fmt::format("{:>8} {:>8} ", r.pid, r.ppid ? std::to_string(*r.ppid) : "-");
}
std::string tail_cells(const ProcRow& r) {
  return fmt::format("{:>6.1f} {:>6.1f} {:>9} {:>7} {:<6}", r.cpu_pct, r.cpu_ewma_pct,
                     format_size(r.rss_bytes), format_age(r.age_secs), tier_name(r.tier));
}
}  // namespace

ProcTreeSnapshot build_top_view(ProcTreeSnapshot s, const ViewSettings& v) {
  if (v.originator) {
    std::string o(common::ascii::trim(*v.originator));
    if (!o.empty()) {
      // A name without a colon gets the prefix, so "abc" matches rows of "DORV:abc". A blank
      // filter keeps all rows.
      if (o.find(':') == std::string::npos) o = "DORV:" + o;
      std::erase_if(s.rows, [&](const ProcRow& r) { return r.originator != o; });
    }
  }
  auto less = [&](const ProcRow& a, const ProcRow& b) { return compare_rows(a, b, v.sort); };
  if (v.flat) {
    std::stable_sort(s.rows.begin(), s.rows.end(), less);
    // A limit of 0 means no limit. The cut comes before summarize_rows, so the summary describes
    // the rows that are shown.
    if (v.limit && v.limit < s.rows.size()) s.rows.resize(v.limit);
    wire::summarize_rows(s);
    return s;
  }
  std::map<std::string, std::vector<ProcRow>> cohorts;
  for (auto& r : s.rows) cohorts[r.originator].push_back(r);
  std::vector<ProcRow> out;
  for (auto& [origin, rows] : cohorts) {
    std::map<std::uint32_t, std::size_t> by_pid;
    for (std::size_t i = 0; i < rows.size(); ++i) by_pid[rows[i].pid] = i;
    std::vector<std::size_t> roots;
    std::map<std::size_t, std::vector<std::size_t>> kids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // A row is a root when it has no parent pid, names itself as parent, or has a parent outside
      // this cohort. A child of another originator's process therefore still appears, at the top
      // level of its own group.
      if (r.ppid && *r.ppid != r.pid && by_pid.count(*r.ppid))
        kids[by_pid[*r.ppid]].push_back(i);
      else
        roots.push_back(i);
    }
    auto sort_idx = [&](std::vector<std::size_t>& v2) {
      std::stable_sort(v2.begin(), v2.end(),
                       [&](std::size_t a, std::size_t b) { return less(rows[a], rows[b]); });
    };
    sort_idx(roots);
    for (auto& [k, v2] : kids) sort_idx(v2);
    std::uint64_t emitted = 0;
    // Emits a parent before its children. The count starts again for each cohort, so a limit of 5
    // with three cohorts can give 15 rows. A false return ends the whole walk of the cohort.
    std::function<bool(std::size_t)> walk = [&](std::size_t i) {
      if (v.limit && emitted >= v.limit) return false;
      out.push_back(rows[i]);
      ++emitted;
      // For a leaf this inserts an empty list. References into a std::map survive inserts, so the
      // loops of the outer calls stay valid.
      for (auto c : kids[i])
        if (!walk(c)) return false;
      return true;
    };
    for (auto r : roots)
      if (!walk(r)) break;
  }
  s.rows = std::move(out);
  wire::summarize_rows(s);
  return s;
}

std::string render_top_table(const ProcTreeSnapshot& snap, const ViewSettings& v) {
  auto s = build_top_view(snap, v);
  std::string out =
      fmt::format("dorv top - sample {} ms old - {} procs - {} cohorts - cpu {:.1f}% - rss {}\n",
                  s.sample_age_ms, s.summary.process_count, s.summary.originator_count,
                  s.summary.total_cpu_pct, format_size(s.summary.total_rss_bytes));
  if (s.rows.empty()) return out + "No dorv-rooted processes currently sampled.\n";
  if (v.flat) {
    out += "     PID     PPID ORIGIN          CPU%   EWMA       RSS     AGE TIER   COMMAND\n";
    for (const auto& r : s.rows)
      out += row_cells(r) + fmt::format("{:<14} ", truncate_with_ellipsis(r.originator, 14)) +
             tail_cells(r) + " " + truncate_with_ellipsis(r.command, 88) + "\n";
    return out;
  }
  std::string cohort;
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    const auto& r = s.rows[i];
    // Rows of one cohort arrive next to each other from build_top_view, so a changed originator
    // marks the start of a new section.
    if (i == 0 || r.originator != cohort) {
      cohort = r.originator;
      std::uint64_t n = 0, rss = 0;
      float cpu = 0;
      std::string label;
      for (const auto& x : s.rows)
        if (x.originator == cohort) {
          ++n;
          cpu += x.cpu_pct;
          // Sticks at the maximum when the sum would wrap.
          rss = rss + x.rss_bytes < rss ? UINT64_MAX : rss + x.rss_bytes;
          if (label.empty() && (x.session_id || x.session_name))
            label = x.session_name && x.session_id
                        ? *x.session_name + "/" + *x.session_id
                        : x.session_name.value_or(x.session_id.value_or(""));
        }
      out += fmt::format("\n{}{} - {} procs - cpu {:.1f}% - rss {}\n", cohort,
                         label.empty() ? "" : " (" + label + ")", n, cpu, format_size(rss));
      out += "     PID     PPID    CPU%   EWMA       RSS     AGE TIER   COMMAND\n";
    }
    // Indents two spaces per level and stops at 16 levels, so at most 32 spaces precede the
    // command.
    out += row_cells(r) + tail_cells(r) + " " +
           std::string(std::min<std::uint32_t>(r.depth, 16) * 2, ' ') +
           truncate_with_ellipsis(r.command, 88) + "\n";
  }
  return out;
}

int render_top_once(const ProcTreeSnapshot& s, const ViewSettings& v) {
  if (v.json) {
    strict_json::Writer w(strict_json::Style::pretty);
    w.value(build_top_view(s, v));
    std::printf("%s\n", w.str().c_str());
  } else {
    std::fputs(render_top_table(s, v).c_str(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace dorv::daemon::top
