#pragma once
// The end of the launch road: the planned route becomes the agent's command line and launch
// settings, and the agent runs in a pseudo-terminal of this process.
#include "cli/args/args.hpp"

namespace dorv::main {

// The agent's exit code; a refusal has already been printed and gives its code.
int run_launch(args::Args& a);

}  // namespace dorv::main
