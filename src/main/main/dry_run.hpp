#pragma once
// `--dry-run` on the launch road: the launch target, model selection, allowlist checks and the
// planned route of the launch, printed as the launch explanation; no agent starts.
#include "cli/args/args.hpp"

namespace dorv::main {

// Prints the explanation on standard output and returns 0, or prints the refusal that stops the
// launch ("[dorv] error: ...") and returns 2 for an option refusal, 1 for a launch-check refusal.
int run_dry_run(const args::Args& a);

}  // namespace dorv::main
