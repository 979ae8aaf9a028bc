#pragma once
// The models the gateway offers: the slot models of the built-in catalog that this instance can
// serve (its mode, its upstreams and its allowed-model list decide), in the Messages API's
// model-list format, and one model of that list.
#include <string>
#include <string_view>
#include <vector>

#include "core/provider_catalog.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/gateway.hpp"

namespace dorv::codex_bridge {

// Catalog rows with a slot name, admitted by the mode (bridge: Codex only; unified: Codex when
// its route is enabled, API-key providers with a configured upstream) and the allowed models.
std::vector<const provider_catalog::CatalogModel*> advertised_rows(const GatewayOptions& options);
// {"id","display_name","type":"model"}.
Json model_object(std::string_view id, std::string_view display_name);
// The Messages API's own list (fetched page by page with the serve command's credential), then
// the local models; any failure of the upstream listing fails the whole list.
common::Result<std::vector<Json>> list_models(const GatewayOptions& options, RequestLog* log);
// {"event":"catalog_advertised","model_ids":[...]} in the request log of an integration run.
void log_catalog_advertised(RequestLog* log, const std::vector<std::string>& ids);

// GET /v1/models: 200 with {"data","has_more":false} (and "first_id", "last_id" in
// client-token mode), or the 502 error reply.
std::string models_list_answer(const GatewayOptions& options, RequestLog* log);
// GET /v1/models/<id>: the entry whose "id" equals the id without trailing "/", or the fixed
// model_not_found 404.
std::string model_answer(const GatewayOptions& options, std::string_view id, RequestLog* log);

inline constexpr std::string_view kModelNotFoundBody =
    R"({"error":{"message":"Model not found","type":"invalid_request_error","code":"model_not_found"}})";
static_assert(kModelNotFoundBody.size() == 95);

}  // namespace dorv::codex_bridge
