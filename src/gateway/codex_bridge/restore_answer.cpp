/*
 * Turns a whole upstream answer into one the client's dialect can read. restore_client_answer()
 * reads the rest of the body, feeds the usage counter, then either wraps an upstream refusal in
 * the dialect's error shape or passes the body to translate_for_client(). Nothing reaches the
 * client until the body is complete and translated, so each failure on the way can still be sent
 * as a proper error status.
 */
#include "gateway/codex_bridge/restore_answer.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/completions_ingress/completions.hpp"
#include "gateway/gemini_client_ingress/client.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"
#include "gateway/responses_ingress/responses.hpp"

namespace dorv::codex_bridge {
namespace {

// The write's result is dropped: the outcome carries the status that was meant for the client,
// even if the client has gone.
ProxyOutcome answer_with(ClientConnection& client, std::uint16_t status, std::string bytes) {
  (void)client.write(bytes);
  return {true, status, {}};
}

}  // namespace

TranslatedAnswer translate_for_client(const ClientContext& client, std::string_view body,
                                      bool event_stream) {
  // An empty model name is passed on as absent, so that a translator taking the optional can tell
  // "not named" from a name. The gemini translators take the plain string instead, empty or not.
  const std::optional<std::string> model =
      client.model.empty() ? std::nullopt : std::optional<std::string>(client.model);
  switch (client.dialect) {
    case ClientDialect::chat_completions:
    case ClientDialect::messages:
      // The stream translators return a body and no refusal; only the whole-body ones can fail,
      // and their error text becomes the refusal.
      if (event_stream) return {openai_ingress::chat_stream_body(model, body), std::nullopt};
      if (auto b = openai_ingress::chat_completion_body(model, body))
        return {std::move(*b), {}};
      else
        return {{}, b.error().message()};
    case ClientDialect::completions:
      if (event_stream)
        return {completions_ingress::completion_stream_body(body, model), std::nullopt};
      if (auto c = completions_ingress::text_completion_from_messages(body, model))
        return {openai_ingress::compact(*c), std::nullopt};
      else
        return {{}, c.error().message()};
    case ClientDialect::gemini:
      if (event_stream)
        return {gemini_client_ingress::stream_route_body(client.model, body), std::nullopt};
      if (auto g = gemini_client_ingress::messages_response_to_gemini(client.model, body))
        return {openai_ingress::compact(*g), std::nullopt};
      else
        return {{}, g.error().message()};
    case ClientDialect::responses:
      if (event_stream)
        return {responses_ingress::responses_sse_from_messages(model, body), std::nullopt};
      if (auto r = responses_ingress::responses_body_from_messages(model, body))
        return {std::move(*r), std::nullopt};
      else
        return {{}, r.error().message()};
    default:
      break;
  }
  // Reached by a dialect without a case above; the caller turns this refusal into a 502.
  return {{}, std::string("answers in this client's dialect cannot be restored in this build")};
}

// Parses without exceptions, so a body that is not JSON falls through to the fixed texts. The
// nested message wins over the top-level one: {"error":{"message":"a"},"message":"b"} gives "a".
std::string upstream_refusal_message(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string())
        return m->get<std::string>();
    }
    if (auto m = doc.find("message"); m != doc.end() && m->is_string())
      return m->get<std::string>();
  }
  return body.empty() ? "the upstream route returned an empty failure body"
                      : "the upstream route refused this turn";
}

ProxyOutcome restore_client_answer(ClientConnection& client, const ClientContext& context,
                                   const UpstreamHead& head, std::string body,
                                   const BodyReader& read, const std::atomic<bool>& shutdown,
                                   UsageAccumulator* usage) {
  const bool event_stream =
      common::ascii::lower(head.content_type).find("text/event-stream") != std::string::npos;
  const auto too_large = [&] {
    return answer_with(client, 502,
                       dialect_error_bytes(context.dialect, 502,
                                           "upstream response exceeded the " +
                                               std::to_string(kTranslationBufferBytes) +
                                               "-byte translation buffer"));
  };
  const auto cut = [&](std::string_view why) {
    return answer_with(
        client, 502,
        dialect_error_bytes(context.dialect, 502,
                            "upstream response could not be read: " + std::string(why)));
  };
  std::array<char, 8192> buf{};
  // The body starts with the bytes the caller has already read. A body of exactly the limit goes
  // round once more, since only a read of 0 bytes proves that it has ended; one byte past the
  // limit stops the loop and leads to the 502 below.
  while (body.size() <= kTranslationBufferBytes) {
    // A body cut part-way, by the upstream or by shutdown, is no answer: the client is told,
    // never given half of one as whole.
    if (shutdown.load()) return cut("gateway shutting down");
    auto n = read(buf);
    if (!n) return cut(n.error().text);
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  if (body.size() > kTranslationBufferBytes) return too_large();
  // Fed before the status is looked at, so a refusal's body goes through the counter as well.
  if (usage) usage->feed(body);
  // The upstream's own status is kept for a refusal, while failures that arise here are answered
  // with 502.
  if (head.status >= 400) {
    return answer_with(
        client, head.status,
        dialect_error_bytes(context.dialect, head.status, upstream_refusal_message(body)));
  }
  auto translated = translate_for_client(context, body, event_stream);
  if (translated.refusal) {
    return answer_with(
        client, 502,
        dialect_error_bytes(context.dialect, 502, not_a_messages_body(*translated.refusal)));
  }
  // Head, translated body and the empty chunk that ends a chunked body go out in a single write.
  // The status is 200 whatever the upstream's status below 400 was.
  const std::string bytes =
      relay_head_bytes(200, event_stream ? "text/event-stream" : "application/json",
                       head.retry_after, head.request_id, translated.body) +
      chunk_bytes({});
  (void)client.write(bytes);
  return {true, 200, {}};
}

}  // namespace dorv::codex_bridge
