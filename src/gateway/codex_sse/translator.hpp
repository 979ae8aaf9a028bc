#pragma once
// The Codex backend's Responses event stream as the Messages event stream an agent CLI reads: a
// state machine fed one upstream event at a time that gives back the Messages event texts it
// produces (message_start, text, thinking and tool_use blocks with their deltas, message_delta
// with the stop reason and usage, message_stop, or one error event). It blocks on nothing and
// does no I/O; after the finish or an error it produces nothing more.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gateway/codex_sse/line_buffer.hpp"
#include "gateway/codex_sse/stream_error.hpp"

namespace dorv::codex_sse {

// One upstream function call.
struct ToolCallSlot {
  std::string arguments;  // gathered so far
  std::optional<std::string> call_id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> block_index;  // once its tool_use block started
  std::size_t sent = 0;                      // bytes of `arguments` written as input deltas
  bool done = false;                         // its block was stopped; never started again
};

enum class ThinkingState : std::uint8_t { none, open, open_with_signature };

struct CodexStreamTranslator {
  std::string model;
  std::string message_id;
  std::vector<std::uint32_t> open_blocks;  // in start order
  std::vector<ToolCallSlot> tool_calls;
  std::optional<std::string> stop_reason;
  ThinkingState thinking = ThinkingState::none;
  std::string pending_signature;  // with open_with_signature
  std::uint64_t summary_parts = 0;
  std::uint32_t thinking_index = 0;
  std::optional<InvalidRequestDiagnostic> diagnostic;
  // (output index, content index) -> block index; entries stay after the block stopped.
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint32_t> text_blocks;
  std::unordered_map<std::string, std::size_t> slot_keys;   // -> position in tool_calls
  std::unordered_map<std::string, std::string> tool_names;  // upstream name -> client's name
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint32_t next_index = 0;
  bool message_started = false;
  bool finished = false;
  bool tool_call_seen = false;
  bool text_delta_seen = false;
  bool usage_seen = false;
  bool error_seen = false;
  bool account_error = false;
  bool auth_error = false;
  // The error event's type and text, as the client was shown them.
  std::optional<std::pair<std::string, std::string>> error;
};

CodexStreamTranslator new_translator(std::string model, std::string message_id,
                                     std::unordered_map<std::string, std::string> tool_names);
// The Messages event texts one upstream event produces, in order.
std::vector<std::string> translate_event(CodexStreamTranslator& t, const SseEvent& event);
// Open blocks stopped, message_delta and message_stop (message_start first when none was sent).
std::vector<std::string> finish_events(CodexStreamTranslator& t);
// Open blocks stopped and one error event; `error` is the upstream's error data, or null for a
// stream that broke off.
std::vector<std::string> error_events(CodexStreamTranslator& t,
                                      const nlohmann::ordered_json& error);
// The Messages stop reason of a terminal event ("response.completed" or "response.incomplete").
std::string stop_reason_for(const CodexStreamTranslator& t, const nlohmann::ordered_json& data,
                            std::string_view type);

}  // namespace dorv::codex_sse
