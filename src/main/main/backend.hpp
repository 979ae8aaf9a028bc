#pragma once
// Backend resolution: the harness's CLI found (or how to install it), the Claude Code version the
// route needs, the launch-setup scope, the per-harness settings, and the launch plan with the
// agent's command line.
#include "agents/command/builder.hpp"
#include "cli/args/args.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "main/main/launch_prep.hpp"

namespace dorv::main {

// A refusal has been printed and gives the exit code (1: the CLI is missing; 2: too old a client,
// a bad optional-context setting or --failover list; 130: the scope prompt was interrupted).
common::Result<command::builder::LaunchAssembly, int> resolve_backend(args::Args& a,
                                                                      const LaunchChoice& choice,
                                                                      const PrepareIo& io);

}  // namespace dorv::main
