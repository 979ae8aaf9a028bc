#pragma once
// The unified gateway's configuration: the API-key upstreams (DeepSeek, Kimi, OpenRouter) with
// their base URLs, the Messages API's base URL, the fallback chain, the OpenRouter routing record,
// the pinned route, the per-route health that failover consults, and the secret redactor. A
// gateway whose options hold one serves every dialect route; without one it is the Codex
// discovery bridge.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "core/launch_plan/records.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "route/openrouter_catalog/secret_redactor.hpp"
#include "sessions/launch_redaction/session.hpp"

namespace dorv::codex_bridge {

// The routes as one byte, in the order of `ConversationRoute`.
inline constexpr std::uint8_t kRouteClaude = 0;
inline constexpr std::uint8_t kRouteCodex = 1;
inline constexpr std::uint8_t kRouteDeepSeek = 2;
inline constexpr std::uint8_t kRouteKimi = 3;
inline constexpr std::uint8_t kRouteOpenRouter = 4;
// "claude", "codex", "deepseek", "kimi", "openrouter"; "" past them.
std::string_view route_name(std::uint8_t route);
std::optional<std::uint8_t> route_from_name(std::string_view name);

// The Messages-compatible endpoint of an API-key provider (routes 2 to 4); none for the others.
std::optional<std::string_view> provider_base_url(std::uint8_t route);

struct ApiKeyUpstream {
  std::string base_url;
  std::string api_key;  // a secret: never logged
  std::uint8_t route = kRouteDeepSeek;
};

struct BaseUrlOverride {
  std::uint8_t route = 0;
  std::string base_url;
};

struct FallbackTarget {
  std::string name;
  std::string model;  // carried to the retried request
  bool metered = false;
  std::uint8_t variant = 0;
  std::uint8_t route = 0;
};

enum class RouteState : std::uint8_t {
  healthy,
  throttled,
  exhausted,
  policy_rejected,
  drained,
  unauthenticated,
  request_fatal,
  provider_fault,
};
// "healthy", "throttled", "exhausted", "policy-rejected", "drained", "unauthenticated",
// "request-fatal", "provider-fault".
std::string_view route_state_name(RouteState state);

// One route's health: a state other than healthy holds until `retry_at`, or for good without it;
// a sticky one (drained, unauthenticated) holds until a success or the clear route lifts it.
struct RouteHealth {
  RouteState state = RouteState::healthy;
  std::string reason;
  std::optional<std::chrono::steady_clock::time_point> retry_at;
  std::uint32_t throttle_count = 0;  // consecutive throttled outcomes, saturating
  bool sticky = false;
};
bool route_available(const RouteHealth& health, std::chrono::steady_clock::time_point now);
// The route-status rendering of a health record at `now`.
UpstreamHealth upstream_health_at(const RouteHealth& health,
                                  std::chrono::steady_clock::time_point now);

// Shared by every copy of a configuration; every reader and writer takes `mu`, never across an
// upstream call.
struct ProviderHealthMap {
  std::mutex mu;
  std::map<std::uint8_t, RouteHealth> routes;
};

// Charges an attempt's verdict to the route (the caller holds `mu`): a third throttled outcome in
// a row makes the route exhausted for 900 s, a provider fault cools it for 20 s, drained and
// unauthenticated keep it down, a request-fatal one changes nothing. Returns the route's health.
const RouteHealth& record_route_outcome(ProviderHealthMap& map, std::uint8_t route,
                                        RouteState verdict,
                                        std::optional<std::chrono::milliseconds> cool_down,
                                        std::chrono::steady_clock::time_point now);
// The route answered below 400: it is available again, sticky or not (the caller holds `mu`).
void mark_route_available(ProviderHealthMap& map, std::uint8_t route);

struct UnifiedGatewayConfig {
  std::vector<ApiKeyUpstream> upstreams;  // at most one per route
  std::vector<BaseUrlOverride> base_url_overrides;
  std::string messages_base_url;
  std::vector<FallbackTarget> fallback_chain;
  bool allow_metered_fallback = false;
  std::optional<launch_plan::ProviderRouting> openrouter_routing;
  std::uint8_t pinned_route = 0;
  std::optional<std::string> pinned_model;
  std::shared_ptr<ProviderHealthMap> provider_health = std::make_shared<ProviderHealthMap>();
  std::shared_ptr<openrouter_catalog::SecretRedactor> redactor;
  // The redaction state over the redactor's keys, shared by every request of the gateway.
  std::shared_ptr<launch_redaction::RedactionSession> redaction_session;
  bool codex_route_enabled = false;
  std::uint8_t redaction_setting = 2;  // 0 off, 1 on, 2 automatic

