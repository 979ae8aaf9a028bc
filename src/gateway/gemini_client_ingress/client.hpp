#pragma once
// Gemini generateContent clients served through the Messages dialect: a Gemini request (contents,
// generation settings, thinking, tools, tool config) into a Messages request, and a Messages
// answer, whole or as an event stream, into Gemini response objects or chunks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "strict_json/optional_json.hpp"

namespace dorv::gemini_client_ingress {

using Json = nlohmann::ordered_json;

enum class GeminiClientErrorKind : std::uint8_t {
  not_json_object,
  missing_model,
  missing_contents,
  untranslatable_content,
  unsupported_on_messages_route,
  untranslatable_part,
};
struct GeminiClientError {
  GeminiClientErrorKind kind = GeminiClientErrorKind::not_json_object;
  std::string text;
  std::string message() const;
};

common::Result<Json, GeminiClientError> translate_request(std::string_view model_override,
                                                          bool stream, std::string_view body);
common::Result<std::vector<Json>, GeminiClientError> contents_to_messages(const Json& request);
Json text_block(std::string_view text);

common::Result<Json, GeminiClientError> messages_response_to_gemini(std::string_view fallback_model,
                                                                    std::string_view body);
// None without a value; any value, null among them, gives the counts.
std::optional<Json> usage_metadata(const Json* usage);
std::string finish_reason(const std::string* stop_reason);
Json invalid_argument_error(std::string_view message);

struct PendingFunctionCall {
  std::string name;
  std::string arguments;
  std::optional<std::string> id;
};

class GeminiStreamState {
 public:
  explicit GeminiStreamState(std::string model) : model_(std::move(model)) {}
  std::vector<Json> translate_body(std::string_view body);
  std::vector<Json> on_line(std::string_view line);
  std::vector<Json> on_event(const Json& event);
  std::vector<Json> finish();
  Json content_chunk(Json parts) const;

 private:
  std::string model_;
  std::string response_id_;
  std::optional<std::string> stop_reason_;
  strict_json::OptionalJson usage_metadata_;
  std::map<std::uint64_t, PendingFunctionCall> pending_calls_;
  bool started_ = false;
  bool finished_ = false;
};

// "data: <chunk>\n\n" per chunk; empty without chunks.
std::string stream_route_body(std::string_view fallback_model, std::string_view body);

}  // namespace dorv::gemini_client_ingress
