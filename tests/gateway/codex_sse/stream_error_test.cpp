// In-stream failures of the Codex backend as the client sees them: the error type by code and
// type, the fixed texts, the account flags and the invalid-request diagnostic.
#include "gateway/codex_sse/stream_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dorv::codex_sse {
namespace {

using Json = nlohmann::ordered_json;

TEST(StreamErrorClass, ByCodeAndType) {
  struct Case {
    // The parsed JSON may hold the code at the top, under "error" or under "response.error"; the
    // table has rows for each place.
    const char* data;
    const char* type;
    // A fixed text per class. The row with "secret words" shows that the upstream's own message is
    // not passed on.
    const char* message;
    // account marks a failure of the upstream account, such as used-up quota or refused
    // credentials; auth marks the credentials alone. A rate limit sets neither.
    bool account, auth;
    // Expected for invalid requests only. It holds the class, the code when it is a known one, and
    // the request id when it is not empty, so the unknown code "odd" and the empty request_id both
    // become nullopt.
    std::optional<InvalidRequestDiagnostic> diagnostic;
  };
  // The type can outrank the code: insufficient_quota gives billing_error alone, but next to the
  // type invalid_request it gives invalid_request_error and no account flag. The word
  // invalid_request also differs by place: as a type it means malformed_request, as a bare code
  // unknown_invalid_request.
  const Case cases[] = {
      {"null", "api_error", "upstream provider error", false, false, std::nullopt},
      {R"({"code":"insufficient_quota","message":"secret words"})", "billing_error",
       "upstream account quota exhausted -- check your plan usage, or switch providers with "
       "--claude",
       true, false, std::nullopt},
      {R"({"response":{"error":{"code":"rate_limit_exceeded"}}})", "rate_limit_error",
       "upstream rate limited this request", false, false, std::nullopt},
      {R"({"error":{"type":"authentication_error","code":"x"}})", "authentication_error",
       "upstream rejected the bridge's credentials", true, true, std::nullopt},
      {R"({"response":{"request_id":"r-1","error":{"code":"context_length_exceeded"}}})",
       "invalid_request_error", "upstream rejected this request because its context is too long",
       false, false, InvalidRequestDiagnostic{"context_length", "context_length_exceeded", "r-1"}},
      {R"({"error":{"type":"invalid_request","code":"odd"},"request_id":""})",
       "invalid_request_error", "upstream rejected an unsupported or malformed bridge request",
       false, false, InvalidRequestDiagnostic{"malformed_request", std::nullopt, std::nullopt}},
      {R"({"code":"invalid_request"})", "invalid_request_error",
       "upstream rejected the request as invalid (unclassified; enable "
       "DORV_CODEX_BRIDGE_DEBUG=1 for a safe diagnostic)",
       false, false,
       InvalidRequestDiagnostic{"unknown_invalid_request", std::nullopt, std::nullopt}},
      {R"({"error":{"code":"insufficient_quota","type":"invalid_request"}})",
       "invalid_request_error", "upstream rejected an unsupported or malformed bridge request",
       false, false, InvalidRequestDiagnostic{"malformed_request", std::nullopt, std::nullopt}},
      {R"({"error":{"code":"cyber_policy"}})", "invalid_request_error",
       "upstream rejected this request due to provider policy", false, false,
       InvalidRequestDiagnostic{"policy", "cyber_policy", std::nullopt}},
      // A number where the code is looked for first hides a later code.
      {R"({"error":{"code":429},"code":"rate_limit_exceeded"})", "api_error",
       "upstream provider error", false, false, std::nullopt},
      {R"({"type":"error","code":null,"message":null})", "api_error", "upstream provider error",
       false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows are independent, since the classifier gets nothing but the parsed object.
    const auto got = classify_stream_error(Json::parse(c.data));
    EXPECT_EQ(got.error_type, c.type) << c.data;
    EXPECT_EQ(got.message, c.message) << c.data;
    EXPECT_EQ(got.account_error, c.account) << c.data;
    EXPECT_EQ(got.auth_error, c.auth) << c.data;
    // Compares the whole optional, so a diagnostic that appears where none is wanted fails too.
    EXPECT_EQ(got.diagnostic, c.diagnostic) << c.data;
  }
}

}  // namespace
}  // namespace dorv::codex_sse