  const ApiKeyUpstream* upstream(std::uint8_t route) const;
};

UnifiedGatewayConfig new_unified_config(std::optional<std::string> deepseek_key,
                                        bool codex_route_enabled);
// Replaces the route's upstream; a key for a route outside 2 to 4, or no key, leaves none.
UnifiedGatewayConfig add_api_key_upstream(UnifiedGatewayConfig config, std::uint8_t route,
                                          std::optional<std::string> key);
void set_base_url_override(UnifiedGatewayConfig& config, std::uint8_t route, std::string url);
// The API-key upstreams whose provider's base variable (DORV_DEEPSEEK_API_BASE, ...) is set move
// there, as the key check's do: the tests' scripted upstreams.
void apply_api_base_variables(UnifiedGatewayConfig& config);
UnifiedGatewayConfig set_default_route(UnifiedGatewayConfig config, std::uint8_t route,
                                       std::optional<std::string> model);
// Stores the redaction setting and, for 1 and 2, builds the redactor over the upstream keys.
common::Result<UnifiedGatewayConfig, std::error_code> finalize_unified_config(
    UnifiedGatewayConfig config, std::uint8_t redaction_setting);

// The body of an OpenRouter turn with the routing record under "provider"; none when the body
// goes upstream as it came.
std::optional<std::string> openrouter_routing_body(const UnifiedGatewayConfig& config,
                                                   std::uint8_t route, std::string_view body);
std::shared_ptr<openrouter_catalog::SecretRedactor> redactor_for_request(
    const UnifiedGatewayConfig& config, std::uint8_t route,
    const std::optional<std::string>& model);
// The redaction session a request to `route` must go through; none when its data policy does not
// ask for redaction.
launch_redaction::RedactionSession* redaction_for_request(const UnifiedGatewayConfig& config,
                                                          std::uint8_t route,
                                                          const std::optional<std::string>& model);

// The first target after `current` whose route differs from `failing` (any route when failing is
// 5), not metered unless allowed, and available in `health` at `now`. The caller holds the lock.
std::optional<FallbackTarget> find_next_fallback(const std::vector<FallbackTarget>& chain,
                                                 bool allow_metered,
                                                 const std::optional<std::string>& current,
                                                 std::uint8_t failing,
                                                 const std::map<std::uint8_t, RouteHealth>& health,
                                                 std::chrono::steady_clock::time_point now);
// The same under the configuration's health lock.
std::optional<FallbackTarget> next_fallback_target(const UnifiedGatewayConfig& config,
                                                   const std::optional<std::string>& current,
                                                   std::uint8_t failing,
                                                   std::chrono::steady_clock::time_point now);

// "[dorv] route: <route> <state>[ (retry in Ns)]; no configured fallback is available" or
// "... -> continuing on <target> (metered|subscription)".
std::string route_failover_line(std::uint8_t failing, RouteState state,
                                std::optional<std::chrono::duration<double>> retry,
                                const std::optional<FallbackTarget>& target);
void log_route_failover(std::uint8_t failing, RouteState state,
                        std::optional<std::chrono::duration<double>> retry,
                        const std::optional<FallbackTarget>& target);

// Forgets the route's health record.
void clear_route_health(const UnifiedGatewayConfig& config, std::uint8_t route);

}  // namespace dorv::codex_bridge
