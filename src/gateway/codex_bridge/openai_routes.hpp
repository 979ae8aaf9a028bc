#pragma once
// The unified gateway's routes for clients of the OpenAI dialects: the body read and checked,
// translated into a Messages request, the payload rules applied, and the dispatch answering in
// the client's own dialect.
#include <string>

#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/router.hpp"

namespace dorv::codex_bridge {

// POST /v1/chat/completions.
void serve_chat_completions_route(http_server::Request request, const TurnContext& context,
                                  const RequestHead& head, std::string conversation_id);

}  // namespace dorv::codex_bridge
