#pragma once
// OpenCode's launch options.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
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
common::Result<std::string> normalize_base_url(std::string_view url);

using EnvList = std::vector<std::pair<std::string, std::string>>;
inline constexpr std::uint32_t kDefaultOutputLimit = 32000;

// The launch list's value of `name` (names without regard to case), else this process's.
std::optional<std::string> lookup_launch_env(const EnvList& env, std::string_view name);

// The object under `key`, an empty one added when it is missing.
common::Result<nlohmann::ordered_json*> ensure_object_field(nlohmann::ordered_json& value,
                                                            const std::string& key);
std::optional<std::string> apply_model_limits(nlohmann::ordered_json& entry,
                                              std::optional<std::uint32_t> context_window);

struct OpenCodeLaunch {
  launch_plan::ResolvedRoute route;
  launch_plan::ModelProvider provider = launch_plan::ModelProvider::Claude;
  std::optional<std::string> key_variable;  // DEEPSEEK_API_KEY, KIMI_API_KEY, ...
  std::function<std::optional<std::string>()> stored_key;
  // An owner-only folder that lives as long as the agent: the key file goes there.
  std::filesystem::path key_dir;
};
// Puts the "dorv" provider configuration into OPENCODE_CONFIG_CONTENT; the error text otherwise,
// with the list unchanged.
std::optional<std::string> prepare_launch_config(const OpenCodeLaunch& launch, EnvList& env);

}  // namespace dorv::opencode_harness
