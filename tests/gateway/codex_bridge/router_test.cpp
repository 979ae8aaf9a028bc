// The router's decisions: the token in its three modes, conversation identities and the route
// table.
#include "gateway/codex_bridge/router.hpp"

#include <gtest/gtest.h>

namespace dorv::codex_bridge {
namespace {

const std::string kToken(43, 't');

RequestHead head_with(std::vector<std::pair<std::string, std::string>> headers) {
  RequestHead h;
  h.method = "POST";
  h.path = "/v1/messages";
  for (const auto& [name, value] : headers) {
    if (name == "authorization" || name == "Authorization") h.authorization = value;
  }
  h.headers = std::move(headers);
  return h;
}

TEST(GatewayToken, ThreeModes) {
  struct Case {
    TokenMode mode;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  };
  const std::string bearer = "Bearer " + kToken;
  const Case cases[] = {
      {TokenMode::discovery, {{"Authorization", bearer}}, true},
      {TokenMode::discovery, {{"Authorization", "bearer " + kToken}}, false},
      {TokenMode::discovery, {{"Authorization", bearer + "x"}}, false},
      {TokenMode::discovery, {{"Authorization", bearer.substr(0, bearer.size() - 1) + "u"}}, false},
      {TokenMode::discovery, {{"x-api-key", kToken}}, false},
      {TokenMode::discovery, {}, false},
      {TokenMode::unified, {{"x-dorv-gateway-token", kToken}}, true},
      {TokenMode::unified,
       {{"X-Dorv-Gateway-Token", kToken}, {"X-Dorv-Gateway-Token", "no"}},
       true},
      {TokenMode::unified,
       {{"X-Dorv-Gateway-Token", "no"}, {"X-Dorv-Gateway-Token", kToken}},
       false},
      {TokenMode::unified, {{"Authorization", bearer}}, false},
      {TokenMode::client_token, {{"authorization", bearer}}, true},
      {TokenMode::client_token, {{"X-Api-Key", kToken}}, true},
      {TokenMode::client_token, {{"authorization", bearer}, {"x-api-key", kToken}}, false},
      {TokenMode::client_token, {{"authorization", "Bearer  " + kToken}}, false},
      {TokenMode::client_token, {{"authorization", kToken}}, false},
      {TokenMode::client_token, {}, false},
  };
  for (const auto& c : cases) {
    auto h = head_with(c.headers);
    EXPECT_EQ(check_gateway_token(c.mode, kToken, h), c.ok)
        << static_cast<int>(c.mode) << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
  auto empty = head_with({{"x-api-key", ""}});
  EXPECT_FALSE(check_gateway_token(TokenMode::client_token, "", empty));
}

TEST(GatewayToken, ClientTokenMatchStripsCredentials) {
  auto h = head_with({{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + kToken},
                      {"anthropic-version", "2023-06-01"}});
  ASSERT_TRUE(check_gateway_token(TokenMode::client_token, kToken, h));
  EXPECT_FALSE(h.authorization);
  ASSERT_EQ(h.headers.size(), 2u);
  EXPECT_EQ(h.headers[0].first, "Content-Type");
  EXPECT_EQ(h.headers[1].first, "anthropic-version");

  // A mismatch leaves the head as it was.
  auto wrong = head_with({{"Authorization", "Bearer nope"}});
  ASSERT_FALSE(check_gateway_token(TokenMode::client_token, kToken, wrong));
  EXPECT_TRUE(wrong.authorization);
  EXPECT_EQ(token_mismatch_reason(true), "gateway_token_mismatch");
  EXPECT_EQ(token_mismatch_reason(false), "bearer_mismatch");
}

TEST(GatewayToken, ComparisonNeedsEqualLengths) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal(std::string("a\0c", 3), "abc"));
}

TEST(ConversationIdentity, FromSessionSyntheticOrInstance) {
  const std::string hs = short_hash("s1");
  const std::string ha = short_hash("a1");
  EXPECT_EQ(hs.size(), 16u);
  EXPECT_EQ(short_hash("abc"), "ba7816bf8f01cfea");

  RequestHead h;
  h.session_id = "s1";
  EXPECT_EQ(request_conversation_identity(h, std::nullopt, "inst"),
            (ConversationIdentity{"session-" + hs + "-main", "session-" + hs + "-"}));
  h.agent_id = "a1";
  EXPECT_EQ(request_conversation_identity(h, "inst-0", "inst"),
            (ConversationIdentity{"session-" + hs + "-agent-" + ha, "session-" + hs + "-"}));
  h.session_id = "";
  EXPECT_EQ(request_conversation_identity(h, "inst-3", "inst"),
            (ConversationIdentity{"bridge-inst-3-agent-" + ha, "bridge-inst-3-"}));
  h.agent_id.reset();
  h.session_id.reset();
  EXPECT_EQ(request_conversation_identity(h, std::nullopt, "inst"),
            (ConversationIdentity{"bridge-inst-main", "bridge-inst-"}));

  EXPECT_EQ(session_conversation_id(std::nullopt, std::nullopt),
            (ConversationIdentity{"bridge-session", "bridge-session"}));
  EXPECT_EQ(session_conversation_id(std::nullopt, "a1"),
            (ConversationIdentity{"bridge-session-agent-" + ha, "bridge-session-"}));
}

TEST(ConversationIdentity, ValidIds) {
  EXPECT_TRUE(valid_conversation_id("bridge-AbC_0.9-main"));
  EXPECT_TRUE(valid_conversation_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_conversation_id(std::string(129, 'a')));
  EXPECT_FALSE(valid_conversation_id(""));
  EXPECT_FALSE(valid_conversation_id("a b"));
  EXPECT_FALSE(valid_conversation_id("a/b"));
  EXPECT_FALSE(valid_conversation_id("\xC3\xA9"));
}

TEST(RouteTable, MethodsAndPathsExactly) {
  struct Case {
    std::string method, path;
    Route route;
  };
  const Case cases[] = {
      {"GET", "/healthz", Route::health},
      {"GET", "/healthz?probe=1", Route::health},
      {"GET", "/healthz/", Route::unrouted},
      {"get", "/healthz", Route::unrouted},
      {"HEAD", "/healthz", Route::health_head},
      {"HEAD", "/v1/messages", Route::messages_head},
      {"POST", "/v1/messages?beta=true", Route::messages},
      {"POST", "/v1/messages/", Route::unrouted},
      {"PUT", "/v1/messages", Route::unrouted},
      {"GET", "/v1/messages", Route::unrouted},
      {"POST", "/v1/messages/count_tokens", Route::count_tokens},
      {"GET", "/v1/models", Route::models},
      {"GET", "/v1/models/", Route::model},
      {"GET", "/v1/models/claude-x", Route::model},
      {"GET", "/V1/models", Route::unrouted},
      {"GET", "/v1beta/models", Route::gemini_models},
      {"GET", "/v1beta/models/gemini-x", Route::gemini_model},
      {"POST", "/v1beta/models/models/x:generateContent", Route::gemini_generate},
      {"GET", "/_dorv/route/status", Route::route_status},
      {"POST", "/_dorv/route/clear", Route::route_clear},
      {"POST", "/v1/responses", Route::responses},
      {"POST", "/v1/responses/compact", Route::responses_compact},
      {"POST", "/v1/completions", Route::completions},
      {"POST", "/v1/chat/completions", Route::chat_completions},
      {"POST", "/v1/images/generations", Route::image_generations},
      {"POST", "/v1/images/edits", Route::image_edits},
      {"POST", "/v1/alpha/search", Route::search},
      {"POST", "/backend-api/codex/alpha/search", Route::search},
      {"POST", "/_dorv/context/clear", Route::context_clear},
      {"POST", "/_dorv/context/compact", Route::context_compact},
      {"POST", "/_dorv/context/compact-finished", Route::context_compact_finished},
      {"POST", "/_dorv/context/compact-finished/", Route::unrouted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_route(c.method, c.path), c.route) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace dorv::codex_bridge
