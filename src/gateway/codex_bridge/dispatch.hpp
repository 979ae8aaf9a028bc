#pragma once
// The unified gateway's one road for a model request: the model decides the route (claude, codex,
// deepseek, kimi, openrouter), unknown slot models and models the launch does not allow are
// refused, the request goes to the API-key proxy or the Codex turn, and a route that refuses the
// turn is charged in the route-state table while the fallback ladder names the next route.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server/server.hpp"
#include "core/provider_catalog.hpp"
#include "gateway/codex_bridge/api_key_proxy.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/router.hpp"
#include "gateway/codex_bridge/unified_config.hpp"

namespace dorv::codex_bridge {

// A model that names a route: its catalog row and the qualifier a Codex model keeps.
struct ResolvedModel {
  const provider_catalog::CatalogModel* row = nullptr;
  std::optional<std::string> qualifier;
};
// Slot names first, then a Codex model with an "@" or "(...)" qualifier, then a Codex, DeepSeek
// or Kimi catalog name; none leaves the model to the Messages API.
std::optional<ResolvedModel> resolve_dispatch_model(std::string_view model);

// The route of one attempt: the model to put into the body (none: as sent), the ladder entry it
// came from, the kind that serves it and the kind its outcome is charged to.
struct DispatchRoute {
  std::optional<std::string> model;
  std::optional<std::string> spec;
  std::uint8_t serving = kRouteClaude;
  std::uint8_t state = kRouteClaude;
  friend bool operator==(const DispatchRoute&, const DispatchRoute&) = default;
};

// The first route of a request, or its refusal (a 400 whose answer and reason are given).
struct FirstRoute {
  std::optional<DispatchRoute> route;
  std::string reason;   // "unknown_model" or "model_not_allowed"
  std::string message;  // the refusal's message
};
FirstRoute first_dispatch_route(const UnifiedGatewayConfig& config,
                                const std::vector<std::string>& allowed, std::string_view model);

// "unknown dorv gateway model '<model>'; available IDs: <slot names of configured routes>".
std::string unknown_gateway_model_text(const UnifiedGatewayConfig& config, std::string_view model);
// An empty list allows every model; a Haiku or "claude..." name always passes.
bool dispatch_model_allowed(const std::vector<std::string>& allowed, std::string_view model);

// Serves one request of the unified gateway, in the Messages dialect, and answers it on
// `request` in the client's dialect; `client_model` is the model a non-Messages client named.
void dispatch_unified_request(http_server::Request request, const TurnContext& context,
                              const RequestHead& head, std::string body,
                              std::string conversation_id, ClientDialect dialect,
                              std::string client_model = {});

}  // namespace dorv::codex_bridge
