#pragma once
// One request forwarded to an upstream that speaks the Messages dialect (the Messages API or an
// API-key provider): the admitted client headers, the gateway's own key when it holds one, one
// attempt over the upstream TLS settings without redirects, and the upstream's answer relayed with
// its own status. A transport failure is answered by the gateway; an answer cut by the upstream
// is left unterminated, so the client never takes it for complete. With error classification on,
// a refusal that says the route cannot serve the turn comes back as a verdict with nothing
// written, so the dispatch can try the next route.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/http_server/server.hpp"
#include "gateway/cache_heartbeat.hpp"
#include "gateway/codex_bridge/dialect_replies.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/fuse.hpp"
#include "gateway/codex_bridge/redaction.hpp"
#include "gateway/codex_bridge/stream.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {

class ClaudeCredentialSource;
class ConversationStore;
struct Conversation;

inline constexpr std::string_view kUpstreamTimeoutBody =
    R"({"error":{"type":"timeout_error","message":"upstream request timed out"}})";
static_assert(kUpstreamTimeoutBody.size() == 73);
inline constexpr std::string_view kUpstreamUnavailableBody =
    R"({"error":{"type":"api_error","message":"gateway upstream unavailable"}})";
static_assert(kUpstreamUnavailableBody.size() == 71);

// The client's connection: still a request until the first answer byte goes out, so a route that
// refused with nothing written can hand the request to the next road.
class ClientConnection {
 public:
  explicit ClientConnection(http_server::Request request) : request_(std::move(request)) {}
  http_server::RawWriter& writer();
  bool write(std::string_view bytes) { return writer().write(bytes); }
  bool answered() const { return !request_.has_value(); }
  // The request itself; none once the connection was handed over for writing.
  std::optional<http_server::Request> take_request();

 private:
  std::optional<http_server::Request> request_;
  http_server::RawWriter writer_;
};

struct ProxyRequest {
  std::string base_url;  // trailing "/" removed before the path is added
  std::string path;      // "/v1/messages" or "/v1/messages/count_tokens"
  std::string body;
  std::vector<std::pair<std::string, std::string>> client_headers;
  std::optional<std::string> api_key;  // sent as "Authorization: Bearer <key>"
  std::chrono::milliseconds timeout{300'000};
  std::uint8_t upstream_kind = kRouteClaude;
  bool classify_errors = false;
  // `serve`: the Messages API is reached with the gateway's own credential, never the client's.
  bool serve_mode = false;
  ClaudeCredentialSource* served_credential = nullptr;
  ClientDialect dialect = ClientDialect::messages;
  std::string client_model;  // a non-Messages client's model, reported when the answer has none
  // The conversation the call is bound to (none: unbound) and the route kind it remembers: the
  // dispatch's first route for every attempt of one request (none: `upstream_kind`).
  ConversationStore* conversations = nullptr;
  std::string conversation_id;
  std::optional<std::uint8_t> conversation_kind;
  // The gateway's usage totals, which the answer's reported usage joins.
  StatusSink* usage = nullptr;
  // Where the call's socket is registered so shutdown can cut it.
  std::shared_ptr<vantor_api::http::SocketWatch> sockets;
  // The body loses its secrets on the way up and the answer gets them back (none: unchanged).
  RedactionSession* redaction = nullptr;
  // The gateway's cache-health records: a conversation that changes route starts over.
  FuseState* cache_health = nullptr;
  // The prompt-cache heartbeat's registry (none: off); only "/v1/messages" calls report to it.
  std::shared_ptr<cache_heartbeat::HeartbeatState> heartbeat;
};

// The headers the cache heartbeat replays: the client's that go upstream, then the gateway key.
std::vector<std::pair<std::string, std::string>> heartbeat_request_headers(
    const std::vector<std::pair<std::string, std::string>>& client_headers,
    const std::optional<std::string>& api_key);

// The URL and headers the upstream receives.
std::string proxy_url(const ProxyRequest& request);
std::vector<std::pair<std::string, std::string>> proxy_headers(const ProxyRequest& request);

// A route failure and the cool-down it carries (1 s to 3600 s).
struct RouteVerdict {
  RouteState kind = RouteState::healthy;
  std::optional<std::chrono::milliseconds> cool_down;
};
// The verdict of a classified refusal; none for an answer that is not a route failure.
std::optional<RouteVerdict> route_failure_from_error(const StatusFailure& failure);

// Removes every entry equal to `position`, keeping the order of the rest.
void remove_skip_position(std::vector<std::uint64_t>& skip, std::uint64_t position);
// After a turn a Messages upstream answered for a conversation with Codex history: the client's
// messages of that turn stay in what the Codex route translates again when the conversation
// returns to it. A body the translation refuses changes nothing.
void follow_proxied_turn(Conversation& conversation, std::string_view body);

// Removes the tools whose "type" begins with "advisor_"; true when one went.
bool drop_advisor_tools(nlohmann::ordered_json& tools);
// A non-Anthropic upstream's body: advisor tools gone, with `tools` and `tool_choice` when none
// is left; the received bytes when nothing changed.
std::string strip_advisor_tools(std::string body);
// "anthropic-beta" without its "advisor-tool-" entries, left out when none remains.
std::vector<std::pair<std::string, std::string>> strip_advisor_betas(
    std::vector<std::pair<std::string, std::string>> headers);

// Whether a 200 answer can be shown: an event stream whose first data event ends within 8 KiB,
// or a JSON Messages answer of at most 16 MiB. `bytes` is what was read to decide.
struct AnswerStart {
  bool usable = false;
  std::string bytes;
};
AnswerStart check_answer_start(const BodyReader& read, std::string_view content_type);

struct ProxyOutcome {
  bool handled = true;  // an answer went to the client
  std::uint16_t status = 0;
  RouteVerdict failure;  // a route failure: nothing was written
};

ProxyOutcome proxy_messages_upstream(const ProxyRequest& request, ClientConnection& client,
                                     const std::atomic<bool>& shutdown);

}  // namespace dorv::codex_bridge
