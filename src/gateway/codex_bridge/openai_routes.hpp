#pragma once
// The unified gateway's routes for clients of the OpenAI dialects: the body read and checked,
// translated into a Messages request, the payload rules applied, and the dispatch answering in
// the client's own dialect.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/router.hpp"
#include "gateway/openai_ingress/ingress_error.hpp"

namespace dorv::codex_bridge {

// POST /v1/chat/completions, /v1/completions and /v1/responses, by the client's dialect.
void serve_openai_route(http_server::Request request, const TurnContext& context,
                        const RequestHead& head, std::string conversation_id,
                        ClientDialect dialect);

// POST /v1beta/models/<model>:generateContent or :streamGenerateContent on the unified gateway,
// the path's model and stream flag given.
void serve_gemini_generate_route(http_server::Request request, const TurnContext& context,
                                 const RequestHead& head, std::string conversation_id,
                                 std::string model, bool stream, std::string body);

// The Messages request of an OpenAI-dialect request body.
common::Result<nlohmann::ordered_json, openai_ingress::IngressError> translate_openai_request(
    ClientDialect dialect, std::string_view body);

}  // namespace dorv::codex_bridge
