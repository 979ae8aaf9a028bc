#include "gateway/codex_bridge/codex_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/unified_config.hpp"

namespace dorv::codex_bridge {
namespace {

bool codex_route_off(const GatewayOptions& o) {
  return o.unified_config && !o.unified_config->codex_route_enabled;
}

}  // namespace

std::optional<std::string> images_route_refusal(const GatewayOptions& options, bool edit,
                                                RequestLog* log) {
  if (!codex_route_off(options)) return std::nullopt;
  log_request_rejected(log, 501, "images_route_missing");
  return openai_error_reply_bytes(
      501, fmt::format("POST {} needs the Codex route; start the gateway with --codex",
                       edit ? "/v1/images/edits" : "/v1/images/generations"));
}

std::optional<std::string> search_route_refusal(const GatewayOptions& options, RequestLog* log) {
  if (!codex_route_off(options)) return std::nullopt;
  log_request_rejected(log, 501, "alpha_search_route_missing");
  return error_field_reply_bytes(
      501, "POST /v1/alpha/search needs the Codex route; start the gateway with --codex");
}

std::string strip_prompt_cache_fields(std::string_view body) {
  auto doc = strict_json::parse_document(body);
  if (!doc || !doc->is_object()) return std::string(body);
  const bool removed_key = strict_json::remove_member(*doc, "prompt_cache_key");
  const bool removed_retention = strict_json::remove_member(*doc, "prompt_cache_retention");
  if (!removed_key && !removed_retention) return std::string(body);
  return strict_json::to_text(*doc);
}

}  // namespace dorv::codex_bridge
