#pragma once
// OpenCode's launch options.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/launch_request.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::opencode_harness {

// What an OpenCode launch runs: a task (then "run --format json"), with or without permission
// prompts, and which session it goes on with.
struct OpenCodeRun {
  bool task = false;
  bool safe = false;
  bool continue_session = false;
  std::optional<std::string> session;  // --resume=<session>
};

// Appends "run --format json", "--auto", the session and "--model dorv/<model>"; nothing unless
// the harness is opencode.
void append_opencode_args(const OpenCodeRun& run, launch_plan::HarnessKind harness,
                          launch_plan::ModelProvider provider,
                          const std::optional<launch_plan::ResolvedModelSelection>& selection,
                          std::vector<std::string>& argv);

// The first dorv option an OpenCode launch cannot honour, as the refusal text; then the
// ANTHROPIC_BASE_URL of this process when it is set, which OpenCode would be pointed at.
std::optional<std::string> check_launch_options(const launch_plan::OpenCodeRequest& a);
// The base-URL rules applied to ANTHROPIC_BASE_URL when the process has it; their error, if any.
std::optional<std::string> check_base_url_env();

// An absolute http(s) URL without credentials, query or fragment, serialised without trailing
// slashes and ending in "/v1"; otherwise the error text.
common::Result<std::string, std::string> normalize_base_url(std::string_view url);

}  // namespace dorv::opencode_harness
