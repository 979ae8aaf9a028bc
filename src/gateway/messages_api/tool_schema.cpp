#include "gateway/messages_api/tool_schema.hpp"

#include "gateway/messages_api/messages_request.hpp"

namespace dorv::messages_api {
namespace {

namespace sj = strict_json;

constexpr sj::Field kCompactFields[] = {{"output"}};
constexpr sj::Record kCompactResponse{"struct CompactResponse", kCompactFields};
constexpr sj::Field kApiErrorFields[] = {{"code", sj::Presence::optional},
                                         {"message", sj::Presence::optional}};
constexpr sj::Record kApiError{"struct ApiError", kApiErrorFields};

}  // namespace

Json normalize_tool_schema(const std::optional<Json>& input_schema) {
  if (!input_schema || !input_schema->is_object()) {
    Json out = Json::object();
    out["type"] = "object";
    out["properties"] = Json::object();
    return out;
  }
  Json out = *input_schema;
  for (const char* key : {"$schema", "cache_control", "defer_loading"}) sj::remove_member(out, key);
  if (!out.contains("type")) out["type"] = "object";
  const Json& type = out["type"];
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
  return r.read_record(kCompactResponse,
                       [&](sj::Reader& f, std::size_t) { return f.read(out.output); });
}

sj::Result<CompactResponse> parse_compact_response(std::string_view body) {
  return sj::parse<CompactResponse>(body, kBodyJsonOptions);
}

sj::Status read_json(sj::Reader& r, ApiError& out) {
  return r.read_record(kApiError, [&](sj::Reader& f, std::size_t i) -> sj::Status {
    return i == 0 ? f.read(out.code) : f.read(out.message);
  });
}

sj::Result<ApiError> read_api_error(const Json& body) {
  return sj::from_document<ApiError>(body);
}

}  // namespace dorv::messages_api
