#pragma once
// The Messages answer of an upstream, restored into the dialect of a client that does not speak
// Messages: read whole (at most 64 MiB), its usage counted, translated by the dialect's
// translator and written as one chunk; an upstream refusal becomes the dialect's error shape.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/codex_bridge/api_key_proxy.hpp"
#include "gateway/codex_bridge/usage.hpp"

namespace dorv::codex_bridge {

inline constexpr std::size_t kTranslationBufferBytes = 67'108'864;

struct ClientContext {
  ClientDialect dialect = ClientDialect::messages;
  std::string model;  // as the client asked for it, reported when the answer names none
};

struct UpstreamHead {
  std::uint16_t status = 200;
  std::string content_type;
  std::optional<std::string> retry_after;
  std::optional<std::string> request_id;
};

// The translated body of a successful answer, or the translator's refusal text.
struct TranslatedAnswer {
  std::string body;
  std::optional<std::string> refusal;
};
TranslatedAnswer translate_for_client(const ClientContext& client, std::string_view body,
                                      bool event_stream);

// The message of an upstream refusal in the client's error shape.
std::string upstream_refusal_message(std::string_view body);

ProxyOutcome restore_client_answer(ClientConnection& client, const ClientContext& context,
                                   const UpstreamHead& head, std::string already_read,
                                   const BodyReader& read, const std::atomic<bool>& shutdown,
                                   UsageAccumulator* usage);

}  // namespace dorv::codex_bridge
