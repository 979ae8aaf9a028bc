#pragma once
// One non-interactive agent run whose JSON event stream is rendered for the user instead of shown
// raw: the prompt summary when the plan asks for it, else progress lines and the iteration box.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/foreground_runtime/prepare.hpp"
#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::runner {

struct RenderedRun {
  std::int32_t exit_code = 0;
  // Every output line, for the marker scan of a loop iteration.
  std::string output;
};

// The start error's text when the agent cannot be started.
common::Result<RenderedRun> run_rendered_iteration(
    const foreground_runtime::PreparedBackendLaunch& prepared, std::vector<std::string> args,
    const std::optional<std::filesystem::path>& cwd, const launch_plan::LaunchPlan& plan,
    std::uint32_t iteration, std::atomic<bool>& interrupted);

}  // namespace dorv::runner
