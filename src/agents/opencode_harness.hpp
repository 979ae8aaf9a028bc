#pragma once
// OpenCode's launch options.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/args.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::opencode_harness {

// Appends "run --format json", "--auto", the session and "--model dorv/<model>"; nothing unless
// the harness is opencode.
void append_opencode_args(const args::Args& a, launch_plan::HarnessKind harness,
                          launch_plan::ModelProvider provider,
                          const std::optional<launch_plan::ResolvedModelSelection>& selection,
                          std::vector<std::string>& argv);

}  // namespace dorv::opencode_harness
