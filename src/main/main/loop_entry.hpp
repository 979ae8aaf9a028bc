#pragma once
// The `loop` subcommand's own steps before its launch: an operator message queued at once, the
// loop settings file merged under the command line and saved, the --min-iterations checks.
#include <optional>

#include "cli/args/args.hpp"

namespace dorv::main {

// An exit code when the command ends here; nothing when the launch goes on with `a` updated.
std::optional<int> loop_pre_launch(args::Args& a);

}  // namespace dorv::main
