#include "agents/foreground_runtime/env.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/ascii.hpp"
#include "core/launch_plan/write.hpp"

namespace dorv::foreground_runtime {

namespace fs = std::filesystem;
using launch_plan::HarnessKind;
using launch_plan::ModelProvider;

void remove_env_var(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const auto& p) { return common::ascii::iequals(p.first, name); });
}

void push_env_var(EnvList& env, std::string_view name, std::string value) {
  remove_env_var(env, name);
  env.emplace_back(std::string(name), std::move(value));
}

const std::pair<std::string, std::string>* find_env(const EnvList& env, std::string_view name) {
  for (const auto& p : env)
    if (common::ascii::iequals(p.first, name)) return &p;
  return nullptr;
}

const std::pair<std::string, std::string>* find_api_timeout_env(const EnvList& env) {
  return find_env(env, "API_TIMEOUT_MS");
}

const std::pair<std::string, std::string>* find_custom_headers_env(const EnvList& env) {
  return find_env(env, "ANTHROPIC_CUSTOM_HEADERS");
}

std::string route_context_json(const launch_plan::LaunchPlan& plan) {
  auto harness_name = [](HarnessKind h) -> const char* {
    switch (h) {
      case HarnessKind::Codex:
        return "codex";
      case HarnessKind::DeepSeek:
        return "deepseek";
      default:
        return "claude";
    }
  };
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["model_provider"] = plan.model_provider
                            ? std::string(launch_plan::enum_name(*plan.model_provider))
                            : std::string(harness_name(plan.backend));
  j["harness"] = harness_name(plan.harness_in_effect());
  j["routing_mode"] = plan.routing_mode == launch_plan::RoutingMode::Unified ? "unified" : "direct";
  bool codex_models = (plan.model_provider == ModelProvider::Codex ||
                       (!plan.model_provider && plan.backend == HarnessKind::Codex)) &&
                      plan.harness_in_effect() == HarnessKind::Claude;
  nlohmann::ordered_json d;
  if (codex_models) {
    d["cost_policy"] = "workers_use_sonnet; reserve_opus_for_planning_review_and_integration";
    d["role"] = {
        {"planner", "opus"}, {"reviewer", "opus"}, {"integrator", "opus"}, {"worker", "sonnet"}};
    d["resolved_models"] = {{"opus", "dorv-claude-codex-sol"},
                            {"sonnet", "dorv-claude-codex-terra"}};
  } else {
    d["cost_policy"] = "prefer_the_cheapest_harness_supported_worker; escalate_only_when_needed";
    d["role"] = "use_harness_native_model_selection";
  }
  j["delegation"] = std::move(d);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void build_route_context(EnvList& env, const launch_plan::LaunchPlan& plan) {
  push_env_var(env, "DORV_ROUTE_CONTEXT", route_context_json(plan));
}

common::Result<void> apply_openrouter_extra_body(
    EnvList& env, ModelProvider provider,
    const std::optional<launch_plan::ProviderRouting>& routing) {
  if (provider != ModelProvider::OpenRouter || !routing) return {};
  std::string existing;
  if (const auto* p = find_env(env, "CLAUDE_CODE_EXTRA_BODY"))
    existing = std::string(common::ascii::trim(p->second));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (!existing.empty()) {
    body = nlohmann::ordered_json::parse(existing, nullptr, false);
    if (!body.is_object())
      return common::fail(
          "OpenRouter routing needs CLAUDE_CODE_EXTRA_BODY to be a JSON object, but it is set to "
          "something else; unset it or make it an object");
  }
  body["provider"] = launch_plan::write_provider_routing(*routing);
  push_env_var(env, "CLAUDE_CODE_EXTRA_BODY",
               body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return {};
}

fs::path resolve_against_cwd(const std::optional<fs::path>& cwd, const fs::path& path) {
  if (path.is_absolute()) return path;
  fs::path base;
  if (cwd) {
    base = *cwd;
  } else {
    std::error_code ec;
    base = fs::current_path(ec);
    if (ec) base = ".";
  }
  return base / path;
}

}  // namespace dorv::foreground_runtime
