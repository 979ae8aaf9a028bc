#pragma once
// A Messages tool's input schema as the parameters of a Responses function tool, and two small
// records read from answers: the backend's compaction answer and the session API's error body.
#include <optional>
#include <string>
#include <vector>

#include "gateway/messages_api/responses.hpp"
#include "strict_json/document.hpp"

namespace dorv::messages_api {

// Drops `$schema`, `cache_control` and `defer_loading` from the top level (each removal moves the
// last member into its place) and supplies `type` "object" and, for an object schema, empty
// `properties`; anything but an object gives {"type":"object","properties":{}}.
Json normalize_tool_schema(const strict_json::OptionalJson& input_schema);

// The function tool as compact JSON text: type, name, description (only when given),
// parameters, strict.
std::string write_responses_tool(const ResponsesTool& tool);

struct CompactResponse {
  std::vector<InputItem> output;
};
strict_json::Status read_json(strict_json::Reader& r, CompactResponse& out);
strict_json::Result<CompactResponse> parse_compact_response(std::string_view body);

struct ApiError {
  std::optional<std::string> code;
  std::optional<std::string> message;
};
strict_json::Status read_json(strict_json::Reader& r, ApiError& out);
// From the already parsed body (errors without position).
strict_json::Result<ApiError> read_api_error(const Json& body);

}  // namespace dorv::messages_api
