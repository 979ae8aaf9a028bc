#pragma once
// The orphan scan at the end of a launch: every process this launch started (its originator
// marker names this very process) that still runs is a candidate; spared images and declared
// daemons are left alone with their subtrees, the rest are killed tree by tree, and a report is
// printed unless asked to be quiet.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/process_scan/scan.hpp"

namespace dorv::orphan_reaper {

struct SweepOptions {
  bool keep_orphans = false;
  bool quiet_orphans = false;
  bool explain_orphans = false;
};

struct OrphanCandidate {
  std::string name;     // image name
  std::string command;  // arguments joined by spaces, else the image name
  std::uint64_t start_time = 0;
  std::uint32_t pid = 0;
};

struct SparedProcess {
  std::string label;
  std::uint32_t pid = 0;
  std::string spare_class;  // "configured_image", "declared_daemon", "spared_ancestor"
};

struct SweepOutcome {
  std::vector<std::uint32_t> candidate_pids;
  std::vector<std::uint32_t> reaped_pids;
  std::vector<SparedProcess> spared;
  std::uint64_t found = 0;
  std::uint64_t reaped = 0;
  std::map<std::uint32_t, std::string> pid_labels;
};

// The spare list of DORV_REAPER_SPARE_IMAGES (pieces between "," and ";", trimmed).
std::vector<std::string> load_spare_images();

// Reports on standard error (the report label is the header's message text, without the prefix),
// kills through the process table.
SweepOutcome reap_orphan_candidates(const std::vector<OrphanCandidate>& candidates,
                                    const std::string& report_label, const SweepOptions& options,
                                    const std::set<std::uint32_t>& declared_daemons,
                                    const std::vector<std::string>& spare_images);

SweepOutcome scan_orphans_on_exit(std::uint32_t own_pid, const SweepOptions& options);

// What launches that were killed left running (their launchers no longer run, so their exit
// scans never ran): the processes naming one of `launchers` (launcher pid -> the second it
// started; 0 for any) as originator, created no earlier than that second, reaped and reported
// like the exit scan's. One scan for all of them.
SweepOutcome reap_leftovers_of_killed_launches(
    const std::map<std::uint32_t, std::uint64_t>& launchers, const SweepOptions& options);

// The numbers found and reaped, for the runner's finish.
struct ExitScanCounts {
  std::uint64_t found = 0, reaped = 0;
};
ExitScanCounts scan_and_report_at_exit(std::uint32_t own_pid, bool keep, bool quiet, bool explain);

// Kills `root` and its descendants (deepest first) that `keep` does not protect; a protected
// process keeps its whole subtree. Each is checked against its creation second in `table`.
void kill_tree_in_table(const std::map<std::uint32_t, process_scan::ProcInfo>& table,
                        std::uint32_t root, const std::set<std::uint32_t>& keep);

}  // namespace dorv::orphan_reaper
