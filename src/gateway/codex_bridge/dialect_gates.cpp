#include "gateway/codex_bridge/dialect_gates.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/models_route.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "route/gemini_models/gemini_models.hpp"
#include "strict_json/document.hpp"

namespace dorv::codex_bridge {
namespace {

using common::ascii::iequals;
using launch_plan::ModelProvider;

constexpr std::string_view kSlotPrefix = "dorv-claude-";

bool slot_alias(std::string_view alias) {
  return alias.size() >= kSlotPrefix.size() &&
         iequals(alias.substr(0, kSlotPrefix.size()), kSlotPrefix);
}

}  // namespace

const provider_catalog::CatalogModel* find_route_slot_model(std::string_view model) {
  for (const auto& row : provider_catalog::models()) {
    if (row.slot_name && iequals(*row.slot_name, model)) return &row;
    for (auto alias : row.aliases) {
      if (slot_alias(alias) && iequals(alias, model)) return &row;
    }
  }
  return nullptr;
}

GateOutcome dialect_gate(DialectGate gate, const GatewayOptions& options, std::string_view body,
                         RequestLog* log) {
  const bool responses = gate == DialectGate::responses;
  const auto parsed = strict_json::parse_document(body);
  if (!parsed) {
    log_request_rejected(log, 400, "invalid_json");
    return {std::nullopt, openai_error_reply_bytes(400, "request body is not valid JSON")};
  }
  const auto& doc = *parsed;
  const auto model = doc.is_object() ? doc.find("model") : doc.end();
  if (!doc.is_object() || model == doc.end() || !model->is_string()) {
    log_request_rejected(log, 400, "missing_model");
    return {std::nullopt, openai_error_reply_bytes(400, "request is missing a model")};
  }
  const auto stream = doc.find("stream");
  GatedRequest request{model->get<std::string>(),
                       stream != doc.end() && stream->is_boolean() && stream->get<bool>()};
  const std::string_view path = responses ? "/v1/responses" : "/v1/completions";
  if (!options.unified_config) {
    log_request_rejected(log, 501, responses ? "responses_unsupported" : "completions_unsupported");
    return {std::nullopt,
            openai_error_reply_bytes(
                501, fmt::format("POST {} needs the unified gateway; this launch exposes the "
                                 "Codex discovery bridge only",
                                 path))};
  }
  return {std::move(request), {}};
}

std::string gemini_models_answer(const GatewayOptions& options, RequestLog* log) {
  if (!options.unified_config) {
    log_request_rejected(log, 501, "gemini_models_unsupported");
    return gemini_error_reply_bytes(501,
                                    "GET /v1beta/models needs the unified gateway; this launch "
                                    "exposes the Codex discovery bridge only");
  }
  std::vector<provider_catalog::CatalogModel> rows;
  std::vector<std::string> ids;
  for (const auto* row : advertised_rows(options)) {
    rows.push_back(*row);
    ids.emplace_back(*row->slot_name);
  }
  log_catalog_advertised(log, ids);
  return response_bytes(200, "application/json", gemini_models::models_list_json(rows));
}

std::string gemini_model_answer(const GatewayOptions& options, std::string_view path,
                                RequestLog* log) {
  if (!options.unified_config) {
    log_request_rejected(log, 501, "gemini_models_unsupported");
    return gemini_error_reply_bytes(501,
                                    "GET /v1beta/models needs the unified gateway; this launch "
                                    "exposes the Codex discovery bridge only");
  }
  const auto parsed = gemini_models::parse_models_path(path);
  const auto* one = std::get_if<gemini_models::OneModel>(&parsed);
  if (!one) {
    log_request_rejected(log, 400, "gemini_model_missing_name");
    return gemini_error_reply_bytes(400,
                                    "the path must be /v1beta/models or /v1beta/models/<model>");
  }
  std::string_view name = one->name;
  if (name.starts_with("models/")) name.remove_prefix(7);
  for (const auto* row : advertised_rows(options)) {
    if (*row->slot_name != name) continue;
    if (auto entry = gemini_models::model_entry_json(*row)) {
      return response_bytes(200, "application/json", strict_json::to_text(*entry));
    }
  }
  log_request_rejected(log, 404, "gemini_model_not_found");
  return gemini_error_reply_bytes(404, "model not found: " + std::string(name));
}

std::optional<GenerateContentPath> parse_generate_content_path(std::string_view rest) {
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view model = common::utf8::trim_white_space(rest.substr(0, colon));
  if (model.starts_with("models/")) model.remove_prefix(7);
  const std::string_view action = rest.substr(colon + 1);
  if (model.empty()) return std::nullopt;
  if (action == "generateContent") return GenerateContentPath{std::string(model), false};
  if (action == "streamGenerateContent") return GenerateContentPath{std::string(model), true};
  return std::nullopt;
}

std::string count_tokens_bridge_answer(RequestLog* log) {
  log_request_rejected(log, 404, "token_counting_unsupported");
  return response_bytes(404, "application/json", kTokenCountingBridgeBody);
}

CountTokensDecision count_tokens_decision(std::string_view body) {
  const auto doc = strict_json::parse_document(body);
  if (!doc || !doc->is_object()) return {false, {}, error_response_bytes(400)};
  const auto model = doc->find("model");
  if (model == doc->end() || !model->is_string()) return {false, {}, error_response_bytes(400)};
  std::string name = model->get<std::string>();
  const auto route_only = response_bytes(404, "application/json", kTokenCountingRouteBody);
  if (find_route_slot_model(name)) return {false, std::move(name), route_only};
  const auto* row = provider_catalog::find_model(name);
  const bool forwardable =
      !row || row->provider == ModelProvider::Claude || row->provider == ModelProvider::OpenRouter;
  if (!forwardable) return {false, std::move(name), route_only};
  if (name.starts_with(kSlotPrefix)) return {false, std::move(name), error_response_bytes(400)};
  return {true, std::move(name), {}};
}

}  // namespace dorv::codex_bridge
