#pragma once
// What the gateway's router decides from a request head: whether the token matches (in the
// three modes, compared in time that depends only on the length), which conversation the request
// belongs to, and which route serves it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::codex_bridge {

// The parsed head of one request.
struct RequestHead {
  std::string method;
  std::string path;                                          // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order, names as sent
  std::string body_prefix;
  std::optional<std::string> authorization;  // the last `authorization`
  std::optional<std::string> session_id;     // the last `x-claude-code-session-id`
  std::optional<std::string> agent_id;       // the last `x-claude-code-agent-id`
  std::uint64_t content_length = 0;
};

// True when both are equal; every byte is compared once the lengths agree.
bool constant_time_equal(std::string_view a, std::string_view b);

enum class TokenMode : std::uint8_t {
  client_token,  // the serve command: one `authorization: Bearer <t>` or `x-api-key: <t>`
  unified,       // X-Dorv-Gateway-Token
  discovery,     // the Codex discovery bridge: the last authorization is "Bearer <t>"
};

// Checks the presented token. In client-token mode a match also strips the client's credential
// headers, so that no handler forwards them upstream.
bool check_gateway_token(TokenMode mode, std::string_view gateway_token, RequestHead& head);
// The request-log reason of a mismatch.
std::string_view token_mismatch_reason(bool unified);

// A bridge conversation id: 1 to 128 ASCII letters, digits, ".", "_" and "-".
bool valid_conversation_id(std::string_view id);

// (conversation id, scope prefix).
struct ConversationIdentity {
  std::string id;
  std::string scope;
  friend bool operator==(const ConversationIdentity&, const ConversationIdentity&) = default;
};
// The lowercase hex of the first 8 bytes of the SHA-256 of `text`.
std::string short_hash(std::string_view text);
ConversationIdentity session_conversation_id(const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& agent_id);
ConversationIdentity fallback_conversation_id(std::string_view key,
                                              const std::optional<std::string>& agent_id);
// From the head's session id when present and not empty, else the synthetic session id, else
// the instance id.
ConversationIdentity request_conversation_identity(const RequestHead& head,
                                                   const std::optional<std::string>& synthetic,
                                                   std::string_view instance_id);

enum class Route : std::uint8_t {
  unrouted,
  health,
  health_head,
  messages_head,
  models,
  model,
  gemini_models,
  gemini_model,
  route_status,
  messages,
  count_tokens,
  responses,
  responses_compact,
  completions,
  chat_completions,
  image_generations,
  image_edits,
  search,
  route_clear,
  context_clear,
  context_compact,
  context_compact_finished,
  gemini_generate,
};
// The path before its first "?".
std::string_view route_path(std::string_view path);
// Methods and paths compared exactly, letter case included.
Route match_route(std::string_view method, std::string_view path);

}  // namespace dorv::codex_bridge
