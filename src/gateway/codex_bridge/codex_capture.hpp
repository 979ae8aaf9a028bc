#pragma once
// A Codex turn for a client that does not speak Messages: the turn's whole answer is captured in
// memory (never on a socket another local process could reach), read back as one HTTP answer and
// restored into the client's dialect, so Chat Completions, Completions, Responses and Gemini
// clients are served on the Codex route as they are on the API-key routes.
#include <string>

#include "gateway/codex_bridge/api_key_proxy.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/redaction.hpp"
#include "gateway/codex_bridge/restore_answer.hpp"

namespace dorv::codex_bridge {

// The capture holds the body (at most the translation buffer) and its head and chunk framing.
inline constexpr std::size_t kCodexCaptureBytes =
    kTranslationBufferBytes + kTranslationBufferBytes / 8;

// Serves the turn and answers `client` in its dialect; the outcome carries the status it got.
ProxyOutcome serve_captured_codex_turn(ClientConnection& client, const ClientContext& dialect,
                                       const TurnContext& context, std::string body, bool stream,
                                       std::string conversation_id,
                                       RedactionSession* redaction = nullptr);

}  // namespace dorv::codex_bridge
