#include "gateway/codex_bridge/unified_config.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/launch_plan/enums.hpp"
#include "core/launch_plan/write.hpp"
#include "gateway/codex_bridge/redaction.hpp"
#include "route/provider_auth/api_keys.hpp"
#include "route/route_plan/plan.hpp"
#include "route/route_plan/records.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "strict_json/document.hpp"

namespace dorv::codex_bridge {
namespace {

using launch_plan::ModelProvider;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 8> kStateNames{
    "healthy", "throttled",       "exhausted",     "policy-rejected",
    "drained", "unauthenticated", "request-fatal", "provider-fault",
};

bool api_key_route(std::uint8_t route) {
  return route >= kRouteDeepSeek && route <= kRouteOpenRouter;
}

}  // namespace

std::string_view route_name(std::uint8_t route) {
  if (route > kRouteOpenRouter) return {};
  return launch_plan::enum_name(static_cast<ModelProvider>(route));
}

std::optional<std::uint8_t> route_from_name(std::string_view name) {
  auto p = launch_plan::enum_from_name<ModelProvider>(name);
  if (!p) return std::nullopt;
  return static_cast<std::uint8_t>(*p);
}

std::optional<std::string_view> provider_base_url(std::uint8_t route) {
  if (!api_key_route(route)) return std::nullopt;
  const auto* row = route_plan::api_key_provider(static_cast<ModelProvider>(route));
  if (!row) return std::nullopt;
  return row->base_url;
}

std::string_view route_state_name(RouteState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

bool route_available(const RouteHealth& health, Clock::time_point now) {
  if (health.sticky) return false;
  if (health.state == RouteState::healthy) return true;
  return health.retry_at && *health.retry_at <= now;
}

UpstreamHealth upstream_health_at(const RouteHealth& health, Clock::time_point now) {
  if (route_available(health, now)) return {};
  if (health.retry_at && !health.sticky) {
    return {HealthKind::cooling, health.reason,
            std::chrono::duration<double>(*health.retry_at - now).count()};
  }
  return {HealthKind::down, health.reason, 0};
}

const RouteHealth& record_route_outcome(ProviderHealthMap& map, std::uint8_t route,
                                        RouteState verdict,
                                        std::optional<std::chrono::milliseconds> cool_down,
                                        Clock::time_point now) {
  auto& h = map.routes[route];
  const auto d = cool_down.value_or(std::chrono::seconds(1));
  const auto cool = [&](RouteState state, Clock::duration length) {
    h.state = state;
    h.reason = std::string(route_state_name(state));
    h.retry_at = now + length;
  };
  switch (verdict) {
    case RouteState::healthy:
      h = RouteHealth{};
      break;
    case RouteState::throttled: {
      const auto before = h.throttle_count;
      if (h.throttle_count != UINT32_MAX) ++h.throttle_count;
      if (before < 2) {
        cool(RouteState::throttled, d);
      } else {
        cool(RouteState::exhausted, std::chrono::seconds(900));
      }
      break;
    }
    case RouteState::exhausted:
    case RouteState::policy_rejected:
      h.throttle_count = 0;
      cool(verdict, d);
      break;
    case RouteState::drained:
    case RouteState::unauthenticated:
      h.throttle_count = 0;
      h.sticky = true;
      h.state = verdict;
      h.reason = std::string(route_state_name(verdict));
      break;
    case RouteState::request_fatal:
      break;
    case RouteState::provider_fault:
      cool(RouteState::provider_fault, std::chrono::seconds(20));
      break;
  }
  return h;
}

void mark_route_available(ProviderHealthMap& map, std::uint8_t route) {
  map.routes[route] = RouteHealth{};
}

const ApiKeyUpstream* UnifiedGatewayConfig::upstream(std::uint8_t route) const {
  for (const auto& u : upstreams) {
    if (u.route == route) return &u;
  }
  return nullptr;
}

UnifiedGatewayConfig new_unified_config(std::optional<std::string> deepseek_key,
                                        bool codex_route_enabled) {
  UnifiedGatewayConfig c;
  c.messages_base_url = std::string(route_plan::kAnthropicBaseUrl);
  c.codex_route_enabled = codex_route_enabled;
  return add_api_key_upstream(std::move(c), kRouteDeepSeek, std::move(deepseek_key));
}

UnifiedGatewayConfig add_api_key_upstream(UnifiedGatewayConfig config, std::uint8_t route,
                                          std::optional<std::string> key) {
  std::erase_if(config.upstreams, [&](const ApiKeyUpstream& u) { return u.route == route; });
  if (!api_key_route(route) || !key) return config;
  std::string base;
  for (const auto& o : config.base_url_overrides) {
    if (o.route == route) base = o.base_url;
  }
  if (base.empty()) base = std::string(provider_base_url(route).value_or(""));
  config.upstreams.push_back({std::move(base), std::move(*key), route});
  return config;
}

void set_base_url_override(UnifiedGatewayConfig& config, std::uint8_t route, std::string url) {
  std::erase_if(config.base_url_overrides,
                [&](const BaseUrlOverride& o) { return o.route == route; });
  for (auto& u : config.upstreams) {
    if (u.route == route) u.base_url = url;
  }
  config.base_url_overrides.push_back({route, std::move(url)});
}

void apply_api_base_variables(UnifiedGatewayConfig& config) {
  std::vector<std::uint8_t> routes;
  for (const auto& u : config.upstreams) routes.push_back(u.route);
  for (auto route : routes) {
    if (auto moved = provider_auth::moved_api_base(static_cast<ModelProvider>(route))) {
      set_base_url_override(config, route, *moved);
    }
  }
}

UnifiedGatewayConfig set_default_route(UnifiedGatewayConfig config, std::uint8_t route,
                                       std::optional<std::string> model) {
  config.pinned_route = model ? route : kRouteClaude;
  config.pinned_model = std::move(model);
  return config;
}

common::Result<UnifiedGatewayConfig, std::error_code> finalize_unified_config(
    UnifiedGatewayConfig config, std::uint8_t redaction_setting) {
  config.redaction_setting = redaction_setting;
  if (redaction_setting == 0) {
    config.redactor.reset();
    config.redaction_session.reset();
    return config;
  }
  std::vector<std::string> keys;
  keys.reserve(config.upstreams.size());
  for (const auto& u : config.upstreams) keys.push_back(u.api_key);
  config.redaction_session = new_redaction_session(keys);
  auto redactor = openrouter_catalog::new_secret_redactor(std::move(keys));
  if (!redactor) return std::unexpected(redactor.error());
  config.redactor = std::move(*redactor);
  return config;
}

std::optional<std::string> openrouter_routing_body(const UnifiedGatewayConfig& config,
                                                   std::uint8_t route, std::string_view body) {
  if (route != kRouteOpenRouter || !config.openrouter_routing) return std::nullopt;
  auto value = strict_json::parse_document(body);
  if (!value || !value->is_object()) return std::nullopt;
  (*value)["provider"] = launch_plan::write_provider_routing(*config.openrouter_routing);
  return strict_json::to_text(*value);
}

std::shared_ptr<openrouter_catalog::SecretRedactor> redactor_for_request(
    const UnifiedGatewayConfig& config, std::uint8_t route,
    const std::optional<std::string>& model) {
  std::optional<bool> explicit_setting;
  if (config.redaction_setting == 0) explicit_setting = false;
  if (config.redaction_setting == 1) explicit_setting = true;
  const bool allows_collection = route == kRouteOpenRouter && config.openrouter_routing &&
                                 config.openrouter_routing->data_collection == "allow";
  const auto provider =
      route <= kRouteOpenRouter ? static_cast<ModelProvider>(route) : ModelProvider::Claude;
  const auto policy =
      route_plan::describe_data_policy(provider, model, explicit_setting, allows_collection);
  if (!policy.enabled) return nullptr;
  return config.redactor;
}

launch_redaction::RedactionSession* redaction_for_request(const UnifiedGatewayConfig& config,
                                                          std::uint8_t route,
                                                          const std::optional<std::string>& model) {
  if (!redactor_for_request(config, route, model)) return nullptr;
  return config.redaction_session.get();
}

std::optional<FallbackTarget> find_next_fallback(const std::vector<FallbackTarget>& chain,
                                                 bool allow_metered,
                                                 const std::optional<std::string>& current,
                                                 std::uint8_t failing,
                                                 const std::map<std::uint8_t, RouteHealth>& health,
                                                 Clock::time_point now) {
  std::size_t start = 0;
  if (current) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (chain[i].name == *current) {
        start = i + 1;
        break;
      }
    }
  }
  for (std::size_t i = start; i < chain.size(); ++i) {
    const auto& t = chain[i];
    if (failing != 5 && t.route == failing) continue;
    if (t.metered && !allow_metered) continue;
    if (auto h = health.find(t.route); h != health.end() && !route_available(h->second, now))
      continue;
    return t;
  }
  return std::nullopt;
}

