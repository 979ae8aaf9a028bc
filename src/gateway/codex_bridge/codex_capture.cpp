#include "gateway/codex_bridge/codex_capture.hpp"

#include <span>

#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/unified_config.hpp"

namespace dorv::codex_bridge {

ProxyOutcome serve_captured_codex_turn(ClientConnection& client, const ClientContext& dialect,
                                       const TurnContext& context, std::string body, bool stream,
                                       std::string conversation_id, RedactionSession* redaction) {
  std::string captured;
  AnswerWriter capture(captured, kCodexCaptureBytes);
  serve_codex_turn(capture, context, std::move(body), stream, std::move(conversation_id),
                   kRouteCodex, redaction);
  const auto refuse = [&](std::string message) {
    (void)client.write(dialect_error_bytes(dialect.dialect, 502, message));
    return ProxyOutcome{true, 502, {}};
  };
  // An answer past the buffer is refused whole, never restored from its first part.
  if (capture.overflowed()) {
    return refuse("upstream response exceeded the " + std::to_string(kTranslationBufferBytes) +
                  "-byte translation buffer");
  }
  auto answer = read_captured_answer(captured);
  if (!answer) {
    return refuse("the Codex route produced no readable answer: " + answer.error().message());
  }
  UpstreamHead head;
  head.status = answer->status;
  head.content_type = answer->content_type;
  const BodyReader nothing_more =
      [](std::span<char>) -> common::Result<std::size_t, RelayReadError> { return std::size_t{0}; };
  // The turn has already counted its usage; restoring it must not count it twice.
  return restore_client_answer(client, dialect, head, std::move(answer->body), nothing_more,
                               context.shutdown, nullptr);
}

}  // namespace dorv::codex_bridge
