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

}  // namespace dorv::codex_bridge
