#pragma once
// The agent's environment list and the pieces of it that describe the route: DORV_ROUTE_CONTEXT,
// the OpenRouter routing inside CLAUDE_CODE_EXTRA_BODY, and path resolution against the launch's
// working directory. Names compare ignoring ASCII case.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"

namespace dorv::foreground_runtime {

using EnvList = std::vector<std::pair<std::string, std::string>>;

void remove_env_var(EnvList& env, std::string_view name);
// Removes every pair of that name, then appends the pair (a replaced variable moves to the end).
void push_env_var(EnvList& env, std::string_view name, std::string value);
const std::pair<std::string, std::string>* find_env(const EnvList& env, std::string_view name);
const std::pair<std::string, std::string>* find_api_timeout_env(const EnvList& env);
const std::pair<std::string, std::string>* find_custom_headers_env(const EnvList& env);

// The compact route-context JSON of a plan.
std::string route_context_json(const launch_plan::LaunchPlan& plan);
void build_route_context(EnvList& env, const launch_plan::LaunchPlan& plan);
// Sets `provider` inside CLAUDE_CODE_EXTRA_BODY for an OpenRouter route with routing.
common::Result<void> apply_openrouter_extra_body(
    EnvList& env, launch_plan::ModelProvider provider,
    const std::optional<launch_plan::ProviderRouting>& routing);
std::filesystem::path resolve_against_cwd(const std::optional<std::filesystem::path>& cwd,
                                          const std::filesystem::path& path);

}  // namespace dorv::foreground_runtime
