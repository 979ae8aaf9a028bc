#pragma once
// `--dry-run` on the launch road: the launch target, model selection, allowlist checks and the
// planned route of the launch, printed as the launch explanation; no agent starts.
#include <expected>
#include <optional>
#include "common/error.hpp"

#include "cli/args/args.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::main {

// The route of a launch: the target (provider, harness, routing), the model selection and the
// checks of both, as a plan whose command is the bare harness; a refusal is printed and gives the
// exit code.
struct PlannedLaunch {
  launch_plan::LaunchPlan plan;
  bool unified = false;
  std::optional<bool> saved_openrouter_zdr;
};
common::Result<PlannedLaunch, int> plan_launch(const args::Args& a);

// Prints the explanation on standard output and returns 0, or prints the refusal that stops the
// launch ("[dorv] error: ...") and returns 2 for an option refusal, 1 for a launch-check refusal.
int run_dry_run(const args::Args& a);

}  // namespace dorv::main
