#pragma once
// Responses clients served through the Messages dialect: a Responses request (instructions,
// input items, tools, tool choice) into a Messages request, and a Messages answer, whole or as an
// event stream, into a Responses response object or its stream events.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/openai_ingress/chat_request.hpp"

namespace dorv::responses_ingress {

using openai_ingress::IngressError;
using openai_ingress::IngressTurn;
using openai_ingress::Json;

// --- requests ---
common::Result<Json, IngressError> responses_request_to_messages(std::string_view body);
common::Result<void, IngressError> translate_input_items(const Json& items,
                                                         std::vector<Json>& system,
                                                         std::vector<IngressTurn>& turns);
Json text_block(std::string_view text);
// A base64 image block of a data URL, a URL image block otherwise; null without an address.
Json image_part_to_block(const Json& part);
struct DataUrl {
  std::string media_type;
  std::string data;
};
std::optional<DataUrl> parse_data_url(std::string_view text);
// A text, or a list of blocks; null content never comes back.
common::Result<Json, IngressError> tool_output_content(const Json* output);
std::string concat_text_fields(const Json& list);

// --- answers ---
struct ResponseEnvelope {
  std::string id;
  std::string model;
  std::vector<Json> output;
  std::uint64_t created_at = 0;
};
ResponseEnvelope new_response_envelope(std::string model);
Json response_object(const ResponseEnvelope& envelope, std::string_view status,
                     const Json& incomplete_details, const Json& usage);

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
};
void read_usage(Usage& usage, const Json* value);
Json usage_object(const Usage& usage);
// {"reason": ...} for a stop reason that leaves the answer incomplete, else null.
Json incomplete_details_for_stop_reason(std::string_view stop_reason);

// Item ids of one answer: a block's own id, else the prefix and the clock second, with a counter
// after the first so that no two items of one answer share an id.
class ItemIds {
 public:
  std::string next(std::string_view prefix, const Json& block);

 private:
  std::set<std::string> used_;
};

Json output_text_part(std::string_view text);
Json message_item(std::string_view id, std::string_view text);
Json reasoning_item(std::string_view id, std::string_view summary, std::string_view encrypted);
Json function_call_item(std::string_view id, std::string_view call_id, std::string_view name,
                        std::string_view arguments);

common::Result<Json, IngressError> messages_response_to_responses(
    std::string_view body, const std::optional<std::string>& fallback_model);
common::Result<std::string, IngressError> responses_body_from_messages(
    const std::optional<std::string>& fallback_model, std::string_view body);

struct OpenOutputItem {
  enum class Kind : std::uint8_t { text, reasoning, function_call } kind = Kind::text;
  std::string id;
  std::string text;  // text, reasoning summary or arguments
  std::string signature;
  std::string call_id;
  std::string name;
};

struct ResponsesStreamState {
  ResponseEnvelope shell;
  std::string stop_reason;
  std::uint64_t next_sequence_number = 0;
  std::map<std::uint64_t, OpenOutputItem> open_items;
  std::map<std::string, std::uint32_t> output_indices;
  Usage usage;
  std::uint32_t item_count = 0;
  bool finished = false;
  ItemIds ids;
};

std::vector<Json> translate_stream_line(ResponsesStreamState& state, std::string_view line);
std::vector<Json> finish_stream(ResponsesStreamState& state);
std::vector<Json> responses_events_from_messages_sse(
    const std::optional<std::string>& fallback_model, std::string_view body);
std::string responses_sse_from_messages(const std::optional<std::string>& fallback_model,
                                        std::string_view body);

}  // namespace dorv::responses_ingress
