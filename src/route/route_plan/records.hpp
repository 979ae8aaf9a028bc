#pragma once
// The records of route planning that its callers share: the stored route and model selection
// (the launch plan's own records), the values of the harness environment a route must respect,
// the rows of the API-key providers, and the environment plan a route becomes for Claude Code.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_plan/records.hpp"

namespace dorv::route_plan {

using launch_plan::EnvPair;
using launch_plan::ModelProvider;
using launch_plan::ResolvedModelSelection;
using launch_plan::ResolvedRoute;
using launch_plan::RouteBackend;
using launch_plan::ScrubKey;

// Values the harness's environment already carries: ANTHROPIC_BASE_URL,
// CLAUDE_CODE_SUBAGENT_MODEL (trimmed, empty counts as absent) and DORV_REMOTE_PROXY_MODEL (only
// with DORV_REMOTE_PROXY_ORIGIN present).
struct RouteOverrides {
  std::optional<std::string> base_url;
  std::optional<std::string> subagent_model;
  std::optional<std::string> remote_proxy_model;
  friend bool operator==(const RouteOverrides&, const RouteOverrides&) = default;
};

// One of the three providers reached with an API key (deepseek, kimi, openrouter).
struct ApiKeyProvider {
  std::string_view display_name;
  ModelProvider provider;
  std::string_view flag;           // "--deepseek"
  std::string_view vault_service;  // "dorv.deepseek"
  std::string_view vault_account;  // "api-key-v1"
  std::string_view key_variable;   // "DEEPSEEK_API_KEY"
  std::string_view base_url;       // Anthropic-compatible base URL
  std::string_view default_model;
  // opus, sonnet, haiku, subagent, fable; OpenRouter only.
  std::optional<std::array<std::string_view, 5>> slot_defaults;
  bool blank_anthropic_key = false;
  bool model_discovery = false;
};
const ApiKeyProvider* api_key_provider(ModelProvider provider);
std::span<const ApiKeyProvider> api_key_providers();

// The Anthropic API host over HTTPS, no path: the Messages upstream.
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
// The Codex backend the gateway calls for the codex upstream (its ChatGPT configuration).
inline constexpr std::string_view kCodexBackendBaseUrl = "https://chatgpt.com/backend-api/codex";

// One variable of an environment plan; a `keep_existing` setting is a default that an existing
// variable of the same name wins over.
struct EnvSetting {
  std::string name;
  std::string value;
  bool keep_existing = false;
  friend bool operator==(const EnvSetting&, const EnvSetting&) = default;
};

// What a route sets in the harness environment: the route's scrub list, then the settings in the
// order added.
struct HarnessEnvPlan {
  std::vector<ScrubKey> scrub;
  std::vector<EnvSetting> settings;

  void set(std::string name, std::string value) {
    settings.push_back({std::move(name), std::move(value), false});
  }
  void set_default(std::string name, std::string value) {
    settings.push_back({std::move(name), std::move(value), true});
  }
  // Removes every scrubbed variable, then applies the settings (names compared ignoring ASCII
  // case); a replaced variable moves to the end.
  void apply(std::vector<EnvPair>& env) const;
};

}  // namespace dorv::route_plan