std::optional<FallbackTarget> next_fallback_target(const UnifiedGatewayConfig& config,
                                                   const std::optional<std::string>& current,
                                                   std::uint8_t failing, Clock::time_point now) {
  std::lock_guard lock(config.provider_health->mu);
  return find_next_fallback(config.fallback_chain, config.allow_metered_fallback, current, failing,
                            config.provider_health->routes, now);
}

std::string route_failover_line(std::uint8_t failing, RouteState state,
                                std::optional<std::chrono::duration<double>> retry,
                                const std::optional<FallbackTarget>& target) {
  std::string retry_text;
  if (retry) {
    const auto secs = static_cast<long long>(std::floor(std::max(0.0, retry->count())));
    retry_text = fmt::format(" (retry in {}s)", secs);
  }
  if (!target) {
    return fmt::format("[dorv] route: {} {}{}; no configured fallback is available",
                       route_name(failing), route_state_name(state), retry_text);
  }
  return fmt::format("[dorv] route: {} {}{} -> continuing on {} ({})", route_name(failing),
                     route_state_name(state), retry_text, target->name,
                     target->metered ? "metered" : "subscription");
}

void log_route_failover(std::uint8_t failing, RouteState state,
                        std::optional<std::chrono::duration<double>> retry,
                        const std::optional<FallbackTarget>& target) {
  hold_lines::eprint_or_hold_line(route_failover_line(failing, state, retry, target));
}

void clear_route_health(const UnifiedGatewayConfig& config, std::uint8_t route) {
  std::lock_guard lock(config.provider_health->mu);
  config.provider_health->routes.erase(route);
}

}  // namespace dorv::codex_bridge
