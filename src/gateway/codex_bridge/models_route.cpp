#include "gateway/codex_bridge/models_route.hpp"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/percent.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/serve_transport.hpp"
#include "route/provider_catalog/selection.hpp"
#include "strict_json/document.hpp"
#include "vantor_api/async_engine.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {
namespace {

using launch_plan::ModelProvider;

constexpr int kModelPageLimit = 50;
constexpr std::size_t kModelPageBytes = 1'048'576;
constexpr std::size_t kModelEntryLimit = 10'000;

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

common::Result<std::vector<Json>> upstream_models(const GatewayOptions& o) {
  auto credential = o.claude_credential_source->credential();
  if (!credential || !o.client_token_mode) return common::fail("no Messages API credential");
  for (unsigned char c : credential->value) {
    if (c < 33 || c > 126) return common::fail("the Messages API credential is not printable");
  }
  if (credential->value.empty()) return common::fail("no Messages API credential");
  std::string base = o.unified_config->messages_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<Json> out;
  std::optional<std::string> cursor;
  for (int page = 0; page < kModelPageLimit; ++page) {
    auto config = serve_transport::upstream_transport_config();
    config.total_timeout = std::chrono::seconds(15);
    config.max_response_body_bytes = kModelPageBytes;
    auto client = vantor_api::http::TransportClient::create(
        vantor_api::async_engine::shared_engine(), config);
    if (!client) return common::fail(client.error().message());
    vantor_api::http::TransportRequest req;
    req.url = base + "/v1/models";
    if (cursor) req.url += "?after_id=" + common::percent::encode_component(*cursor);
    req.headers.emplace_back("anthropic-version", "2023-06-01");
    if (credential->bearer) {
      req.headers.emplace_back("Authorization", "Bearer " + credential->value);
    } else {
      req.headers.emplace_back("x-api-key", credential->value);
    }
    auto res = client->send(std::move(req));
    if (!res) return common::fail(res.error().message());
    if (res->status() < 200 || res->status() > 299) return common::fail("model list refused");
    std::string body;
    std::array<char, 8192> buf{};
    for (;;) {
      auto n = res->body().read(buf);
      if (!n) return common::fail(n.error().message());
      if (*n == 0) break;
      body.append(buf.data(), *n);
      if (body.size() > kModelPageBytes) return common::fail("model list page too large");
    }
    auto doc = strict_json::parse_document(body);
    if (!doc || !doc->is_object()) return common::fail("model list is not JSON");
    const auto data = doc->find("data");
    if (data == doc->end() || !data->is_array()) return common::fail("model list has no data");
    for (auto& entry : *data) {
      const auto id = entry.is_object() ? entry.find("id") : entry.end();
      if (!entry.is_object() || id == entry.end() || !id->is_string()) {
        return common::fail("model entry has no id");
      }
      out.push_back(entry);
      if (out.size() > kModelEntryLimit) return common::fail("model list too long");
    }
    const auto more = doc->find("has_more");
    if (more == doc->end() || *more != true) return out;
    const auto last = doc->find("last_id");
    if (last == doc->end() || !last->is_string() || last->get_ref<const std::string&>().empty() ||
        (cursor && *cursor == last->get_ref<const std::string&>())) {
      return common::fail("model list cursor does not advance");
    }
    cursor = last->get<std::string>();
  }
  return common::fail("model list has too many pages");
}

common::Result<std::vector<Json>> list_models(const GatewayOptions& o, RequestLog* log) {
  std::vector<Json> out;
  if (o.unified_config && o.claude_credential_source) {
    auto upstream = upstream_models(o);
    if (!upstream) return std::unexpected(upstream.error());
    out = std::move(*upstream);
  }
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
