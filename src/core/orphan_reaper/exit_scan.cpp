/*
 * Finds processes left behind by launches, decides which to spare, reports them and kills the
 * rest. The entry points at the end choose originator pids and hand them to reap_originated_by,
 * which turns marked processes into candidates; reap_orphan_candidates then classifies, reports
 * and kills through kill_tree_in_table. Pids can be reused at any moment, so creation seconds are
 * compared at each stage, against a single process table snapshot per sweep and once more just
 * before a kill.
 */
#include "core/orphan_reaper/exit_scan.hpp"

#include <signal.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "core/orphan_reaper/descends.hpp"

namespace dorv::orphan_reaper {

namespace {

// Z is a zombie and X or x a dead process: neither has anything left to kill.
bool alive_state(char s) {
  return s != 'Z' && s != 'X' && s != 'x';
}

// The limit counts bytes and includes the three dots, so it must be at least 3 or the unsigned
// subtraction wraps. With a limit of 60, a label of 61 bytes keeps at most 57 of them.
std::string cut_label(std::string_view label, std::size_t max_bytes) {
  if (label.size() <= max_bytes) return std::string(label);
  // Cut at a character boundary, keeping room for the ellipsis.
  return std::string(label.substr(0, common::utf8::boundary_before(label, max_bytes - 3))) + "...";
}

// Same cut as cut_label with a fixed limit: 137 bytes plus three dots make 140.
std::string command_shown(std::string_view command) {
  if (command.size() <= 140) return std::string(command);
  return std::string(command.substr(0, common::utf8::boundary_before(command, 137))) + "...";
}

std::string join_pids(const std::vector<std::uint32_t>& pids) {
  std::string out;
  for (auto p : pids) out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

// The report's indented continuation lines, which carry no prefix.
void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Compares whole names, ignoring ASCII case. Folders are not stripped, so an entry written as a
// path does not match a bare image name.
bool image_matches(std::string_view image, const std::vector<std::string>& spare) {
  for (const auto& s : spare)
    if (common::ascii::iequals(image, s)) return true;
  return false;
}

}  // namespace

std::vector<std::string> load_spare_images() {
  std::vector<std::string> out;
  const std::string text = common::env::get("DORV_REAPER_SPARE_IMAGES").value_or("");
  std::size_t start = 0;
  // The bound includes the end of the text because a trailing separator leaves start there; that
  // pass finds an empty piece and breaks. For "a; ,b" the pieces are "a", a blank that is dropped,
  // and "b".
  while (start <= text.size()) {
    const auto end = text.find_first_of(",;", start);
    const auto piece = common::utf8::trim_white_space(std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Works from the given snapshot, so children started after it was taken are not found here.
void kill_tree_in_table(const std::map<std::uint32_t, process_scan::ProcInfo>& table,
                        std::uint32_t root, const std::set<std::uint32_t>& keep) {
  if (keep.count(root)) return;
  // Indexes the table by parent. A row that names itself as parent is left out, since it would be
  // its own child.
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& [pid, info] : table)
    if (pid != info.ppid) children.emplace(info.ppid, pid);
  // Depth first, skipping protected subtrees; killed deepest first so no child is reparented
  // and missed between two kills.
  std::vector<std::uint32_t> order;
  // Parents enter the order before their children, so walking it backwards kills children first.
  // With root 10, children 11 and 12, and 13 under 11, the order is 10, 12, 11, 13 and the kills
  // go 13, 11, 12, 10.
  std::vector<std::uint32_t> stack{root};
  std::set<std::uint32_t> seen{root};
  while (!stack.empty()) {
    const std::uint32_t p = stack.back();
    stack.pop_back();
    order.push_back(p);
    // A protected child is not pushed, so the walk cannot reach anything below it. The seen set
    // keeps looping parent links from running forever.
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it)
      if (!keep.count(it->second) && seen.insert(it->second).second) stack.push_back(it->second);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto row = table.find(*it);
    if (row == table.end()) continue;
    // The table's creation second guards against a pid reused since the snapshot; an unreadable
    // one (0) guards nothing, so that process is left alone.
    if (row->second.start_secs == 0 ||
        process_scan::process_start_secs(*it) != row->second.start_secs)
      continue;
    ::kill(static_cast<pid_t>(*it), SIGKILL);
  }
}

// Classification must be complete before the report and the kills, since both read it. Spared
// candidates are listed in the outcome even when nothing is killed.
SweepOutcome reap_orphan_candidates(const std::vector<OrphanCandidate>& candidates,
                                    const std::string& report_label, const SweepOptions& options,
                                    const std::set<std::uint32_t>& declared_daemons,
                                    const std::vector<std::string>& spare_images) {
  SweepOutcome out;
  if (candidates.empty()) return out;
  std::map<std::uint32_t, std::string> spared_class;
  for (const auto& c : candidates) {
    // The daemon test comes first, so a declared daemon whose image is also on the spare list is
    // reported as a daemon.
    if (declared_daemons.count(c.pid))
      spared_class[c.pid] = "declared_daemon";
    else if (image_matches(c.name, spare_images))
      spared_class[c.pid] = "configured_image";
  }
  std::map<std::uint32_t, process_scan::ProcInfo> table;
  // The table serves the ancestor check and the kills. When orphans are kept and nothing is
  // spared, neither happens and the read is saved.
  if (!options.keep_orphans || !spared_class.empty()) table = process_scan::process_table();
  if (!spared_class.empty()) {
    std::map<std::uint32_t, std::uint32_t> parents;
    for (const auto& [pid, info] : table) parents[pid] = info.ppid;
    // Ancestors are tested against this copy while spared_class grows, so the result does not
    // depend on candidate order. Nothing is lost: whatever sits below a spared_ancestor also sits
    // below the directly spared process above it.
    const auto direct = spared_class;
    for (const auto& c : candidates)
      if (!spared_class.count(c.pid) && descends_from_spared(c.pid, direct, parents))
        spared_class[c.pid] = "spared_ancestor";
  }
  std::map<std::string, std::vector<std::uint32_t>> groups;
  for (const auto& c : candidates) {
    out.candidate_pids.push_back(c.pid);
    out.pid_labels[c.pid] = c.name;
    groups[c.name].push_back(c.pid);
  }
  out.found = candidates.size();
  // Keyed by the shortened label and the class, so one image spared for two reasons gets two lines
  // in the report.
  std::map<std::pair<std::string, std::string>, std::vector<std::uint32_t>> spared_groups;
  for (const auto& c : candidates) {
    auto it = spared_class.find(c.pid);
    if (it == spared_class.end()) continue;
    const std::string label = cut_label(c.name, 60);
    spared_groups[{label, it->second}].push_back(c.pid);
    out.spared.push_back({label, c.pid, it->second});
  }
  // Gives the outcome a fixed order by pid, whatever order the scan delivered.
  std::stable_sort(out.spared.begin(), out.spared.end(),
                   [](const auto& a, const auto& b) { return a.pid < b.pid; });

  if (!options.quiet_orphans) {
    const char* status = options.keep_orphans ? "(--keep-orphans set, leaving alive)"
                         : spared_class.size() == candidates.size() ? "(all spared)"
                                                                    : "(reaping)";
    common::log::plain("{} {} env-tagged descendant(s) {}", report_label, out.found, status);
    for (const auto& [label, pids] : groups) {
      auto sorted = pids;
      std::sort(sorted.begin(), sorted.end());
      line(fmt::format("         {}x  {:<30}  pids=[{}]", pids.size(), cut_label(label, 60),
                       join_pids(sorted)));
      // The group key is the full image name, not the shortened label, so the comparison below
      // finds exactly this group's members.
      if (options.explain_orphans)
        for (const auto& c : candidates)
          if (c.name == label)
            line(fmt::format("            pid={:<7} {}", c.pid, command_shown(c.command)));
    }
    for (const auto& [key, pids] : spared_groups)
      line(fmt::format("         {}x  {:<30}  spared ({})  pids=[{}]", pids.size(), key.first,
                       key.second, join_pids(pids)));
  }
  // Keeping orphans ends here, after the report: found and spared are filled in, reaped stays 0.
  if (options.keep_orphans) return out;

  // Besides the spared candidates this holds every declared daemon, even one that is not a
  // candidate, because it may sit deep inside a tree about to be killed.
  std::set<std::uint32_t> keep;
  for (const auto& [pid, cls] : spared_class) keep.insert(pid);
  keep.insert(declared_daemons.begin(), declared_daemons.end());
  std::uint64_t skipped = 0;
  for (const auto& c : candidates) {
    if (spared_class.count(c.pid)) continue;
    auto row = table.find(c.pid);
    // The pid must still belong to the scanned process. A candidate created at second 500 whose
    // row says 640 is a different process and is skipped. A zero on either side means the second
    // is unknown, and this comparison is then left out.
    if (row == table.end() || !alive_state(row->second.state) ||
        (c.start_time != 0 && row->second.start_secs != 0 &&
         c.start_time != row->second.start_secs)) {
      ++skipped;
      continue;
    }
    kill_tree_in_table(table, c.pid, keep);
    // Records that the tree was handed over, not that the process is confirmed dead. Since the
    // table is a snapshot, a candidate already killed inside an earlier candidate's tree is still
    // counted here.
    out.reaped_pids.push_back(c.pid);
  }
  out.reaped = out.reaped_pids.size();
  if (!options.quiet_orphans) {
    common::log::plain("reaped {} of {} env-tagged descendant(s)", out.reaped, out.found);
    if (!out.spared.empty()) {
      bool daemon_group = false;
      std::string summary;
      for (const auto& [key, pids] : spared_groups) {
        // One group of declared daemons is enough to choose the daemon wording for the whole
        // summary line.
        if (key.second == "declared_daemon") daemon_group = true;
        summary += (summary.empty() ? "" : ", ") + fmt::format("{}x {}", pids.size(), key.first);
      }
      common::log::plain("spared {} descendant(s) protected by {}: {}", out.spared.size(),
                         daemon_group ? "a daemon spare signal" : "an OS daemon signal", summary);
    }
    if (skipped)
      common::log::plain(
          "skipped {} descendant(s) whose PID was recycled or exited between scan and reap",
          skipped);
  }
  return out;
}

namespace {

// The marked processes whose originator is one of `originators` (each with the second from
// which its leftovers can date; 0 for any) and is alive or gone as `originator_alive` says,
// reaped as the exit scan does.
SweepOutcome reap_originated_by(const std::map<std::uint32_t, std::uint64_t>& originators,
                                bool originator_alive, const std::string& label,
                                const SweepOptions& options) {
  const auto scan = process_scan::scan_originated_processes("DORV");
  // Read after the scan, so a process that ended in between has no row; its candidate keeps an
  // empty name and a start time of 0, and the age test below passes it on.
  const auto table = process_scan::process_table();
  std::vector<OrphanCandidate> candidates;
  for (const auto& o : scan.originated) {
    const auto origin = originators.find(o.originator_pid);
    // Both the pid and the originator's state must match; the state tells a running launch's
    // processes from a dead one's.
    if (origin == originators.end() || o.originator_alive != originator_alive) continue;
    OrphanCandidate c;
    c.pid = o.pid;
    if (auto it = table.find(o.pid); it != table.end()) {
      c.name = it->second.comm;
      c.start_time = it->second.start_secs;
    }
    // A process older than the launch cannot be its leftover: the originator id was reused.
    if (origin->second != 0 && c.start_time != 0 && c.start_time < origin->second) continue;
    c.command = process_scan::command_line(o.pid);
    // An empty command line falls back to the image name so that the explained report has
    // something to show.
    if (c.command.empty()) c.command = c.name;
    candidates.push_back(std::move(c));
  }
  return reap_orphan_candidates(candidates, label, options, scan.daemons, load_spare_images());
}

}  // namespace

SweepOutcome scan_orphans_on_exit(std::uint32_t own_pid, const SweepOptions& options) {
  // The originator is expected to be alive because the launch scans while it is still running, and
  // 0 sets no age limit.
  return reap_originated_by({{own_pid, 0}}, true,
                            fmt::format("orphan scan on exit (originator=DORV:{}):", own_pid),
                            options);
}

ExitScanCounts scan_and_report_at_exit(std::uint32_t own_pid, bool keep, bool quiet, bool explain) {
  // The braces fill SweepOptions by position, so its fields must stay in the order keep, quiet,
  // explain.
  const auto out = scan_orphans_on_exit(own_pid, {keep, quiet, explain});
  return {out.found, out.reaped};
}

SweepOutcome reap_leftovers_of_killed_launches(
    const std::map<std::uint32_t, std::uint64_t>& launchers, const SweepOptions& options) {
  // Without launchers there is no scan and no report, not even a line saying that none were found.
  if (launchers.empty()) return {};
  std::string names;
  for (const auto& [pid, since] : launchers)
    names += fmt::format("{}DORV:{}", names.empty() ? "" : ",", pid);
  // Passing false demands a dead originator, so a launcher pid now used by a living process does
  // not match. Launchers 10 and 12 are shown as "DORV:10,DORV:12".
  return reap_originated_by(launchers, false,
                            fmt::format("orphan scan of killed launches (originator={}):", names),
                            options);
}

}  // namespace dorv::orphan_reaper
