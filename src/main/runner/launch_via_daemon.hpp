#pragma once
// The daemon road of a launch: the daemon of the state directory is made sure of, the session is
// created from a worker launch spec, and the user's terminal attaches to it or leaves it in the
// background.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/launch_options/launch_options.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::runner {

// The exit code of the launch: the session's, or 0 for a background session or repeat job.
// `agent_path` is the PATH the launch's own steps made for the agent (the process's when none);
// `session_env` the launch's rm identity (its command shims), applied last.
std::int32_t launch_via_daemon(
    const launch_options::LaunchOptions& a, const launch_plan::LaunchPlan& plan,
    std::atomic<bool>& interrupted, const std::optional<std::string>& agent_path = std::nullopt,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& session_env = {});

}  // namespace dorv::runner
