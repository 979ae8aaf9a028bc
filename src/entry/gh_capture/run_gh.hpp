#pragma once
// `gh` runs of the loop task, through the captured runner.
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "entry/main/run_capture.hpp"

namespace dorv::gh_capture {
// `gh` with the given arguments, through the captured runner, in the current directory.
common::Result<main::CapturedOutput> run_gh_captured(const std::vector<std::string>& args);
}  // namespace dorv::gh_capture
