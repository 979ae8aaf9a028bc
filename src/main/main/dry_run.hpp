#pragma once
// The planned route of a launch, the launch plan with the agent's command line, and `--dry-run`'s
// launch explanation.
#include <optional>
#include <string>

#include "agents/command/builder.hpp"
#include "agents/foreground_runtime/settings.hpp"
#include "cli/args/args.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "main/main/launch_prep.hpp"

namespace dorv::main {

// The route of a prepared launch as a plan whose command is the bare harness; a launch-check
// refusal is printed and gives exit code 1.
common::Result<launch_plan::LaunchPlan, int> plan_route(const args::Args& a,
                                                        const LaunchChoice& choice);

// The launch plan with the agent's command line for `program` (the agent executable).
common::Result<command::builder::LaunchAssembly, int> build_launch_plan_for(
    args::Args& a, const LaunchChoice& choice, const std::string& program);

// Prints the explanation on standard output and returns 0.
int explain_launch(const args::Args& a, const launch_plan::LaunchPlan& plan,
                   const LaunchChoice& choice, const foreground_runtime::HookTables& hook_tables);

}  // namespace dorv::main
