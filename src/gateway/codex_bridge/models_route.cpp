#include "gateway/codex_bridge/models_route.hpp"

#include "common/env.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "route/provider_catalog/selection.hpp"

namespace dorv::codex_bridge {
namespace {

using launch_plan::ModelProvider;

bool provider_admitted(const GatewayOptions& o, ModelProvider p) {
  const auto* config = o.unified_config.get();
  if (!config) return p == ModelProvider::Codex;
  switch (p) {
    case ModelProvider::Claude:
      return false;
    case ModelProvider::Codex:
      return config->codex_route_enabled;
    default:
      return config->upstream(static_cast<std::uint8_t>(p)) != nullptr;
  }
}

std::string dump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::vector<const provider_catalog::CatalogModel*> advertised_rows(const GatewayOptions& o) {
  std::vector<const provider_catalog::CatalogModel*> rows;
  for (const auto& row : provider_catalog::models()) {
    if (!row.slot_name || !provider_admitted(o, row.provider)) continue;
    if (!provider_catalog::match_catalog_model(o.allowed_models, *row.slot_name)) continue;
    rows.push_back(&row);
  }
  return rows;
}

Json model_object(std::string_view id, std::string_view display_name) {
  Json m = Json::object();
  m["id"] = id;
  m["display_name"] = display_name;
  m["type"] = "model";
  return m;
}

void log_catalog_advertised(RequestLog* log, const std::vector<std::string>& ids) {
  if (!log || !common::env::is_one("DORV_INTEGRATION_TESTS")) return;
  Json e = request_log_event("catalog_advertised");
  e["model_ids"] = ids;
  log->append(e, false);
}

common::Result<std::vector<Json>> list_models(const GatewayOptions& o, RequestLog* log) {
  std::vector<Json> out;
  std::vector<std::string> ids;
  for (const auto* row : advertised_rows(o)) {
    out.push_back(model_object(*row->slot_name, row->display_name));
    ids.emplace_back(*row->slot_name);
  }
  log_catalog_advertised(log, ids);
  return out;
}

std::string models_list_answer(const GatewayOptions& o, RequestLog* log) {
  auto models = list_models(o, log);
  if (!models) return error_response_bytes(502);
  Json body = Json::object();
  body["data"] = Json::array();
  for (auto& m : *models) body["data"].push_back(std::move(m));
  body["has_more"] = false;
  if (o.client_token_mode) {
    const Json& data = body["data"];
    Json first = data.empty() ? Json(nullptr) : data.front()["id"];
    Json last = data.empty() ? Json(nullptr) : data.back()["id"];
    body["first_id"] = std::move(first);
    body["last_id"] = std::move(last);
  }
  return response_bytes(200, "application/json", dump(body));
}

std::string model_answer(const GatewayOptions& o, std::string_view id, RequestLog* log) {
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  auto models = list_models(o, log);
  if (!models) return error_response_bytes(502);
  for (const auto& m : *models) {
    const auto it = m.find("id");
    if (it != m.end() && it->is_string() && it->get_ref<const std::string&>() == id) {
      return response_bytes(200, "application/json", dump(m));
    }
  }
  log_request_rejected(log, 404, "model_not_found");
  return response_bytes(404, "application/json", kModelNotFoundBody);
}

}  // namespace dorv::codex_bridge
