#pragma once
// The daemon road of a launch, as far as it is decided from the options and the plan: whether a
// launch goes through the daemon, the worker launch spec it sends, the command a repeat job
// runs, and the transcript file it prepares.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/launch_options/launch_options.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::runner {

// `loop --repeat`, --detach, --detachable, --transcript, --experimental-daemon-centralized, or
// DORV_EXPERIMENTAL_DAEMON exactly "1" or "true" in any case.
bool should_launch_via_daemon(const launch_options::LaunchOptions& a);
bool experimental_daemon_from(std::optional<std::string_view> value);

// "~/rest" under the home, "./rest" under the current directory, else the path.
std::string short_display_path(const std::filesystem::path& p);

// A launch whose plan repeats on a schedule (`loop --repeat`).
bool is_repeat_job(const launch_plan::LaunchPlan& plan);

// The worker's launch mode: a subprocess for a repeat job, the plan's mode for a launch that
// hands the agent a prompt and ends with it, else a pseudo-terminal.
launch_plan::LaunchMode worker_launch_kind(const launch_options::LaunchOptions& a,
                                           const launch_plan::LaunchPlan& plan);

// The argument vector a repeat job runs on every round: this executable with the route, the
// options and the model selection of the launch, then `loop` and its options and task, then the
// backend arguments.
std::vector<std::string> build_repeat_run_command(const launch_options::LaunchOptions& a,
                                                  const launch_plan::LaunchPlan& plan,
                                                  const std::string& exe);

// Makes --transcript absolute against `cwd`, creates its parent folders and an empty file
// (truncating one that exists). The error text is the cause.
common::Result<std::filesystem::path> prepare_transcript(const std::filesystem::path& typed,
                                                         const std::filesystem::path& cwd);

struct SpecInputs {
  std::uint16_t rows = 24;
  std::uint16_t cols = 32767;
  std::optional<std::uint64_t> backlog_bytes;
  std::optional<std::string> transcript_path;
  std::optional<std::vector<std::string>> repeat_run_command;
  std::vector<launch_plan::EnvPair> client_env;
};
// The spec of the `create` request.
launch_plan::WorkerLaunchSpec build_worker_launch_spec(const launch_options::LaunchOptions& a,
                                                       const launch_plan::LaunchPlan& plan,
                                                       SpecInputs in);

}  // namespace dorv::runner
