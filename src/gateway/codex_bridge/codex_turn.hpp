#pragma once
// One Codex turn: a Messages request served through the Codex backend's Responses stream, either
// as Messages server-sent events relayed as they arrive or as one JSON answer. Turns of one
// bridge conversation run one after another under its lock; the store of conversations is
// bounded, and past its limit the least recently used idle conversation makes room.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/conversation.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/fuse.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/redaction.hpp"
#include "gateway/codex_bridge/request_log.hpp"
#include "gateway/codex_bridge/stream.hpp"
#include "route/codex_credentials/credentials.hpp"
#include "strict_json/optional_json.hpp"
#include "vantor_api/http.hpp"

namespace dorv::codex_bridge {

class ConversationStore {
 public:
  explicit ConversationStore(std::size_t limit, std::uint64_t item_limit = kHistoryItemLimit,
                             std::uint64_t byte_limit = kHistoryByteLimit)
      : limit_(limit == 0 ? 1 : limit), item_limit_(item_limit), byte_limit_(byte_limit) {}
  // The conversation of `id`, made when absent. At the limit the least recently used conversation
  // that no turn holds is dropped for it; "bridge conversation capacity reached" only when every
  // one is busy.
  common::Result<std::shared_ptr<Conversation>> acquire(const std::string& id);
  void clear();
  // Forgets every conversation whose id begins with `prefix` (one session's, main and agents).
  void remove_prefix(std::string_view prefix);
  std::size_t size() const;
  bool contains(const std::string& id) const;

 private:
  struct Slot {
    std::shared_ptr<Conversation> conversation;
    std::list<std::string>::iterator order;
  };
  mutable std::mutex mu_;
  std::size_t limit_;
  std::uint64_t item_limit_;
  std::uint64_t byte_limit_;
  std::list<std::string> order_;  // most recently used first
  std::unordered_map<std::string, Slot> slots_;
};

// What a turn needs of its gateway.
class CredentialLease;

struct TurnContext {
  const GatewayOptions& options;
  const std::atomic<bool>& shutdown;
  ConversationStore& conversations;
  FuseState& fuse;
  StatusSink& status;
  RequestLog* log = nullptr;
  bool synthetic_scope = false;  // client-token mode gave the request its own session id
  std::string_view instance_id;
  std::optional<std::string> agent_id;
};

// The upstream of one turn and its defaults.
struct CodexUpstream {
  std::string base_url;       // what the relay calls' URLs are made from
  std::string authorization;  // the whole header value
  // ChatGPT-Account-ID and the credential's own headers, sent after the fixed ones.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // The credential the gateway resolved itself (none with a configured base URL): what one
  // recovery after a rejected token starts from.
  std::shared_ptr<const codex_credentials::UpstreamCredential> credential;
  std::string default_model;
  std::optional<std::string> default_effort;
  std::chrono::milliseconds read_timeout{300'000};
  // How long a Codex attempt may wait for its first content before it is tried again (zero: no
  // limit); one streamed call has an hour in all.
  std::chrono::milliseconds call_timeout{300'000};
  // A ChatGPT subscription asks the client version resolver for the version it announces.
  bool dynamic_version = false;
  // The request's redaction session: each attempt's access token joins its redacted strings.
  RedactionSession* redaction = nullptr;
  // The gateway's registry of upstream sockets, which its shutdown cuts.
  std::shared_ptr<vantor_api::http::SocketWatch> sockets;
  // The credential this request holds from the gateway's cache; back in the cache when done.
  std::shared_ptr<CredentialLease> lease;
};
// The backend of the options' base URL with the placeholder credential; without one the
// resolved Codex credential (the subscription login, else a permitted OPENAI_API_KEY), whose
// failure is a credentials failure.
common::Result<CodexUpstream, PipelineError> codex_upstream_settings(const GatewayOptions& options);

// "continuation" when some message of the body is the assistant's, else "initial".
std::string request_phase(std::string_view body);
// A body with "tools": [] and neither "thinking" nor "context_management" is a side request: its
// own conversation, keyed by the hash of its "system".
std::optional<std::string> side_conversation_key(std::string_view body,
                                                 std::string_view conversation_id);
// "msg_" and 16 URL-safe characters of random; "msg_dorv_bridge" when the source fails.
std::string new_message_id();

struct TurnOutcome {
  std::optional<TurnUsage> usage;
  std::string model;
  strict_json::OptionalJson answer;  // the Messages JSON answer of a collected turn
  // A collected stream that ended with an error event: its type and message.
  std::optional<std::pair<std::string, std::string>> error_event;
  strict_json::OptionalJson request_summary;  // of the Responses request sent
  std::uint64_t repaired_count = 0;   // outputs rewritten after a compaction elided their call
  std::uint64_t pending_outputs = 0;  // outputs picked up from before the client's current turn
  // The turn fitted no longer in the history's limits: the caller clears the conversation.
  bool history_not_retained = false;
};
// Writes one Messages event frame; false when the client can no longer be written to.
using FrameSink = std::function<bool(std::string_view frame)>;

// Translates the body into a Responses request whose input is the conversation's stored items
// with the client's new ones, sends it (retrying transient failures and one rejected credential
// while nothing has reached the client; compacting the history once when the backend refuses it
// for its length), hands the translated events to `sink`, or collects them when there is none,
// and keeps the turn's items and the answer's output in the conversation. `conversation` is
// locked by the caller.
common::Result<TurnOutcome, PipelineError> run_codex_turn(
    const CodexUpstream& upstream, std::string_view body, const std::string& message_id,
    const std::string& conversation_id, const TurnContext& context, const FrameSink* sink,
    Conversation& conversation);
// The items the backend compacts `items` into: compaction items only.
common::Result<std::vector<nlohmann::ordered_json>, PipelineError> compact_history(
    const CodexUpstream& upstream, const messages_api::ResponsesRequest& request,
    const std::vector<nlohmann::ordered_json>& items, const std::string& conversation_id,
    const std::atomic<bool>& cancel);

// Serves one Messages request on the Codex road and answers it on `request`. With a redaction
// session the body's secrets never reach the backend and the answer gets them back.
void serve_codex_turn(http_server::Request request, const TurnContext& context, std::string body,
                      bool stream, std::string conversation_id, std::uint8_t route_variant,
                      RedactionSession* redaction = nullptr);
// The same turn written to `writer`: the client's connection or a capture in memory.
void serve_codex_turn(AnswerWriter& writer, const TurnContext& context, std::string body,
                      bool stream, std::string conversation_id, std::uint8_t route_variant,
                      RedactionSession* redaction = nullptr);

}  // namespace dorv::codex_bridge
