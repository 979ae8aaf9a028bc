#include "gateway/codex_bridge/control_routes.hpp"

#include <nlohmann/json.hpp>

#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "strict_json/document.hpp"
#include "strict_json/writer.hpp"

namespace dorv::codex_bridge {

std::string route_clear_answer(const UnifiedGatewayConfig* config, std::string_view body,
                               RequestLog* log) {
  if (!config) {
    log_request_rejected(log, 404, "route_clear_unsupported");
    return error_response_bytes(404);
  }
  std::optional<std::uint8_t> route;
  const auto doc = strict_json::parse_document(body);
  if (doc && doc->is_object()) {
    const auto it = doc->find("route");
    if (it != doc->end() && it->is_string()) {
      route = route_from_name(it->get_ref<const std::string&>());
    }
  }
  if (!route) return response_bytes(400, "application/json", kRouteClearInvalidBody);
  clear_route_health(*config, *route);
  return response_bytes(200, "application/json",
                        "{\"cleared\":" + strict_json::quoted(route_name(*route)) + "}");
}

std::string route_status_answer(const UnifiedGatewayConfig* config, RequestLog* log) {
  if (!config) {
    log_request_rejected(log, 404, "route_status_unsupported");
    return error_response_bytes(404);
  }
  const auto now = std::chrono::steady_clock::now();
  const auto state_at = [&](std::uint8_t route) {
    std::lock_guard lock(config->provider_health->mu);
    const auto& routes = config->provider_health->routes;
    const auto it = routes.find(route);
    return upstream_health_json(it == routes.end() ? UpstreamHealth{}
                                                   : upstream_health_at(it->second, now));
  };
  Json body = Json::object();
  body["ladder"] = Json::array();
  for (const auto& t : config->fallback_chain) {
    Json entry = Json::object();
    entry["spec"] = t.name;
    entry["route"] = route_name(t.route);
    entry["cost"] = t.metered ? "metered" : "subscription";
    entry["withheld_for_consent"] = t.metered && !config->allow_metered_fallback;
    entry["state"] = state_at(t.route);
    body["ladder"].push_back(std::move(entry));
  }
  body["routes"] = Json::array();
  {
    // The map's order of route values is the order of their names.
    std::lock_guard lock(config->provider_health->mu);
    for (const auto& [route, health] : config->provider_health->routes) {
      Json item = Json::object();
      item["route"] = route_name(route);
      item["state"] = upstream_health_json(upstream_health_at(health, now));
      body["routes"].push_back(std::move(item));
    }
  }
  return response_bytes(200, "application/json", strict_json::to_text(body));
}

}  // namespace dorv::codex_bridge
