#include "gateway/codex_bridge/openai_routes.hpp"

#include <nlohmann/json.hpp>

#include "gateway/codex_bridge/dialect_gates.hpp"
#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/dispatch.hpp"
#include "gateway/codex_bridge/messages_route.hpp"
#include "gateway/codex_bridge/request_log.hpp"
#include "gateway/completions_ingress/completions.hpp"
#include "gateway/gemini_client_ingress/client.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"
#include "gateway/openai_ingress/chat_request.hpp"
#include "gateway/responses_ingress/responses.hpp"

namespace dorv::codex_bridge {
namespace {

using Json = nlohmann::ordered_json;

void answer(http_server::Request& request, std::string bytes) {
  auto w = std::move(request).respond_raw();
  w.write(bytes);
}

void refuse(http_server::Request& request, const TurnContext& context, std::uint16_t status,
            std::string_view reason, std::string_view message) {
  log_request_rejected(context.log, status, reason);
  answer(request, openai_error_reply_bytes(status, message));
}

}  // namespace

void serve_openai_route(http_server::Request request, const TurnContext& context,
                        const RequestHead& head, std::string conversation_id,
                        ClientDialect dialect) {
  const auto& o = context.options;
  o.ingress_counter->fetch_add(1);
  auto read = request.read_body(static_cast<std::size_t>(o.max_body_bytes));
  if (!read) return refuse(request, context, 400, "request_body", "request body could not be read");
  const auto parsed = Json::parse(*read, nullptr, false);
  std::string client_model;
  if (dialect == ClientDialect::chat_completions) {
    if (parsed.is_discarded())
      return refuse(request, context, 400, "invalid_json", "request body is not valid JSON");
    if (!parsed.is_object() || !parsed.contains("model") || !parsed["model"].is_string())
      return refuse(request, context, 400, "missing_model", "request is missing a model");
    client_model = parsed["model"].get<std::string>();
    if (!o.unified_config) {
      return refuse(request, context, 501, "chat_completions_unsupported",
                    "POST /v1/chat/completions needs the unified gateway; this launch exposes the "
                    "Codex discovery bridge only");
    }
  } else {
    auto gate = dialect_gate(
        dialect == ClientDialect::responses ? DialectGate::responses : DialectGate::completions, o,
        *read, context.log);
    if (!gate.request) return answer(request, std::move(gate.answer));
    client_model = std::move(gate.request->model);
  }
  if (auto derived = derive_conversation_id(context, parsed)) conversation_id = std::move(*derived);
  auto translated = translate_openai_request(dialect, *read);
  if (!translated)
    return refuse(request, context, 400, "untranslatable_request", translated.error().message());
  // The payload rules apply in the dispatch, for the provider each attempt goes to.
  std::string body = openai_ingress::compact(*translated);
  dispatch_unified_request(std::move(request), context, head, std::move(body),
                           std::move(conversation_id), dialect, client_model);
}

void serve_gemini_generate_route(http_server::Request request, const TurnContext& context,
                                 const RequestHead& head, std::string conversation_id,
                                 std::string model, bool stream, std::string body) {
  auto translated = gemini_client_ingress::translate_request(model, stream, body);
  if (!translated) {
    log_request_rejected(context.log, 400, "untranslatable_request");
    return answer(request, gemini_error_reply_bytes(400, translated.error().message()));
  }
  if (auto derived = derive_conversation_id(context, Json::parse(body, nullptr, false)))
    conversation_id = std::move(*derived);
  std::string bytes = openai_ingress::compact(*translated);
  dispatch_unified_request(std::move(request), context, head, std::move(bytes),
                           std::move(conversation_id), ClientDialect::gemini, std::move(model));
}

common::Result<nlohmann::ordered_json, openai_ingress::IngressError> translate_openai_request(
    ClientDialect dialect, std::string_view body) {
  switch (dialect) {
    case ClientDialect::completions:
      return completions_ingress::translate_completions_request(body);
    case ClientDialect::responses:
      return responses_ingress::responses_request_to_messages(body);
    default:
      return openai_ingress::translate_chat_request(body);
  }
}

}  // namespace dorv::codex_bridge
