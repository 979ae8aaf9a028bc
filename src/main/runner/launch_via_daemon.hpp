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
#include "runner/runner/daemon_port.hpp"

namespace dorv::runner {

// The exit code of the launch: the session's, or 0 for a background session or repeat job.
// `env_changes` are what the launch road sets or removes in the agent's environment, applied in
// order over this process's environment: the worker's agent sees what a direct run's would.
std::int32_t launch_via_daemon(const launch_options::LaunchOptions& a,
                               const launch_plan::LaunchPlan& plan, std::atomic<bool>& interrupted,
                               const std::vector<EnvChange>& env_changes = {});

}  // namespace dorv::runner
