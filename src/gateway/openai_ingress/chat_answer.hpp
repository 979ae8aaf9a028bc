#pragma once
// Messages answers into Chat Completions answers: one complete answer into a chat.completion,
// an event stream into chat.completion.chunk objects and the framed body the route sends.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gateway/openai_ingress/chat_request.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::openai_ingress {

struct MessagesUsage {
  std::optional<std::uint64_t> thinking_tokens;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  bool seen = false;
};

// Merges one Messages `usage` object; members missing or not non-negative integers keep theirs.
void read_messages_usage(MessagesUsage& usage, const Json* value);
Json chat_usage(const MessagesUsage& usage);
std::string finish_reason_for(std::string_view stop_reason);
// A reasoning detail of a signed thinking block or a redacted one, or null.
Json reasoning_detail(const Json& block, std::uint64_t index);

common::Result<Json, IngressError> chat_completion_from_messages(
    std::string_view body, const std::optional<std::string>& fallback_model);
common::Result<std::string, IngressError> chat_completion_body(
    const std::optional<std::string>& fallback_model, std::string_view body);

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  std::uint64_t tool_index = 0;
};

struct ChatStreamState {
  MessagesUsage usage;
  std::string model;
  std::string id;
  std::string stop_reason;
  std::uint64_t created = 0;
  std::map<std::uint64_t, PendingToolCall> pending_tool_calls;
  std::map<std::uint64_t, strict_json::OptionalJson> pending_thinking;  // never none
  std::uint64_t next_tool_index = 0;
  bool usage_sent = false;
};

std::vector<Json> translate_stream_event(ChatStreamState& state, const Json& event);
std::vector<Json> translate_sse_line(ChatStreamState& state, std::string_view line);
std::vector<Json> translate_sse_text(ChatStreamState& state, std::string_view body);
std::vector<Json> chat_chunks_from_sse(const std::optional<std::string>& fallback_model,
                                       std::string_view body);
// "data: <chunk>\n\n" per chunk, then "data: [DONE]\n\n".
std::string chat_stream_body(const std::optional<std::string>& fallback_model,
                             std::string_view body);
Json chat_chunk(const ChatStreamState& state, Json delta, const std::optional<std::string>& finish);
Json content_chunk(const ChatStreamState& state, std::string_view text);

// The JSON of one `data:` line of a Messages stream. Comments, `event:`, `id:` and `retry:` lines,
// "[DONE]" and lines that are not JSON give nothing.
std::optional<Json> data_line_event(std::string_view line);

// Compact JSON; text that is not UTF-8 is replaced, never thrown on.
std::string compact(const Json& value);

}  // namespace dorv::openai_ingress
