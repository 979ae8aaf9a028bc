#pragma once
// Messages and Gemini generateContent, the Gemini upstream's side: a Messages request into a
// Gemini request (contents, system instruction, function declarations and calling mode,
// generation settings with thinking, the fixed safety settings), and a Gemini answer, whole or
// streamed, back into a Messages response or its events. Pure functions over JSON values as read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace dorv::gemini_ingress {

using Json = nlohmann::ordered_json;

// What the conversion keeps from one message to the next, fresh for each request.
struct ToolUseIndex {
  std::vector<std::string> pending_ids;  // calls of assistant messages no user message followed
  std::map<std::string, std::string> names_by_id;  // the tool's name as sent, not cleaned
};

// The messages as Gemini contents, or the description of the first block that has no part.
common::Result<std::vector<Json>> messages_to_gemini_contents(ToolUseIndex& index,
                                                              const Json& messages);
// ASCII letters, digits, "_" and "-" kept, every other character one "_", at most 64 of them.
std::string clean_function_name(std::string_view name);
// One text part for a non-blank string, else none.
std::vector<Json> text_parts_of(std::string_view text);

enum class GeminiRequestErrorKind : std::uint8_t {
  NotAnObject,
  NoModel,
  NoMessages,
  UnsupportedPart
};
struct GeminiRequestError {
  GeminiRequestErrorKind kind = GeminiRequestErrorKind::NotAnObject;
  std::string part;  // what cannot become a part
  std::string message() const;
};
// `model_override` empty: the request's own model.
common::Result<Json, GeminiRequestError> translate_gemini_request(std::string_view model_override,
                                                                  std::string_view body);

struct GeminiUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  friend bool operator==(const GeminiUsage&, const GeminiUsage&) = default;
};

enum class GeminiResponseErrorKind : std::uint8_t { NotAnObject, MalformedFunctionCall };
struct GeminiResponseError {
  GeminiResponseErrorKind kind = GeminiResponseErrorKind::NotAnObject;
  std::string message() const;
};

// `fallback_model` empty: none.
common::Result<Json, GeminiResponseError> translate_gemini_response(
    std::string_view body, std::string_view fallback_model);
// The compact JSON of the translated response, or of the Messages error object; never fails.
std::string gemini_response_wire_body(std::string_view body, std::string_view fallback_model);
Json gemini_tool_use_block(const Json& function_call, std::uint64_t call_number);
std::string gemini_stop_reason(std::string_view finish_reason, bool saw_function_call);
std::optional<GeminiUsage> gemini_usage_from_metadata(const Json& value);
Json gemini_usage_json(const GeminiUsage& usage);
Json gemini_error_object(const GeminiResponseError& error);

// One streamed Gemini answer turned into Messages events, chunk by chunk.
class GeminiUpstreamStreamState {
 public:
  explicit GeminiUpstreamStreamState(std::string fallback_model)
      : model_(std::move(fallback_model)) {}
  std::vector<Json> translate_chunk(const Json& chunk);
  std::vector<Json> finish();
  std::vector<Json> translate_sse_line(std::string_view line);
  // Every event of the body, the stream ended after its last line.
  std::vector<Json> translate_body(std::string_view body);

 private:
  enum class OpenBlock : std::uint8_t { none, text, thinking, tool_use };
  void start_block(OpenBlock kind, Json block, std::vector<Json>& out);
  void close_block(std::vector<Json>& out);
  Json delta(Json body) const;

  std::string model_;
  std::string id_ = "msg_gemini";
  std::string finish_reason_;
  std::uint64_t block_index_ = 0;
  GeminiUsage usage_;
  std::uint64_t tool_calls_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool saw_tool_use_ = false;
  OpenBlock open_ = OpenBlock::none;
};

// "event: <type>\ndata: <event>\n\n" per event; empty for a stream without data chunks.
std::string gemini_stream_wire_body(std::string_view fallback_model, std::string_view body);

}  // namespace dorv::gemini_ingress
