#pragma once
// Maintenance on the launch road instead of a launch: `test capture` and `--clean-worktrees`.
#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/args/args.hpp"

namespace dorv::main {

// The checks of `dorv test capture`; the command is never run on this platform.
int test_capture(std::string_view artifact_root, std::optional<std::uint64_t> timeout_secs,
                 bool has_command);

// An exit code when a maintenance step takes the invocation.
std::optional<int> run_maintenance_subcommands(const args::Args& a);

}  // namespace dorv::main
