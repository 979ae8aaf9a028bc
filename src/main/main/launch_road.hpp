#pragma once
// The launch road: from the parsed command line through the launch preparation, the pre-launch
// steps and backend resolution to the agent in a pseudo-terminal (or, with --dry-run, the launch
// explanation).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/args/args.hpp"
#include "core/launch_plan/launch_stop.hpp"

namespace dorv::main {

// Variable changes for a child's environment block, as ravelproc::CommandSpec::env_changes takes
// them (a value sets, none removes). The launch road never changes dorv's own environment: other
// threads may be reading it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The repository checks before a launch: large files the agent should not read whole (a folder
// outside git is walked for at most a second), and `uv run` misuse in the agents' hook settings.
void run_pre_launch_guards(const args::Args& a);

// A step below that ended the launch: its text on standard error, then its exit code.
int stop_launch(const launch_plan::LaunchStop& stop);

// The agent's exit code (the explanation's under --dry-run); a refusal has already been printed
// and gives its code. `env` is applied to the agent's environment block.
int run_launch_road(args::Args& a, EnvChanges env = {});

}  // namespace dorv::main
