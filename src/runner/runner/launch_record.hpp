#pragma once
// The launch record of this process (one `launches/<id>.json` per launch, with what ran, from
// where, how it ended and why it failed) and exit timing: named stages of a launch and of its
// finish, reported on the verbose channel and to a file when asked, so slow exits can be traced.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::runner {

struct LaunchRecordHandle {
  std::filesystem::path state_dir;
  std::string id;
};

// The record as a launch begins: `route` is "direct" or "centralized"; `dorv_argv` this process's
// own arguments; `metered_warning` the warning the entry printed before the launch, if any.
launch_plan::LaunchRecord launch_record_for(const launch_plan::LaunchPlan& plan,
                                            std::string_view route,
                                            std::vector<std::string> dorv_argv,
                                            std::optional<std::string> metered_warning,
                                            std::uint64_t now_ms, std::uint32_t pid);

// Writes the record and makes it the launch of this process (the one failure notes go to).
common::Result<LaunchRecordHandle> begin_launch_record(
    const std::filesystem::path& state_dir, const launch_plan::LaunchPlan& plan,
    std::string_view route, std::optional<std::string> metered_warning = std::nullopt);
// Adds the exit time, the code and the pending failure text; a failure prints one warning.
void finish_launch_record(const LaunchRecordHandle& handle, std::int32_t exit_code);

// Reaps what killed launches left running: each record of the state folder that never recorded
// an exit, whose launcher no longer runs, has the processes that name it as originator ended
// (its exit scan never ran). Records of launches that asked to keep their orphans are skipped.
// Returns how many processes were reaped.
std::uint64_t reap_killed_launch_leftovers(const std::filesystem::path& state_dir, bool quiet);

// The failure text of this process's launch (the last note wins); nothing without a launch.
void note_launch_failure(std::string_view text);

// The kept form of a failure text: redacted, bearer tokens, "sk-" words and Anthropic key names
// replaced word by word, cut to 300 characters.
std::string clean_failure_text(std::string_view text);

// This process's arguments exactly as received, the program first (the loop restart runs them
// again).
std::vector<std::string> raw_own_arguments();
// The same, each with API keys masked, for the launch record.
std::vector<std::string> own_arguments();

// --- exit timing ---
bool exit_timing_enabled(bool verbose);
using StageClock = std::chrono::steady_clock;
StageClock::time_point stage_begin(bool timing, bool exit_stage, std::string_view name);
std::uint64_t stage_end(bool timing, bool exit_stage, std::string_view name,
                        StageClock::time_point begun);
// One timing line: on the verbose channel when timing is on, appended to DORV_EXIT_TIMING_FILE
// whenever that is set.
void emit_timing_line(bool timing, std::string_view line);

// Releases `value` inside one stage and returns the stage's milliseconds.
template <class T>
std::uint64_t timed_drop(bool timing, bool exit_stage, std::string_view name, T& value) {
  const auto begun = stage_begin(timing, exit_stage, name);
  value.reset();
  return stage_end(timing, exit_stage, name, begun);
}

}  // namespace dorv::runner
