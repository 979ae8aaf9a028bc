#pragma once
// The gateway-kept state of one Codex conversation: the exact Responses items of its earlier
// turns (with the backend's encrypted reasoning and its function calls), where the client's next
// request picks up, and the marks the compaction routes leave. Also the canonical input of a turn
// (the stored items between the current request's developer messages and its new items), the
// check that every function call in it has its output, and the compaction request and answer.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gateway/codex_bridge/request_log.hpp"
#include "gateway/codex_translate/translate.hpp"
#include "gateway/messages_api/responses.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::codex_bridge {

using Item = nlohmann::ordered_json;

// Route kind of a conversation whose turns named none.
inline constexpr std::uint8_t kRouteKindUnset = 5;
inline constexpr std::uint64_t kHistoryItemLimit = 16'384;
inline constexpr std::uint64_t kHistoryByteLimit = 67'108'864;

struct HistoryEntry {
  strict_json::OptionalJson item;  // never none
  std::uint64_t size = 0;  // bytes of the item's compact JSON text, measured once
};

struct Conversation {
  std::mutex mu;  // held for the whole turn
  bool rollback_armed = false;
  std::uint64_t rollback_length = 0;
  bool resume_known = false;
  std::uint64_t resume_position = 0;
  std::vector<HistoryEntry> history;
  std::optional<codex_translate::TurnContinuation> continuation;
  std::uint64_t conversation_limit = 32;
  std::uint64_t history_item_limit = kHistoryItemLimit;
  std::uint64_t history_byte_limit = kHistoryByteLimit;
  std::uint64_t history_bytes = 0;
  std::uint8_t compaction_mark = 0;
  std::uint8_t route_kind = kRouteKindUnset;
};

// Result codes of the history operations; `conversation_error_text` names them.
enum ConversationCode : std::uint8_t {
  kInvalidConversationId = 0,
  kCapacityReached = 1,
  kEntryTooLarge = 2,
  kHistoryFull = 3,
  kAccepted = 4,
};
std::string conversation_error_text(std::uint8_t code);

std::vector<Item> history_values(const Conversation& c);
// Appends `first` then `second` when every entry fits the limits; the continuation and the
// resume position go, since the history now holds the turn.
std::uint8_t append_history(Conversation& c, const std::vector<Item>& first,
                            const std::vector<Item>& second);
// Replaces the whole history (a compaction) and disarms the rollback; a refused list changes
// nothing.
std::uint8_t replace_history(Conversation& c, const std::vector<Item>& items);
// Forgets the history and where the client stood; the rollback and the compaction mark stay.
void reset_conversation(Conversation& c);
// After the agent's own compaction: back to the compacted items, or empty when the compaction
// could not be done. True when anything changed.
bool finish_compaction(Conversation& c);
// Where this request's answer will sit in the client's next request.
void record_turn_position(Conversation& c, std::uint64_t start, std::uint64_t message_count);
// A turn on another route than the conversation's last empties it first; true when it did.
bool adopt_route_kind(Conversation& c, std::uint8_t route_kind);

// "message", "reasoning", "compaction", "function_call", "function_call_output" or "other".
std::string_view classify_item_type(const Item& item);
bool is_developer_message(const Item& item);
std::vector<Item> developer_messages(const std::vector<Item>& items);
std::vector<Item> non_developer_items(const std::vector<Item>& items);

using OpenCallCounts = std::unordered_map<std::string, std::uint64_t>;
// True when `item` is an output that answered one of the open calls.
bool consume_open_call(OpenCallCounts& open, const Item& item);

struct CanonicalInput {
  std::vector<Item> input;       // what the backend is sent
  std::vector<Item> turn_items;  // what the turn adds to the history when it succeeds
  std::uint64_t pending_outputs = 0;
};
CanonicalInput build_canonical_input(const std::vector<Item>& history,
                                     const std::vector<Item>& request_input,
                                     const std::vector<Item>& turn_items);

struct ContinuationViolation {
  std::string source;  // "canonical_history" or "pending_input_extraction"
  std::uint64_t input_count = 0;
  std::map<std::string, std::uint64_t> input_kinds;
  std::uint64_t function_call_count = 0;
  std::uint64_t function_call_output_count = 0;
  std::uint64_t unmatched_call_count = 0;
  std::uint64_t unmatched_output_count = 0;
};
std::optional<ContinuationViolation> check_continuation(const std::vector<Item>& items,
                                                        const std::vector<Item>& pending);

// An event record of a conversation: `ts_ms`, `event` and its `conversation_scope`.
Item conversation_event(std::string_view name, std::string_view conversation_id);
// The two continuation events, in the event log and, with DORV_CODEX_BRIDGE_DEBUG=1, on
// standard error.
void log_continuation_failure(const ContinuationViolation& v, std::string_view conversation_id,
                              RequestLog* log);
void log_pending_outputs_event(RequestLog* log, std::string_view conversation_id,
                               std::uint64_t count);

// The body of a compaction call, or none for an empty history.
std::optional<std::string> compact_request_body(const messages_api::ResponsesRequest& request,
                                                const std::vector<Item>& items);
// The compaction codes of a turn error: 1 no output, 2 malformed, 3 unsupported output.
enum class CompactionFailure : std::uint8_t { no_input = 0, no_output, malformed, unsupported };
std::string_view compaction_failure_text(CompactionFailure f);
// The `output` of a compaction answer as the new history: compaction items only.
common::Result<std::vector<Item>, CompactionFailure> compact_output_items(std::string_view body);
// The same rule over the output items the upstream client already read.
common::Result<std::vector<Item>, CompactionFailure> compaction_items(std::vector<Item> items);

}  // namespace dorv::codex_bridge
