#pragma once
// The gates of the routes that take another dialect or count tokens: the checks made before a
// request is handed on, and the fixed refusals of the Codex discovery bridge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider_catalog.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/request_log.hpp"

namespace dorv::codex_bridge {

inline constexpr std::string_view kTokenCountingBridgeBody =
    R"({"error":{"type":"not_found_error","message":"token counting is not supported by the Codex bridge"}})";
static_assert(kTokenCountingBridgeBody.size() == 100);
inline constexpr std::string_view kTokenCountingRouteBody =
    R"({"error":{"type":"not_found_error","message":"token counting is not supported for this unified provider route"}})";
static_assert(kTokenCountingRouteBody.size() == 112);

// The catalog row whose slot name is the model, or whose "dorv-claude-" alias is (ASCII case
// ignored).
const provider_catalog::CatalogModel* find_route_slot_model(std::string_view model);

enum class DialectGate : std::uint8_t { responses, completions };

// A request that passed its gate: the model and the stream flag.
struct GatedRequest {
  std::string model;
  bool stream = false;
};
// POST /v1/responses or /v1/completions once the body was read: the request to hand over, or the
// answer (OpenAI-shaped) that refuses it.
struct GateOutcome {
  std::optional<GatedRequest> request;
  std::string answer;
};
GateOutcome dialect_gate(DialectGate gate, const GatewayOptions& options, std::string_view body,
                         RequestLog* log);

// GET /v1beta/models: the Gemini model list, or the Gemini-shaped 501 of the bridge.
std::string gemini_models_answer(const GatewayOptions& options, RequestLog* log);

// GET /v1beta/models/<name>: one advertised model in the Gemini dialect, or its Gemini-shaped
// refusal (501 in the bridge, 400 without a name, 404 for an unknown one).
std::string gemini_model_answer(const GatewayOptions& options, std::string_view path,
                                RequestLog* log);

// The model and action of POST /v1beta/models/<model>:<action> (the part after
// "/v1beta/models/"): the model trimmed and without one leading "models/", streaming for
// "streamGenerateContent"; none for another action or an empty model.
struct GenerateContentPath {
  std::string model;
  bool stream = false;
};
std::optional<GenerateContentPath> parse_generate_content_path(std::string_view rest);

// POST /v1/messages/count_tokens in the Codex discovery bridge, before any body byte is read.
std::string count_tokens_bridge_answer(RequestLog* log);

// What the token count of a unified gateway does with a body: forward it to the Messages API, or
// answer at once.
struct CountTokensDecision {
  bool forward = false;
  std::string model;
  std::string answer;  // when not forwarded
};
CountTokensDecision count_tokens_decision(std::string_view body);

}  // namespace dorv::codex_bridge
