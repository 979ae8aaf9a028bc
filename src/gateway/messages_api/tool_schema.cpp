/*
 * Shapes a tool's input schema for a function tool and reads two small answer records. Each record
 * is described once by a field lambda that pairs JSON keys with members; the read_json functions
 * run that description, and the parse functions reach them from body text or from a parsed
 * document.
 */
#include "gateway/messages_api/tool_schema.hpp"

#include <nlohmann/json.hpp>

#include "gateway/messages_api/messages_request.hpp"
#include "strict_json/fields.hpp"

namespace dorv::messages_api {
namespace {

namespace sj = strict_json;

constexpr auto compact_fields = [](auto& v, auto& o) { v("output", o.output); };
constexpr sj::Fields kCompactResponse{"struct CompactResponse", compact_fields};
constexpr auto api_error_fields = [](auto& v, auto& o) {
  v("code", o.code, sj::optional);
  v("message", o.message, sj::optional);
};
constexpr sj::Fields kApiError{"struct ApiError", api_error_fields};

}  // namespace

Json normalize_tool_schema(const strict_json::OptionalJson& input_schema) {
  if (!input_schema || !input_schema->is_object()) {
    Json out = Json::object();
    out["type"] = "object";
    out["properties"] = Json::object();
    return out;
  }
  Json out = *input_schema;
  for (const char* key : {"$schema", "cache_control", "defer_loading"}) sj::remove_member(out, key);
  // Runs before the properties check, so a schema without a type also gets properties: {} ends as
  // {"type":"object","properties":{}}, while {"type":"string"} stays as it is.
  if (!out.contains("type")) out["type"] = "object";
  const Json& type = out["type"];
  // type refers into out and is last used here; inserting properties may move out's members and
  // leave it dangling.
  if (type.is_string() && type.get_ref<const std::string&>() == "object" &&
      !out.contains("properties")) {
    out["properties"] = Json::object();
  }
  return out;
}

std::string write_responses_tool(const ResponsesTool& tool) {
  return sj::to_text(to_json(tool));
}

sj::Status read_json(sj::Reader& r, CompactResponse& out) {
  return kCompactResponse.read(r, out);
}

sj::Result<CompactResponse> parse_compact_response(std::string_view body) {
  return sj::parse<CompactResponse>(body, kBodyJsonOptions);
}

sj::Status read_json(sj::Reader& r, ApiError& out) {
  return kApiError.read(r, out);
}

sj::Result<ApiError> read_api_error(const Json& body) {
  return sj::from_document<ApiError>(body);
}

}  // namespace dorv::messages_api
