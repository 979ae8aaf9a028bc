/*
 * Checks the OpenAPI document that the daemon builds. One test writes it to a temporary folder and
 * has a small Python script validate it against the OpenAPI 3.1 schema. The other compares member
 * order, response codes and schema fragments with fixed values. It works on ordered JSON, so a
 * change of order that means nothing to a JSON reader still fails here.
 */
#include "daemon/http/openapi.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"

namespace dorv::daemon::http {
namespace {

using json = nlohmann::ordered_json;

// Gives the member names in the order they were inserted, which ordered_json keeps; the default
// nlohmann type would sort them and hide a change of order. The value must be an object, since
// key() throws for an array.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(DaemonOpenApi, PassesTheOpenApi31SchemaValidator) {
  namespace fs = std::filesystem;
  fs::path schema = fs::path(DORV_TEST_SOURCE_DIR) / "third_party" / "test-tools" / "oas31-schema" /
                    "schema.json";
  ASSERT_TRUE(fs::exists(schema)) << "run scripts/setup: " << schema;
  test::TempDir dir("dorv-openapi");
  auto doc = dir.path() / "openapi.json";
  // The temporary stream is closed, and so flushed, at the end of the statement, before Python
  // opens the file.
  std::ofstream(doc) << openapi_document_text();
  // The validator also proves it fails: a copy without `info.version` must be refused.
  auto broken = dir.path() / "broken.json";
  auto b = openapi_document();
  b["info"].erase("version");
  std::ofstream(broken) << b.dump();
  std::string script = dir.path() / "check.py";
  // Takes the schema and the document as arguments, prints each violation and exits with 1 if
  // there were some.
  std::ofstream(script) << "import json, sys, jsonschema\n"
                           "s = json.load(open(sys.argv[1]))\n"
                           "v = jsonschema.Draft202012Validator(s)\n"
                           "errs = list(v.iter_errors(json.load(open(sys.argv[2]))))\n"
                           "for e in errs: print(e.message)\n"
                           "sys.exit(1 if errs else 0)\n";
  // The raw wait status is enough here, because it is zero only for a normal exit with code 0.
  auto run = [&](const fs::path& file) {
    std::string cmd = "python3 " + script + " " + schema.string() + " " + file.string();
    return std::system(cmd.c_str());
  };
  EXPECT_EQ(run(doc), 0);
  // A missing python3 or jsonschema module would give a non-zero result too, so this check means
  // something only together with the one before it.
  EXPECT_NE(run(broken), 0);
}

TEST(DaemonOpenApi, MemberOrderAndTheSweeps) {
  auto doc = openapi_document();
  EXPECT_EQ(keys(doc),
            (std::vector<std::string>{"openapi", "info", "paths", "components", "security"}));
  EXPECT_EQ(doc["security"].dump(), R"([{"bearerAuth":[]}])");
  EXPECT_EQ(keys(doc["paths"]),
            (std::vector<std::string>{"/v1/health", "/v1/openapi.json", "/v1/sessions",
                                      "/v1/sessions/{id}", "/v1/sessions/{id}/interrupt",
                                      "/v1/sessions/{id}/turns", "/v1/sessions/{id}/events",
                                      "/v1/sessions/{id}/inject"}));
  EXPECT_EQ(keys(doc["paths"]["/v1/sessions/{id}"]),
            (std::vector<std::string>{"parameters", "get", "delete"}));
  // Here "parameters" comes after the operation, while in the path above it comes first; the order
  // is fixed path by path.
  EXPECT_EQ(keys(doc["paths"]["/v1/sessions/{id}/turns"]),
            (std::vector<std::string>{"post", "parameters"}));
  // The double braces make an object with one member; single braces would make an array of two
  // strings.
  const json error_ref = {{"$ref", "#/components/responses/Error"}};
  for (auto& [path, item] : doc["paths"].items())
    for (auto& [op, body] : item.items()) {
      // "parameters" stands beside the operations of a path but is an array, and looking up
      // "responses" in it would throw.
      if (op == "parameters") continue;
      EXPECT_EQ(body["responses"]["401"], error_ref) << path << " " << op;
    }
  EXPECT_EQ(keys(doc["paths"]["/v1/health"]["get"]["responses"]),
            (std::vector<std::string>{"200", "401"}));
  EXPECT_EQ(keys(doc["paths"]["/v1/sessions"]["post"]["responses"]),
            (std::vector<std::string>{"201", "400", "401", "409", "422"}));
  // The codes stand in the order they were added, not by number: 401 follows 404 here.
  EXPECT_EQ(keys(doc["paths"]["/v1/sessions/{id}"]["get"]["responses"]),
            (std::vector<std::string>{"200", "404", "401", "409"}));
  EXPECT_EQ(doc["paths"]["/v1/sessions/{id}"]["get"]["responses"]["409"].dump(),
            R"({"$ref":"#/components/responses/Error","description":"corrupt_session"})");
  // The 409 of delete is the bare reference, while the 409 of get adds a description, so the two
  // must not be merged.
  EXPECT_EQ(doc["paths"]["/v1/sessions/{id}"]["delete"]["responses"]["409"], error_ref);
  EXPECT_EQ(doc["paths"]["/v1/sessions/{id}/events"]["get"]["responses"]["409"]["description"],
            "corrupt_session");
  EXPECT_EQ(keys(doc["paths"]["/v1/sessions/{id}/inject"]["post"]["responses"]),
            (std::vector<std::string>{"202", "400", "404", "409", "422", "401"}));

  const auto& schemas = doc["components"]["schemas"];
  EXPECT_EQ(keys(schemas),
            (std::vector<std::string>{"CreateSession", "Session", "TurnRequest", "TurnResponse",
                                      "InterruptResponse", "TerminalResponse", "EventsResponse",
                                      "Event", "Error", "InjectRequest", "InjectResponse"}));
  // The status member is required, but no properties are described, so this schema accepts a
  // status of any type and further members.
  EXPECT_EQ(schemas["TerminalResponse"].dump(), R"({"type":"object","required":["status"]})");
  EXPECT_EQ(schemas["CreateSession"]["properties"]["backend"].dump(),
            R"({"enum":["claude","codex","antigravity"]})");
  // An empty schema accepts any JSON value as event data.
  EXPECT_EQ(schemas["Event"]["properties"]["data"].dump(), "{}");
  EXPECT_EQ(keys(schemas["Session"]), (std::vector<std::string>{"type", "required", "properties"}));
  EXPECT_EQ(keys(doc["components"]),
            (std::vector<std::string>{"schemas", "responses", "securitySchemes"}));
  EXPECT_EQ(
      doc["components"]["securitySchemes"].dump(),
      R"({"bearerAuth":{"type":"http","scheme":"bearer","bearerFormat":"opaque daemon capability"}})");
  EXPECT_EQ(openapi_document_text(), openapi_document_text());
}

}  // namespace
}  // namespace dorv::daemon::http
