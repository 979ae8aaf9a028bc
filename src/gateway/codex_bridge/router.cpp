/*
 * Decides from a parsed request head who may pass, which conversation a request belongs to and
 * which route serves it. The functions keep no state; their results depend on their arguments and
 * on the constant route table. check_gateway_token() is the one that changes its input: in
 * client-token mode a match removes the credentials from the head, so a second check of the same
 * head would fail. Conversation ids are built from hashes of client-sent ids, which keeps them
 * short and within a plain alphabet.
 */
#include "gateway/codex_bridge/router.hpp"

#include <array>

#include "common/ascii.hpp"
#include "common/sha256.hpp"

namespace dorv::codex_bridge {
namespace {

using common::ascii::iequals;

// Compares ranges directly instead of using isalnum(), whose answer depends on the locale and
// which must not be given a negative char.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

struct Row {
  std::string_view method;
  std::string_view path;
  Route route;
  bool prefix = false;  // the path continues past this text
};

// Searched from the top, and the first match wins. A prefix row ends in "/", so it does not match
// the list path beside it: "/v1/models" is models, "/v1/models/x" is model.
constexpr std::array<Row, 23> kRoutes{{
    {"GET", "/healthz", Route::health},
    {"HEAD", "/healthz", Route::health_head},
    {"HEAD", "/v1/messages", Route::messages_head},
    {"GET", "/v1/models", Route::models},
    {"GET", "/v1/models/", Route::model, true},
    {"GET", "/v1beta/models", Route::gemini_models},
    {"GET", "/v1beta/models/", Route::gemini_model, true},
    {"GET", "/_dorv/route/status", Route::route_status},
    {"POST", "/v1/messages", Route::messages},
    {"POST", "/v1/messages/count_tokens", Route::count_tokens},
    {"POST", "/v1/responses", Route::responses},
    {"POST", "/v1/responses/compact", Route::responses_compact},
    {"POST", "/v1/completions", Route::completions},
    {"POST", "/v1/chat/completions", Route::chat_completions},
    {"POST", "/v1/images/generations", Route::image_generations},
    {"POST", "/v1/images/edits", Route::image_edits},
    {"POST", "/v1/alpha/search", Route::search},
    {"POST", "/backend-api/codex/alpha/search", Route::search},
    {"POST", "/_dorv/route/clear", Route::route_clear},
    {"POST", "/_dorv/context/clear", Route::context_clear},
    {"POST", "/_dorv/context/compact", Route::context_compact},
    {"POST", "/_dorv/context/compact-finished", Route::context_compact_finished},
    {"POST", "/v1beta/models/", Route::gemini_generate, true},
}};

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered, not returned at once, so the time does not show where the first
    // one lies. 'a' (0x61) against 'c' (0x63) sets 0x02 in diff, and no later byte can clear it.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

bool check_gateway_token(TokenMode mode, std::string_view token, RequestHead& head) {
  switch (mode) {
    case TokenMode::client_token: {
      const std::pair<std::string, std::string>* presented = nullptr;
      std::size_t count = 0;
      for (const auto& h : head.headers) {
        if (iequals(h.first, "authorization") || iequals(h.first, "x-api-key")) {
          ++count;
          presented = &h;
        }
      }
      // Exactly one credential header is accepted: with two, the check and a later reader might
      // each pick a different one. An empty gateway token matches nobody in this mode.
      if (count != 1 || token.empty()) return false;
      std::string_view value = presented->second;
      if (iequals(presented->first, "authorization")) {
        if (!value.starts_with("Bearer ")) return false;
        value.remove_prefix(7);
      }
      if (!constant_time_equal(value, token)) return false;
      // presented and value point into head.headers, so the headers may be erased only after the
      // comparison. The parsed copy in head.authorization is cleared too, or the credential would
      // survive there.
      std::erase_if(head.headers, [](const auto& h) {
        return iequals(h.first, "authorization") || iequals(h.first, "x-api-key");
      });
      head.authorization.reset();
      return true;
    }
    case TokenMode::unified:
      // The first header of this name decides; a later one is not looked at. The head stays
      // unchanged.
      for (const auto& h : head.headers) {
        if (iequals(h.first, "X-Dorv-Gateway-Token")) return constant_time_equal(h.second, token);
      }
      return false;
    case TokenMode::discovery:
      if (!head.authorization) return false;
      return constant_time_equal(*head.authorization, "Bearer " + std::string(token));
  }
  return false;
}

std::string_view token_mismatch_reason(bool unified) {
  return unified ? "gateway_token_mismatch" : "bearer_mismatch";
}

bool valid_conversation_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!id_char(c)) return false;
  }
  return true;
}

std::string short_hash(std::string_view text) {
  return common::sha256::to_hex(common::sha256::digest(text)).substr(0, 16);
}

ConversationIdentity session_conversation_id(const std::optional<std::string>& session_id,
                                             const std::optional<std::string>& agent_id) {
  // Session "abc" without an agent gives the id "session-ba7816bf8f01cfea-main" and the scope
  // "session-ba7816bf8f01cfea-". The session's agents share that scope as the start of their ids,
  // so one prefix finds them all. An agent id counts as soon as it is present, even when empty.
  if (session_id && !session_id->empty()) {
    std::string scope = "session-" + short_hash(*session_id) + "-";
    std::string id = agent_id ? scope + "agent-" + short_hash(*agent_id) : scope + "main";
    return {std::move(id), std::move(scope)};
  }
  if (!agent_id) return {"bridge-session", "bridge-session"};
  return {"bridge-session-agent-" + short_hash(*agent_id), "bridge-session-"};
}

// The key goes in as it is, not hashed: "k1" gives "bridge-k1-main", so the caller's key must
// itself fit the id alphabet and length.
ConversationIdentity fallback_conversation_id(std::string_view key,
                                              const std::optional<std::string>& agent_id) {
  std::string scope = "bridge-" + std::string(key) + "-";
  std::string id = agent_id ? scope + "agent-" + short_hash(*agent_id) : scope + "main";
  return {std::move(id), std::move(scope)};
}

ConversationIdentity request_conversation_identity(const RequestHead& head,
                                                   const std::optional<std::string>& synthetic,
                                                   std::string_view instance_id) {
  // An empty session id counts as absent; otherwise all clients sending one would share a
  // conversation.
  if (head.session_id && !head.session_id->empty()) {
    return session_conversation_id(head.session_id, head.agent_id);
  }
  if (synthetic) return fallback_conversation_id(*synthetic, head.agent_id);
  return fallback_conversation_id(instance_id, head.agent_id);
}

std::string_view route_path(std::string_view path) {
  // Without a "?", find() returns npos and substr() keeps the whole path.
  return path.substr(0, path.find('?'));
}

Route match_route(std::string_view method, std::string_view path) {
  const std::string_view p = route_path(path);
  for (const auto& row : kRoutes) {
    if (row.method != method) continue;
    // GET "/v1/models/x?y=1" is cut to "/v1/models/x", fails the exact "/v1/models" row and
    // matches the prefix row after it.
    if (row.prefix ? p.starts_with(row.path) : p == row.path) return row.route;
  }
  return Route::unrouted;
}

}  // namespace dorv::codex_bridge
