#include "daemon/http/openapi.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace dorv::daemon::http {

namespace {

using json = nlohmann::ordered_json;

// The base: paths up to the events route and the schemas' skeletons. openapi_document() adds the
// inject route, the path parameters, security, the remaining properties and every 401.
constexpr std::string_view kBase = R"json({
 "openapi": "3.1.0",
 "info": {"title": "dorv daemon API", "version": "v1"},
 "paths": {
  "/v1/health": {"get": {"responses": {"200": {"description": "healthy"}}}},
  "/v1/openapi.json": {"get": {"responses": {"200": {"description": "schema"}}}},
  "/v1/sessions": {
   "get": {"responses": {"200": {"description": "logical sessions", "content": {"application/json":
     {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/Session"}}}}}}},
   "post": {
    "requestBody": {"required": true, "content": {"application/json":
      {"schema": {"$ref": "#/components/schemas/CreateSession"}}}},
    "responses": {
     "201": {"description": "created", "content": {"application/json":
       {"schema": {"$ref": "#/components/schemas/Session"}}}},
     "400": {"$ref": "#/components/responses/Error"},
     "401": {"$ref": "#/components/responses/Error"},
     "409": {"$ref": "#/components/responses/Error"},
     "422": {"$ref": "#/components/responses/Error"}}}},
  "/v1/sessions/{id}": {
   "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "string"}}],
   "get": {"responses": {
     "200": {"description": "session", "content": {"application/json":
       {"schema": {"$ref": "#/components/schemas/Session"}}}},
     "404": {"$ref": "#/components/responses/Error"}}},
   "delete": {"responses": {
     "200": {"description": "terminated", "content": {"application/json":
       {"schema": {"$ref": "#/components/schemas/TerminalResponse"}}}},
     "404": {"$ref": "#/components/responses/Error"},
     "409": {"$ref": "#/components/responses/Error"}}}},
  "/v1/sessions/{id}/interrupt": {
   "post": {"responses": {
     "200": {"description": "interrupted", "content": {"application/json":
       {"schema": {"$ref": "#/components/schemas/InterruptResponse"}}}},
     "404": {"$ref": "#/components/responses/Error"},
     "409": {"$ref": "#/components/responses/Error"}}}},
  "/v1/sessions/{id}/turns": {
   "post": {
    "parameters": [{"name": "Idempotency-Key", "in": "header", "required": false,
      "schema": {"type": "string"}}],
    "requestBody": {"required": true, "content": {"application/json":
      {"schema": {"$ref": "#/components/schemas/TurnRequest"}}}},
    "responses": {
     "200": {"description": "idempotent replay", "content": {"application/json":
       {"schema": {"$ref": "#/components/schemas/TurnResponse"}}}},
     "202": {"description": "started", "content": {"application/json":
       {"schema": {"$ref": "#/components/schemas/TurnResponse"}}}},
     "400": {"$ref": "#/components/responses/Error"},
     "404": {"$ref": "#/components/responses/Error"},
     "409": {"$ref": "#/components/responses/Error"},
     "422": {"$ref": "#/components/responses/Error"}}}},
  "/v1/sessions/{id}/events": {
   "get": {
    "parameters": [
     {"name": "after", "in": "query", "schema": {"type": "integer", "minimum": 0}},
     {"name": "limit", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 128}}],
    "responses": {
     "200": {"description": "bounded cursor events", "content": {"application/json":
       {"schema": {"$ref": "#/components/schemas/EventsResponse"}}}},
     "400": {"$ref": "#/components/responses/Error"},
     "404": {"$ref": "#/components/responses/Error"}}}}
 },
 "components": {
  "schemas": {
   "CreateSession": {"type": "object", "required": ["backend", "cwd"], "properties": {
     "backend": {"enum": ["claude", "codex", "antigravity"]},
     "cwd": {"type": "string", "description": "existing directory; stored as canonical absolute path"},
     "name": {"type": "string"},
     "model": {"type": "string"},
     "safe": {"type": "boolean"}}},
   "Session": {"type": "object", "required": ["id", "backend", "cwd", "state", "generation"]},
   "TurnRequest": {"type": "object", "required": ["message"], "properties": {
     "message": {"type": "string", "minLength": 1, "maxLength": 65536},
     "interrupt_running": {"type": "boolean"}}},
   "TurnResponse": {"type": "object", "required": ["session_id", "turn_id", "status"]},
   "InterruptResponse": {"type": "object", "required": ["status", "forced"]},
   "TerminalResponse": {"type": "object", "required": ["status"]},
   "EventsResponse": {"type": "object", "required": ["events", "next_cursor", "retention_gap"],
    "properties": {
     "events": {"type": "array", "items": {"$ref": "#/components/schemas/Event"}},
     "next_cursor": {"type": "integer"},
     "retention_gap": {"type": "boolean"}}},
   "Event": {"type": "object", "required": ["cursor", "at_ms", "kind", "data"]},
   "Error": {"type": "object", "required": ["code", "message"]}
  },
  "responses": {"Error": {"description": "stable API error", "content": {"application/json":
    {"schema": {"$ref": "#/components/schemas/Error"}}}}}
 }
})json";

json type(std::string_view t) {
  return json{{"type", t}};
}
json error_ref() {
  return json{{"$ref", "#/components/responses/Error"}};
}
json json_content(std::string_view schema) {
  return json{{"application/json",
               json{{"schema", json{{"$ref", "#/components/schemas/" + std::string(schema)}}}}}};
}
json id_parameter() {
  return json{{"name", "id"}, {"in", "path"}, {"required", true}, {"schema", type("string")}};
}
json string_enum(std::initializer_list<std::string_view> values) {
  json e = json::array();
  for (auto v : values) e.push_back(v);
  return json{{"type", "string"}, {"enum", e}};
}
json array_of(json items) {
  return json{{"type", "array"}, {"items", std::move(items)}};
}
json message_property() {
  return json{{"type", "string"}, {"minLength", 1}, {"maxLength", 65536}};
}

}  // namespace

json openapi_document() {
  json doc;
  try {
    doc = json::parse(kBase);
  } catch (const json::exception&) {
    std::fputs("embedded OpenAPI is valid JSON\n", stderr);
    std::abort();
  }
  // Members are found again at each use: adding one may move its siblings (ordered storage).
  auto paths = [&]() -> json& { return doc["paths"]; };
  auto schemas = [&]() -> json& { return doc["components"]["schemas"]; };

  // 1. The inject route.
  json inject_body{{"required", true}, {"content", json_content("InjectRequest")}};
  json inject_responses;
  inject_responses["202"] = json{{"description", "accepted: queued, delivered or failed"},
                                 {"content", json_content("InjectResponse")}};
  for (auto s : {"400", "404", "409", "422"}) inject_responses[s] = error_ref();
  paths()["/v1/sessions/{id}/inject"] =
      json{{"post", json{{"requestBody", inject_body}, {"responses", inject_responses}}}};

  // 2. Path-level id parameters, after the operations.
  for (auto p : {"/v1/sessions/{id}/interrupt", "/v1/sessions/{id}/turns",
                 "/v1/sessions/{id}/events", "/v1/sessions/{id}/inject"})
    paths()[p]["parameters"] = json::array({id_parameter()});

  // 3. Security.
  doc["components"]["securitySchemes"] = json{
      {"bearerAuth",
       json{{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "opaque daemon capability"}}}};
  doc["security"] = json::array({json{{"bearerAuth", json::array()}}});

  // 4. The remaining properties and schemas.
  schemas()["Session"]["properties"] =
      json{{"schema_version", type("integer")},
           {"id", type("string")},
           {"backend", string_enum({"claude", "codex", "antigravity"})},
           {"cwd", type("string")},
           {"name", type("string")},
           {"resolved_settings", type("object")},
           {"provider_session_id", type("string")},
           {"state",
            string_enum({"starting", "running", "interrupting", "idle", "failed", "terminated"})},
           {"generation", type("integer")},
           {"current_turn_id", type("string")},
           {"created_at_ms", type("integer")},
           {"updated_at_ms", type("integer")},
           {"last_error", type("string")},
           {"turns", array_of(type("object"))},
           {"events", array_of(json{{"$ref", "#/components/schemas/Event"}})},
           {"next_event_cursor", type("integer")},
           {"idempotency", array_of(type("object"))},
           {"injections", array_of(type("object"))}};
  schemas()["InjectRequest"] = json{{"type", "object"},
                                    {"required", json::array({"message"})},
                                    {"properties", json{{"message", message_property()},
                                                        {"client_msg_id", type("string")},
                                                        {"interrupt", type("boolean")},
                                                        {"from", type("string")},
                                                        {"ticket", type("string")}}}};
  schemas()["InjectResponse"] = json{
      {"type", "object"},
      {"required", json::array({"accepted", "session_id", "seq", "state", "duplicate"})},
      {"properties",
       json{{"accepted", type("boolean")},
            {"session_id", type("string")},
            {"seq", type("integer")},
            {"state", string_enum({"queued", "delivering", "delivered", "failed", "superseded"})},
            {"turn_id", type("string")},
            {"error", type("string")},
            {"duplicate", type("boolean")}}}};
  schemas()["Event"]["properties"] = json{{"cursor", type("integer")},
                                          {"at_ms", type("integer")},
                                          {"turn_id", type("string")},
                                          {"kind", type("string")},
                                          {"data", json::object()}};
  schemas()["TurnResponse"]["properties"] =
      json{{"session_id", type("string")},
           {"turn_id", type("string")},
           {"generation", type("integer")},
           {"status", string_enum({"started", "replayed", "busy"})}};
  schemas()["InterruptResponse"]["properties"] =
      json{{"status", string_enum({"interrupted"})}, {"forced", type("boolean")}};
  schemas()["Error"]["properties"] = json{{"code", type("string")}, {"message", type("string")}};

  // 5. Every operation takes the bearer token, so every one may answer 401.
  for (auto& [path, item] : paths().items())
    for (auto op : {"get", "post", "delete"})
      if (item.contains(op) && item[op].contains("responses") && item[op]["responses"].is_object())
        item[op]["responses"]["401"] = error_ref();

  // 6. A stored record that cannot be read is a 409 of the reads.
  json corrupt{{"$ref", "#/components/responses/Error"}, {"description", "corrupt_session"}};
  paths()["/v1/sessions/{id}"]["get"]["responses"]["409"] = corrupt;
  paths()["/v1/sessions/{id}/events"]["get"]["responses"]["409"] = corrupt;
  return doc;
}

std::string openapi_document_text() {
  try {
    return openapi_document().dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

}  // namespace dorv::daemon::http
