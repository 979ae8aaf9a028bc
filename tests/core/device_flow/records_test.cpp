/*
 * Feeds JSON bodies to the three readers of the device login: the device code reply, the token
 * reply and the discovery document. The first test fixes what counts as absent or ignorable, the
 * second what makes a body fail and which word the error message must contain.
 */
#include "core/device_flow/records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace df = dorv::device_flow;

TEST(DeviceFlowRecords, MissingAndNullFieldsReadAsEmptyOrAbsent) {
  auto code = df::read_device_code("{}");
  ASSERT_TRUE(code);
  // The concatenation is empty only if all three strings are.
  EXPECT_EQ(code->device_code + code->user_code + code->verification_uri, "");
  EXPECT_FALSE(code->verification_uri_complete || code->expires_in || code->interval);

  auto nulls = df::read_device_code(
      R"({"device_code":"d","interval":null,"expires_in":600,"verification_uri_complete":null})"
      "\n");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->device_code, "d");
  EXPECT_FALSE(nulls->interval);
  EXPECT_EQ(nulls->expires_in, 600u);

  // A refusal from the server still parses successfully, so callers have to look at the error
  // field before using the token.
  auto pending = df::read_token_response(R"({"error":"authorization_pending"})");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->error, "authorization_pending");
  EXPECT_EQ(pending->access_token, "");
  EXPECT_FALSE(pending->expires_in);

  auto grant = df::read_token_response(
      R"({"access_token":"a","refresh_token":"r","id_token":null,"token_type":"Bearer",)"
      R"("expires_in":18446744073709551615,"scope":["ignored"]})");
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->access_token, "a");
  EXPECT_EQ(grant->refresh_token, "r");
  EXPECT_FALSE(grant->id_token);
  // 18446744073709551615 is the largest 64-bit value and is kept exactly; one more is rejected in
  // the test below.
  EXPECT_EQ(grant->expires_in, UINT64_MAX);

  auto doc = df::read_discovery(
      R"({"issuer":"https://id.example","jwks_uri":"https://id.example/keys",)"
      R"("scopes_supported":["openid"],"token_endpoint":"https://id.example/token",)"
      R"("device_authorization_endpoint":"https://id.example/device","x":{"y":[1,2]}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->token_endpoint, "https://id.example/token");
  EXPECT_EQ(doc->device_authorization_endpoint, "https://id.example/device");
}

TEST(DeviceFlowRecords, MalformedDocumentsAreErrorsThatSayWhy) {
  struct Case {
    const char* body;
    const char* names;  // a word the message holds
  };
  // Null is an error for a plain string such as device_code, but reads as absent for the optional
  // interval above. The Device_Code row fails because of the text after the object.
  const std::vector<Case> cases = {
      {R"({"interval":-1})", "interval"},
      {R"({"interval":1.5})", "interval"},
      {R"({"expires_in":18446744073709551616})", "expires_in"},
      {R"({"device_code":"a","device_code":"b"})", "duplicate field `device_code`"},
      {R"({"device_code":1})", "device_code"},
      {R"({"device_code":null})", "device_code"},
      {R"({"Device_Code":"a"} x)", "parse"},
      {"[1]", "object"},
      {"", "parse"},
  };
  for (const auto& c : cases) {
    auto r = df::read_device_code(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message().find(c.names), std::string::npos)
        << c.body << " -> " << r.error().message();
  }
  EXPECT_FALSE(df::read_token_response(R"({"access_token":null})"));
  EXPECT_FALSE(df::read_token_response(R"({"error":5})"));
  // A repeated key is refused even when both values agree.
  EXPECT_FALSE(df::read_discovery(R"({"token_endpoint":"a","token_endpoint":"a"})"));
}
