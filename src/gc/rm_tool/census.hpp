#pragma once
// The liveness census of safe removal: which scratch folders still belong to something alive (a
// running process's working directory or temp folder, a tracked live session). Whenever the census
// cannot be taken, everything counts as live: nothing is evicted on a guess.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "gc/gc/cli/project_names.hpp"

namespace dorv::rm_tool {

struct TmpCensus {
  std::optional<std::vector<std::filesystem::path>> live_paths;
  std::unordered_set<std::string> project_dir_names;
  std::optional<std::set<std::string>> live_session_ids;
};

// The ids of the live tracked sessions under the state directory, or none when they cannot all be
// read.
std::optional<std::set<std::string>> live_session_ids(const std::filesystem::path& state_dir);

TmpCensus assemble_tmp_census(std::optional<std::vector<std::filesystem::path>> live_paths,
                              std::optional<std::set<std::string>> live_session_ids);
// From this process's view of the system; writes the "liveness census unavailable" line when the
// process table could not be read well enough.
TmpCensus tmp_liveness_census();
// The census from a given process table (for tests).
TmpCensus tmp_liveness_census_from(const std::vector<gc::cli::ProcessEntry>& table,
                                   std::uint32_t own_pid,
                                   std::optional<std::set<std::string>> session_ids);

// Whether the scratch unit stays (is not evicted).
bool tmp_unit_is_live(const TmpCensus& census, const std::filesystem::path& scratch_root,
                      const std::filesystem::path& unit);

// The references the GC's sweeps check before removing a folder.
struct LivenessReferences {
  std::optional<std::set<std::string>> live_session_ids;
  std::optional<std::vector<std::filesystem::path>> process_paths;  // cwd and temp folders
};
LivenessReferences gather_liveness_references();
bool is_referenced_by_live_work(const LivenessReferences& refs,
                                const std::filesystem::path& scratch_root,
                                const std::filesystem::path& candidate);

}  // namespace dorv::rm_tool
