// The small replies for clients of other dialects, the relayed dialect error, the Messages
// failure answer and the in-band failure record.
#include "gateway/codex_bridge/dialect_replies.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/codex_bridge/codex_routes.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "gateway/gemini_client_ingress/error.hpp"
#include "gateway/openai_ingress/error_body.hpp"

namespace dorv::codex_bridge {
namespace {

// Each status runs through both dialects' tables side by side, since they do not group statuses
// alike. For example, 422 is an invalid request in the OpenAI shape but INTERNAL in the Gemini
// one, and 504 is a plain api_error there but DEADLINE_EXCEEDED here.
TEST(DialectReplies, ErrorShapesByStatus) {
  struct Row {
    std::uint16_t status;
    std::string_view openai;
    std::string_view gemini;
  };
  for (const Row& r :
       {Row{400, "invalid_request_error", "INVALID_ARGUMENT"},
        Row{401, "authentication_error", "UNAUTHENTICATED"},
        Row{403, "permission_error", "PERMISSION_DENIED"}, Row{404, "not_found_error", "NOT_FOUND"},
        Row{422, "invalid_request_error", "INTERNAL"},
        Row{429, "rate_limit_error", "RESOURCE_EXHAUSTED"}, Row{500, "api_error", "INTERNAL"},
        Row{501, "service_unavailable_error", "UNIMPLEMENTED"}, Row{502, "api_error", "INTERNAL"},
        Row{503, "service_unavailable_error", "UNAVAILABLE"},
        Row{504, "api_error", "DEADLINE_EXCEEDED"}}) {
    EXPECT_EQ(openai_ingress::error_type(r.status), r.openai) << r.status;
    EXPECT_EQ(gemini_client_ingress::gemini_status_name(r.status), r.gemini) << r.status;
  }
  // Messages with quotes or a line break must come out escaped, or the reply would not be valid
  // JSON. The whole response is compared, head included.
  EXPECT_EQ(gemini_error_reply_bytes(404, "no \"x\""),
            response_bytes(404, "application/json",
                           R"({"error":{"code":404,"message":"no \"x\"","status":"NOT_FOUND"}})"));
  EXPECT_EQ(error_field_reply_bytes(502, "say \"hi\"\n"),
            response_bytes(502, "application/json", R"({"error":"say \"hi\"\n"})"));
}

// The relayed error uses chunked framing: one chunk with the JSON, then the zero chunk that ends
// the body. The reason phrase is the fixed word Upstream and not the usual one for 429.
TEST(DialectReplies, RelayedDialectError) {
  const std::string openai =
      R"({"error":{"message":"m","type":"rate_limit_error","param":null,"code":null}})";
  EXPECT_EQ(dialect_error_bytes(ClientDialect::responses, 429, "m"),
            "HTTP/1.1 429 Upstream\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                chunk_bytes(openai) + "0\r\n\r\n");
  // The Gemini error sits inside the chunk framing, so the test searches for the JSON and does not
  // compare the full bytes.
  EXPECT_NE(dialect_error_bytes(ClientDialect::gemini, 502, "m")
                .find(R"({"error":{"code":502,"message":"m","status":"INTERNAL"}})"),
            std::string::npos);
  EXPECT_EQ(not_a_messages_body("bad"), "upstream response was not a Messages body: bad");
}

// The first half turns a pipeline error into complete response bytes, the second half builds the
// log record for a failure that arrived inside an answer.
TEST(DialectReplies, FailureAnswerAndInBandRecord) {
  PipelineError e;
  e.kind = FailureKind::status;
  e.status.status = 429;
  e.status.failure_class = FailureClass::Exhausted;
  // Only resets_in is set, so Retry-After has to come from it: 3,600,000 ms become 3600 seconds.
  // The exhausted class makes the error type billing_error, where a passing 429 would be a rate
  // limit.
  e.status.resets_in = std::chrono::milliseconds(3'600'000);
  const std::string bytes = upstream_failure_bytes(e, nullptr);
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << bytes;
  EXPECT_NE(bytes.find("\r\nRetry-After: 3600\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(R"({"type":"error","error":{"type":"billing_error","message":)"),
            std::string::npos)
      << bytes;

  // The missing code must appear as null and not be left out, and the request shape is embedded as
  // given.
  auto record = in_band_failure_record({"quota", std::nullopt, std::string("req-1")}, "initial",
                                       Json::object({{"items", 3}}));
  // The clock value is overwritten so that the text can be compared. Assigning to an existing key
  // keeps its place at the front.
  record["ts_ms"] = 0;
  EXPECT_EQ(record.dump(),
            R"({"ts_ms":0,"event":"in_band_upstream_failure","upstream_status":400,)"
            R"("category":"quota","code":null,"request_id":"req-1","phase":"initial",)"
            R"("request_shape":{"items":3}})");
}

// Only keys of a top-level object are removed, so the array comes back untouched although its
// element has the key. When there is nothing to remove, the text is returned as received, spaces
// included, without being parsed and written anew.
TEST(DialectReplies, SearchBodyLosesOnlyTheCacheKeys) {
  EXPECT_EQ(strip_prompt_cache_fields("not json"), "not json");
  EXPECT_EQ(strip_prompt_cache_fields(R"({ "q" : 1 })"), R"({ "q" : 1 })");
  EXPECT_EQ(strip_prompt_cache_fields(R"([{"prompt_cache_key":1}])"),
            R"([{"prompt_cache_key":1}])");
  // The last member takes the place of a removed one.
  EXPECT_EQ(strip_prompt_cache_fields(R"({"prompt_cache_key":"k","a":1,"b":2})"),
            R"({"b":2,"a":1})");
  // The removed key was the last one here, so no other member moves.
  EXPECT_EQ(strip_prompt_cache_fields(R"({"a":1,"prompt_cache_retention":"24h"})"), R"({"a":1})");
}

}  // namespace
}  // namespace dorv::codex_bridge
