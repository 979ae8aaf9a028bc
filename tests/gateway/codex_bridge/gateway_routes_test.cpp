// The control, model, dialect-gate, Codex-only and context routes of a running gateway, over real
// loopback sockets: exact answers and error bytes in the bridge and in the unified gateway, and
// what each refusal writes to the request log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/ascii.hpp"
#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/api_key_proxy.hpp"
#include "gateway/codex_bridge/control_routes.hpp"
#include "gateway/codex_bridge/dialect_gates.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/models_route.hpp"
#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_bridge/upstream_sockets.hpp"
#include "gateway/codex_bridge/wire.hpp"
#include "test_support/http_client.hpp"

namespace dorv::codex_bridge {
namespace {

namespace fs = std::filesystem;

struct Gateway {
  fs::path dir;
  std::unique_ptr<GatewayHandle> handle;
  std::string token_header;

  explicit Gateway(GatewayOptions o = {}) {
    static int n = 0;
    dir = fs::temp_directory_path() /
          ("dorv-gateway-routes-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    o.request_log_path = dir / "bridge.jsonl";
    const bool unified = o.unified_config != nullptr;
    auto h = start_gateway(std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    if (h) handle = std::move(*h);
    if (handle) {
      token_header = unified ? "X-Dorv-Gateway-Token: " + handle->token() + "\r\n"
                             : "Authorization: Bearer " + handle->token() + "\r\n";
    }
  }
  ~Gateway() {
    handle.reset();
    fs::remove_all(dir);
  }
  // The whole answer to one request, as bytes, until the gateway closes.
  std::string exchange(std::string_view method, std::string_view path, std::string_view body = {},
                       bool declare_length = true) {
    test::HttpConnection c(handle->port());
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" +
                      "Host: 127.0.0.1\r\n" + token_header;
    if (declare_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    if (!c.send(req)) return "send failed";
    // The first request may start a child process whose end interrupts the read.
    std::string got;
    for (;;) {
      errno = 0;
      got += c.read_until("\r\n\r\n\x01never");
      if (errno != EINTR) return got;
    }
  }
  std::string log() {
    EXPECT_TRUE(handle->shutdown());
    std::ifstream in(dir / "bridge.jsonl");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::string json_answer(std::uint16_t status, std::string_view body) {
  return response_bytes(status, "application/json", body);
}

GatewayOptions unified(UnifiedGatewayConfig c) {
  return set_unified_upstreams(GatewayOptions{}, std::move(c));
}

TEST(GatewayRoutes, RouteClear) {
  Gateway bridge;
  ASSERT_TRUE(bridge.handle);
  EXPECT_EQ(bridge.exchange("POST", "/_dorv/route/clear", R"({"route":"codex"})"),
            error_response_bytes(404));
  EXPECT_NE(bridge.log().find(R"("downstream_status":404,"reason":"route_clear_unsupported")"),
            std::string::npos);

  auto config = new_unified_config(std::nullopt, true);
  const auto health = config.provider_health;
  {
    std::lock_guard lock(health->mu);
    health->routes[kRouteCodex] = {RouteState::throttled, "429", {}};
    health->routes[kRouteKimi] = {RouteState::exhausted, "quota", {}};
  }
  Gateway g(unified(std::move(config)));
  ASSERT_TRUE(g.handle);
  const std::string invalid = json_answer(400, kRouteClearInvalidBody);
  for (const std::string_view body :
       {R"({"route":"Kimi"})", R"({"route":4})", R"({"other":"codex"})", "not json", "[]", ""}) {
    EXPECT_EQ(g.exchange("POST", "/_dorv/route/clear", body), invalid) << body;
  }
  const std::string cleared = json_answer(200, R"({"cleared":"codex"})");
  EXPECT_EQ(g.exchange("POST", "/_dorv/route/clear", R"({"route":"codex","x":1})"), cleared);
  EXPECT_EQ(g.exchange("POST", "/_dorv/route/clear", R"({"route":"codex"})"), cleared);
  {
    std::lock_guard lock(health->mu);
    EXPECT_EQ(health->routes.count(kRouteCodex), 0u);
    EXPECT_EQ(health->routes.count(kRouteKimi), 1u);
  }
}

TEST(GatewayRoutes, RouteStatusAndGeminiModel) {
  Gateway bridge;
  ASSERT_TRUE(bridge.handle);
  EXPECT_EQ(bridge.exchange("GET", "/_dorv/route/status", {}, false), error_response_bytes(404));
  EXPECT_EQ(
      bridge.exchange("GET", "/v1beta/models/dorv-claude-codex-sol", {}, false),
      json_answer(501, R"({"error":{"code":501,"message":"GET /v1beta/models needs the unified )"
                       R"(gateway; this launch exposes the Codex discovery bridge only",)"
                       R"("status":"UNIMPLEMENTED"}})"));
  EXPECT_NE(bridge.log().find(R"("downstream_status":404,"reason":"route_status_unsupported")"),
            std::string::npos);

  Gateway empty(unified(new_unified_config(std::nullopt, true)));
  EXPECT_EQ(empty.exchange("GET", "/_dorv/route/status", {}, false),
            json_answer(200, R"({"ladder":[],"routes":[]})"));

  auto config = new_unified_config(std::nullopt, true);
  config.fallback_chain = {{"codex", "m", false, 0, kRouteCodex},
                           {"openrouter:x", "m", true, 0, kRouteOpenRouter}};
  {
    std::lock_guard lock(config.provider_health->mu);
    config.provider_health->routes[kRouteOpenRouter] = {RouteState::drained, "402", {}};
    config.provider_health->routes[kRouteClaude] = {
        RouteState::throttled, "429", std::chrono::steady_clock::now() + std::chrono::seconds(30)};
  }
  Gateway g(unified(std::move(config)));
  EXPECT_EQ(
      g.exchange("GET", "/_dorv/route/status", {}, false),
      json_answer(200, R"({"ladder":[{"spec":"codex","route":"codex","cost":"subscription",)"
                       R"("withheld_for_consent":false,"state":{"status":"available"}},)"
                       R"({"spec":"openrouter:x","route":"openrouter","cost":"metered",)"
                       R"("withheld_for_consent":true,"state":{"status":"down","reason":"402"}}],)"
                       R"("routes":[{"route":"claude","state":{"status":"cooling","reason":"429",)"
                       R"("retry_in_seconds":29}},{"route":"openrouter","state":{"status":"down",)"
                       R"("reason":"402"}}]})"));

  const std::string one =
      g.exchange("GET", "/v1beta/models/models/dorv-claude-codex-luna/", {}, false);
  EXPECT_TRUE(one.starts_with("HTTP/1.1 200 OK\r\n")) << one;
  EXPECT_NE(one.find(R"({"name":"models/dorv-claude-codex-luna")"), std::string::npos) << one;
  EXPECT_EQ(
      g.exchange("GET", "/v1beta/models/", {}, false),
      json_answer(400, R"({"error":{"code":400,"message":"the path must be /v1beta/models or )"
                       R"(/v1beta/models/<model>","status":"INVALID_ARGUMENT"}})"));
  EXPECT_EQ(g.exchange("GET", "/v1beta/models/gemini-x", {}, false),
            json_answer(404, R"({"error":{"code":404,"message":"model not found: gemini-x",)"
                             R"("status":"NOT_FOUND"}})"));
}

TEST(GatewayRoutes, GeminiGenerateContentPaths) {
  const auto p = parse_generate_content_path(" models/x :generateContent");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model, "x");
  EXPECT_FALSE(p->stream);
  EXPECT_TRUE(parse_generate_content_path("x:streamGenerateContent")->stream);
  EXPECT_FALSE(parse_generate_content_path("x:countTokens"));
  EXPECT_FALSE(parse_generate_content_path("models/:generateContent"));
  EXPECT_FALSE(parse_generate_content_path("x"));

  Gateway bridge;
  ASSERT_TRUE(bridge.handle);
  EXPECT_EQ(bridge.exchange("POST", "/v1beta/models/x:countTokens", "{}"),
            json_answer(404, R"({"error":{"code":404,"message":"the path must be /v1beta/models/)"
                             R"(<model>:generateContent or :streamGenerateContent",)"
                             R"("status":"NOT_FOUND"}})"));
  EXPECT_EQ(
      bridge.exchange("POST", "/v1beta/models/models/x:generateContent", "{}"),
      json_answer(501, R"({"error":{"code":501,"message":"POST /v1beta/models/<model>:)"
                       R"(generateContent needs the unified gateway; this launch exposes the )"
                       R"(Codex discovery bridge only","status":"UNIMPLEMENTED"}})"));
  const std::string log = bridge.log();
  EXPECT_NE(log.find(R"("downstream_status":404,"reason":"unrouted_generate_content")"),
            std::string::npos);
  EXPECT_NE(log.find(R"("downstream_status":501,"reason":"generate_content_unsupported")"),
            std::string::npos);
}

TEST(GatewayRoutes, ModelListsByMode) {
  Gateway bridge;
  ASSERT_TRUE(bridge.handle);
  const std::string list = bridge.exchange("GET", "/v1/models", {}, false);
  EXPECT_TRUE(list.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << list;
  const auto body = list.substr(list.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with(
      R"x({"data":[{"id":"dorv-claude-codex-sol","display_name":"Codex Sol (OpenAI)","type":"model"},)x"))
      << body;
  EXPECT_TRUE(body.ends_with(R"(],"has_more":false})")) << body;
  EXPECT_EQ(body.find("first_id"), std::string::npos);
  EXPECT_EQ(body.find("deepseek"), std::string::npos);
  for (auto slot : {"dorv-claude-codex-sol", "dorv-claude-codex-terra", "dorv-claude-codex-luna",
                    "dorv-claude-codex-sol-6-1", "dorv-claude-codex-terra-6-1"}) {
    EXPECT_NE(body.find(slot), std::string::npos) << slot;
  }
  // One model, with a trailing slash; an empty id and an unknown one get the fixed 404.
  const std::string one = bridge.exchange("GET", "/v1/models/dorv-claude-codex-luna/", {}, false);
  EXPECT_NE(one.find("\r\n\r\n{\"id\":\"dorv-claude-codex-luna\",\"display_name\":\""),
            std::string::npos)
      << one;
  EXPECT_TRUE(one.ends_with(R"(","type":"model"})")) << one;
  EXPECT_EQ(bridge.exchange("GET", "/v1/models/", {}, false), json_answer(404, kModelNotFoundBody));
  EXPECT_EQ(bridge.exchange("GET", "/v1/models/DORV-CLAUDE-CODEX-LUNA", {}, false),
            json_answer(404, kModelNotFoundBody));
  EXPECT_NE(bridge.log().find(R"("downstream_status":404,"reason":"model_not_found")"),
            std::string::npos);

  // The allowed-model list narrows the offer.
  GatewayOptions narrowed;
  narrowed.allowed_models = {"DORV-CLAUDE-CODEX-TERRA"};
  Gateway n(narrowed);
  const std::string only = n.exchange("GET", "/v1/models", {}, false);
  EXPECT_NE(only.find(R"({"data":[{"id":"dorv-claude-codex-terra","display_name":)"),
            std::string::npos)
      << only;
  EXPECT_EQ(only.find("codex-sol"), std::string::npos);

  // Unified without the Codex route: no Codex rows; DeepSeek only with its key.
  Gateway none(unified(new_unified_config(std::nullopt, false)));
  EXPECT_TRUE(
      none.exchange("GET", "/v1/models", {}, false).ends_with(R"({"data":[],"has_more":false})"));
  Gateway ds(unified(new_unified_config(std::string("key"), false)));
  const std::string with_key = ds.exchange("GET", "/v1/models", {}, false);
  EXPECT_EQ(with_key.find("codex"), std::string::npos) << with_key;
  EXPECT_NE(with_key.find(R"("id":"dorv-claude-deepseek)"), std::string::npos) << with_key;

  // Client-token mode names the first and last ids, null for an empty list.
  auto serve =
      set_serve_listener(unified(new_unified_config(std::nullopt, false)), 0, std::string(40, 't'));
  ASSERT_TRUE(serve);
  Gateway s(*serve);
  s.token_header = "x-api-key: " + std::string(40, 't') + "\r\n";
  EXPECT_TRUE(s.exchange("GET", "/v1/models", {}, false)
                  .ends_with(R"({"data":[],"has_more":false,"first_id":null,"last_id":null})"));
}

struct FixedCredential : ClaudeCredentialSource {
  common::Result<ClaudeCredential> credential() override {
    return ClaudeCredential{false, "sk-up"};
  }
};

TEST(GatewayRoutes, UpstreamModelListUnderServe) {
  std::atomic<int> mode{0};
  std::mutex mu;
  std::vector<std::string> seen;
  http_server::Limits limits;
  auto up = http_server::Server::bind_loopback(0, limits, [&](http_server::Request req) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::string(req.target()) + " " +
                     std::string(req.header("x-api-key").value_or("")) + " " +
                     std::string(req.header("anthropic-version").value_or("")));
    }
    std::string body;
    if (req.target() == "/v1/models") {
      body = mode == 2 ? R"({"data":[{"name":"no id"}]})"
                       : R"({"data":[{"id":"claude-a","created_at":1}],"has_more":true,)"
                         R"("last_id":"claude-a"})";
    } else {
      body = mode == 1 ? R"({"data":[],"has_more":true,"last_id":"claude-a"})"
                       : R"({"data":[{"id":"claude-b"}],"has_more":false})";
    }
    std::move(req).respond({200, {{"Content-Type", "application/json"}}, body});
  });
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->start("test-upstream"));

  auto config = new_unified_config(std::nullopt, true);
  config.messages_base_url = "http://127.0.0.1:" + std::to_string((*up)->port()) + "/";
  auto o =
      set_claude_credential_source(unified(std::move(config)), std::make_shared<FixedCredential>());
  o.allowed_models = {"dorv-claude-codex-luna"};
  auto serve = set_serve_listener(std::move(o), 0, std::string(40, 't'));
  ASSERT_TRUE(serve);
  Gateway g(*serve);
  ASSERT_TRUE(g.handle);
  g.token_header = "Authorization: Bearer " + std::string(40, 't') + "\r\n";
  EXPECT_EQ(g.exchange("GET", "/v1/models", {}, false),
            json_answer(200, R"({"data":[{"id":"claude-a","created_at":1},{"id":"claude-b"},)"
                             R"({"id":"dorv-claude-codex-luna","display_name":"Codex Luna )"
                             R"x((OpenAI)","type":"model"}],"has_more":false,)x"
                             R"("first_id":"claude-a","last_id":"dorv-claude-codex-luna"})"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"/v1/models sk-up 2023-06-01",
                                              "/v1/models?after_id=claude-a sk-up 2023-06-01"}));
  }
  EXPECT_EQ(g.exchange("GET", "/v1/models/claude-b", {}, false),
            json_answer(200, R"({"id":"claude-b"})"));
  // A cursor that does not move, or an entry without an id, fails the whole list.
  mode = 1;
  EXPECT_EQ(g.exchange("GET", "/v1/models", {}, false), error_response_bytes(502));
  mode = 2;
  EXPECT_EQ(g.exchange("GET", "/v1/models", {}, false), error_response_bytes(502));
}

TEST(GatewayRoutes, TokenCountAndDialectGates) {
  Gateway bridge;
  ASSERT_TRUE(bridge.handle);
  // The bridge refuses token counts from the route alone, whatever the body.
  EXPECT_EQ(bridge.exchange("POST", "/v1/messages/count_tokens", "not json"),
            json_answer(404, kTokenCountingBridgeBody));
  // The JSON and model checks come before the mode check.
  EXPECT_EQ(bridge.exchange("POST", "/v1/responses", "{"),
            json_answer(400, R"({"error":{"message":"request body is not valid JSON",)"
                             R"("type":"invalid_request_error","param":null,"code":null}})"));
  EXPECT_EQ(bridge.exchange("POST", "/v1/completions", R"({"model":7})"),
            json_answer(400, R"({"error":{"message":"request is missing a model",)"
                             R"("type":"invalid_request_error","param":null,"code":null}})"));
  EXPECT_EQ(
      bridge.exchange("POST", "/v1/responses", R"({"model":"m","stream":"true"})"),
      json_answer(501, R"({"error":{"message":"POST /v1/responses needs the unified gateway; )"
                       R"(this launch exposes the Codex discovery bridge only",)"
                       R"("type":"service_unavailable_error","param":null,"code":null}})"));
  EXPECT_EQ(
      bridge.exchange("GET", "/v1beta/models", {}, false),
      json_answer(501, R"({"error":{"code":501,"message":"GET /v1beta/models needs the unified )"
                       R"(gateway; this launch exposes the Codex discovery bridge only",)"
                       R"("status":"UNIMPLEMENTED"}})"));
  const std::string log = bridge.log();
  for (auto reason : {R"("downstream_status":404,"reason":"token_counting_unsupported")",
                      R"("downstream_status":400,"reason":"invalid_json")",
                      R"("downstream_status":400,"reason":"missing_model")",
                      R"("downstream_status":501,"reason":"responses_unsupported")",
                      R"("downstream_status":501,"reason":"gemini_models_unsupported")"}) {
    EXPECT_NE(log.find(reason), std::string::npos) << reason;
  }

  Gateway g(unified(new_unified_config(std::string("key"), true)));
  const std::string route_only = json_answer(404, kTokenCountingRouteBody);
  EXPECT_EQ(g.exchange("POST", "/v1/messages/count_tokens", R"({"model":"dorv-claude-codex-sol"})"),
            route_only);
  EXPECT_EQ(g.exchange("POST", "/v1/messages/count_tokens", R"({"model":"DORV-CLAUDE-CODEX-SOL"})"),
            route_only);
  EXPECT_EQ(g.exchange("POST", "/v1/messages/count_tokens", R"({"model":"deepseek-flash"})"),
            route_only);
  EXPECT_EQ(g.exchange("POST", "/v1/messages/count_tokens", R"({"model":"dorv-claude-nothing"})"),
            error_response_bytes(400));
  EXPECT_EQ(g.exchange("POST", "/v1/messages/count_tokens", R"({"model":1})"),
            error_response_bytes(400));
  EXPECT_EQ(g.exchange("POST", "/v1/messages/count_tokens", "[1]"), error_response_bytes(400));
  const std::string gemini = g.exchange("GET", "/v1beta/models", {}, false);
  EXPECT_TRUE(gemini.starts_with("HTTP/1.1 200 OK\r\n")) << gemini;
  EXPECT_NE(gemini.find("dorv-claude-codex-sol"), std::string::npos);
  EXPECT_EQ(g.log().find("token_counting"), std::string::npos);
}

TEST(GatewayRoutes, CodexOnlyRoutesWithoutTheCodexRoute) {
  Gateway g(unified(new_unified_config(std::nullopt, false)));
  ASSERT_TRUE(g.handle);
  EXPECT_EQ(
      g.exchange("POST", "/v1/images/edits", "--x--"),
      json_answer(501, R"({"error":{"message":"POST /v1/images/edits needs the Codex route; )"
                       R"(start the gateway with --codex","type":"service_unavailable_error",)"
                       R"("param":null,"code":null}})"));
  EXPECT_EQ(g.exchange("POST", "/v1/images/generations", R"({"prompt":"p"})"),
            json_answer(501, R"({"error":{"message":"POST /v1/images/generations needs the Codex )"
                             R"(route; start the gateway with --codex","type":)"
                             R"("service_unavailable_error","param":null,"code":null}})"));
  EXPECT_EQ(g.exchange("POST", "/v1/alpha/search", "{}"),
            json_answer(501, R"({"error":"POST /v1/alpha/search needs the Codex route; start the )"
                             R"(gateway with --codex"})"));
  EXPECT_EQ(g.exchange("POST", "/backend-api/codex/alpha/search", "{}"),
            json_answer(501, R"({"error":"POST /v1/alpha/search needs the Codex route; start the )"
                             R"(gateway with --codex"})"));
  const std::string compact = g.exchange("POST", "/v1/responses/compact", "{}");
  EXPECT_TRUE(compact.starts_with("HTTP/1.1 501 ")) << compact;
  EXPECT_NE(compact.find("POST /v1/responses/compact needs the Codex route"), std::string::npos);
  const std::string log = g.log();
  EXPECT_NE(log.find(R"("downstream_status":501,"reason":"images_route_missing")"),
            std::string::npos);
  EXPECT_NE(log.find(R"("downstream_status":501,"reason":"alpha_search_route_missing")"),
            std::string::npos);
}

TEST(GatewayRoutes, ContextControlBodies) {
  Gateway g;
  ASSERT_TRUE(g.handle);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/_dorv/context/compact", R"({"hook_event_name":"PreCompact","trigger":"Auto"})"},
           {"/_dorv/context/compact-finished",
            R"({"hook_event_name":"SessionStart","source":"clear"})"},
           {"/_dorv/context/clear", "[]"},
       }) {
    EXPECT_EQ(g.exchange("POST", path, body), error_response_bytes(400)) << path;
  }
  // An accepted event reaches the conversation store and is answered with no body.
  const std::string accepted = g.exchange("POST", "/_dorv/context/clear",
                                          R"({"hook_event_name":"SessionStart",)"
                                          R"("source":"clear","session_id":"s"})");
  EXPECT_EQ(accepted, response_bytes(204, "application/json", "")) << accepted;
  // A conversation with nothing stored is only marked.
  const std::string bad = g.exchange("POST", "/_dorv/context/compact",
                                     R"({"hook_event_name":"PreCompact","trigger":"auto",)"
                                     R"("session_id":"s","agent_id":"a"})");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 204 ")) << bad;
  const std::string log = g.log();
  std::size_t n = 0;
  for (auto at = log.find("context_control_body"); at != std::string::npos;
       at = log.find("context_control_body", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 3u);
}

// A scripted Messages upstream on loopback: each request's target picks the answer.
struct ScriptedUpstream {
  std::mutex mu;
  std::vector<http_server::Header> seen_headers;
  std::string seen_body;
  std::unique_ptr<http_server::Server> server;

  ScriptedUpstream() {
    http_server::Limits limits;
    auto s = http_server::Server::bind_loopback(0, limits, [this](http_server::Request req) {
      auto body = req.read_body(1 << 20);
      {
        std::lock_guard lock(mu);
        seen_headers = req.headers();
        seen_body = body ? *body : "";
      }
      const std::string model = seen_body;
      if (model.find("\"slow\"") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      }
      if (model.find("\"cut\"") != std::string::npos) {
        auto w = std::move(req).respond_raw();
        w.write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"in\"\r\n");
        return;
      }
      if (model.find("\"busy\"") != std::string::npos) {
        std::move(req).respond({429,
                                {{"Retry-After", "7"}, {"Content-Type", "application/json"}},
                                R"({"type":"error","error":{"type":"rate_limit_error"}})"});
        return;
      }
      std::move(req).respond({200,
                              {{"Content-Type", "application/json"}, {"request-id", "req_1"}},
                              R"({"input_tokens":12})"});
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->start("test-upstream"));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "//"; }
};

TEST(GatewayRoutes, TokenCountForwardedToTheMessagesApi) {
  ScriptedUpstream up;
  auto config = new_unified_config(std::string("deepseek-key"), false);
  config.messages_base_url = up.url();
  auto o = unified(std::move(config));
  o.upstream_read_timeout = std::chrono::milliseconds(400);
  Gateway g(std::move(o));
  ASSERT_TRUE(g.handle);
  g.token_header +=
      "anthropic-version: 2023-06-01\r\nX-Api-Key: client-key\r\n"
      "User-Agent: agent/1\r\n";

  const std::string ok = g.exchange("POST", "/v1/messages/count_tokens",
                                    R"({"model":"claude-sonnet-9","messages":[]})");
  EXPECT_EQ(ok,
            "HTTP/1.1 200 Upstream\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\nCache-Control: no-store\r\nConnection: close\r\nrequest-id: req_1\r\n\r\n" +
                chunk_bytes(R"({"input_tokens":12})") + "0\r\n\r\n");
  {
    std::lock_guard lock(up.mu);
    EXPECT_EQ(up.seen_body, R"({"model":"claude-sonnet-9","messages":[]})");
    std::vector<std::string> names;
    for (const auto& [name, value] : up.seen_headers) {
      // The HTTP layer's own framing and its default Accept are not the gateway's choice.
      if (name != "Host" && name != "Content-Length" && name != "accept") {
        names.push_back(name + ": " + value);
      }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"Content-Type: application/json",
                                        "anthropic-version: 2023-06-01", "X-Api-Key: client-key"}));
  }

  // The upstream's own failure status travels with its Retry-After.
  const std::string busy =
      g.exchange("POST", "/v1/messages/count_tokens", R"({"model":"claude-x","busy":1})");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 429 Upstream\r\n")) << busy;
  EXPECT_NE(busy.find("\r\nRetry-After: 7\r\n"), std::string::npos) << busy;
  EXPECT_TRUE(busy.ends_with("0\r\n\r\n"));

  // An answer the upstream cuts is not closed as if complete.
  const std::string cut =
      g.exchange("POST", "/v1/messages/count_tokens", R"({"model":"claude-x","cut":1})");
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 Upstream\r\n")) << cut;
  EXPECT_FALSE(cut.ends_with("0\r\n\r\n")) << cut;

  // A slow upstream times out; a closed one is unavailable.
  EXPECT_EQ(g.exchange("POST", "/v1/messages/count_tokens", R"({"model":"claude-x","slow":1})"),
            json_answer(504, kUpstreamTimeoutBody));
  up.server.reset();
  EXPECT_EQ(g.exchange("POST", "/v1/messages/count_tokens", R"({"model":"claude-x"})"),
            json_answer(502, kUpstreamUnavailableBody));
}

TEST(GatewayRoutes, ProxyUrlAndKeyHeaders) {
  ProxyRequest r{"https://up.example//",
                 "/v1/messages",
                 "{}",
                 {{"x-API-key", "c"},
                  {"Anthropic-Beta", "b"},
                  {"content-type", "text/plain"},
                  {"accept", "*/*"},
                  {"X-Dorv-Gateway-Token", "t"},
                  {"Authorization", "Bearer c"}},
                 std::string("k"),
                 std::chrono::milliseconds(1)};
  EXPECT_EQ(proxy_url(r), "https://up.example/v1/messages");
  EXPECT_EQ(proxy_headers(r),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                              {"Anthropic-Beta", "b"},
                                                              {"accept", "*/*"},
                                                              {"Authorization", "Bearer k"}}));
}

}  // namespace
}  // namespace dorv::codex_bridge

namespace dorv::codex_bridge {
namespace {

// A loopback upstream that answers each request with the next bytes of its script (the whole
// HTTP answer as the upstream writes it) and keeps what it was sent.
struct QueuedUpstream {
  std::mutex mu;
  std::vector<std::string> script;
  std::vector<std::string> bodies;
  std::vector<std::vector<http_server::Header>> headers;
  std::unique_ptr<http_server::Server> server;

  explicit QueuedUpstream(std::vector<std::string> answers) : script(std::move(answers)) {
    auto s = http_server::Server::bind_loopback(0, {}, [this](http_server::Request req) {
      auto body = req.read_body(1 << 20);
      std::string answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
      {
        std::lock_guard lock(mu);
        bodies.push_back(body ? *body : "");
        headers.push_back(req.headers());
        if (!script.empty()) {
          answer = script.front();
          script.erase(script.begin());
        }
      }
      auto w = std::move(req).respond_raw();
      // An answer ending in the stall mark stops there, its connection open, until released.
      const bool stall = answer.ends_with(kStall);
      if (stall) answer.resize(answer.size() - kStall.size());
      w.write(answer);
      for (int i = 0; stall && !release.load() && i < 6000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->start("test-upstream"));
  }
  ~QueuedUpstream() {
    release.store(true);
    server.reset();
  }
  static constexpr std::string_view kStall = "\x01stall";
  std::atomic<bool> release{false};
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/"; }
  std::size_t calls() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
  std::string header(std::size_t call, std::string_view name) {
    std::lock_guard lock(mu);
    for (const auto& [n, v] : headers.at(call)) {
      if (common::ascii::iequals(n, name)) return v;
    }
    return "";
  }
};

std::string sse_answer() {
  const std::string events = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
         std::to_string(events.size()) + "\r\n\r\n" + events;
}

std::string json_upstream(std::uint16_t status, std::string_view body,
                          std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

struct Ladder {
  QueuedUpstream deepseek;
  QueuedUpstream kimi;
  QueuedUpstream claude;
  std::shared_ptr<ProviderHealthMap> health;
  std::unique_ptr<Gateway> gateway;

  Ladder(std::vector<std::string> ds, std::vector<std::string> km, bool fallback,
         std::vector<std::string> cl = {})
      : deepseek(std::move(ds)), kimi(std::move(km)), claude(std::move(cl)) {
    auto c = new_unified_config(std::string("ds-key"), false);
    c = add_api_key_upstream(std::move(c), kRouteKimi, std::string("kimi-key"));
    set_base_url_override(c, kRouteDeepSeek, deepseek.url());
    set_base_url_override(c, kRouteKimi, kimi.url());
    c.messages_base_url = claude.url();
    if (fallback) {
      c.fallback_chain.push_back({"kimi-k3", "kimi-k3[1m]", true, 0, kRouteKimi});
      c.allow_metered_fallback = true;
    }
    health = c.provider_health;
    auto finalized = finalize_unified_config(std::move(c), 0);
    EXPECT_TRUE(finalized);
    gateway = std::make_unique<Gateway>(unified(std::move(*finalized)));
  }
  std::string ask(std::string_view body) { return gateway->exchange("POST", "/v1/messages", body); }
};

// A client's /clear forgets its own state; under `serve`, where the usage totals are every
// client's together, another client's counting goes on untouched.
TEST(GatewayRoutes, OneClientsClearUnderServeLeavesTheOthersCounters) {
  const std::string answer = json_upstream(
      200, R"({"type":"message","role":"assistant","content":[],"id":"m","model":"d",)"
           R"("usage":{"input_tokens":3,"output_tokens":2}})");
  const std::string token(40, 't');
  for (const bool serve : {true, false}) {
    SCOPED_TRACE(serve ? "serve" : "launch");
    QueuedUpstream up(std::vector<std::string>(3, answer));
    auto c = new_unified_config(std::string("ds-key"), false);
    set_base_url_override(c, kRouteDeepSeek, up.url());
    auto finalized = finalize_unified_config(std::move(c), 0);
    ASSERT_TRUE(finalized);
    auto o = unified(std::move(*finalized));
    if (serve) {
      auto listening = set_serve_listener(std::move(o), 0, token);
      ASSERT_TRUE(listening);
      o = std::move(*listening);
    }
    std::mutex mu;
    std::vector<StatusUsage> published;
    Gateway g(std::move(o));
    ASSERT_TRUE(g.handle);
    g.handle->attach_usage_publisher([&](const StatusUsage& u) {
      std::lock_guard lock(mu);
      published.push_back(u);
    });
    const std::string credential = g.token_header;
    const auto as = [&](const char* session) {
      g.token_header = (serve ? "x-api-key: " + token + "\r\n" : credential) +
                       "x-claude-code-session-id: " + session + "\r\n";
    };
    const std::string turn = R"({"model":"deepseek-v4-pro","messages":[]})";
    as("s1");
    ASSERT_TRUE(g.exchange("POST", "/v1/messages", turn).starts_with("HTTP/1.1 200 "));
    as("s2");
    ASSERT_TRUE(g.exchange("POST", "/v1/messages", turn).starts_with("HTTP/1.1 200 "));
    as("s1");
    const std::string cleared =
        g.exchange("POST", "/_dorv/context/clear",
                   R"({"hook_event_name":"SessionStart","source":"clear","session_id":"s1"})");
    EXPECT_TRUE(cleared.starts_with("HTTP/1.1 204 ")) << cleared;
    as("s2");
    ASSERT_TRUE(g.exchange("POST", "/v1/messages", turn).starts_with("HTTP/1.1 200 "));
    std::lock_guard lock(mu);
    ASSERT_FALSE(published.empty());
    const StatusUsage& last = published.back();
    EXPECT_EQ(last.request_count, serve ? 3u : 1u);
    EXPECT_EQ(last.output_tokens, serve ? 6u : 2u);
    EXPECT_EQ(last.generation, serve ? 0u : 1u);
  }
}

TEST(UnifiedDispatch, DrainedRouteFallsBackToTheNextLadderEntry) {
  Ladder l({json_upstream(402, R"({"error":{"message":"balance"}})")}, {sse_answer()}, true);
  const std::string got =
      l.ask(R"({"model":"deepseek-v4-pro","stream":true,"messages":[],"tools":[{"name":"x"}]})");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Upstream\r\nContent-Type: text/event-stream\r\n"))
      << got;
  EXPECT_NE(got.find("event: message_start\ndata: {\"type\":\"message_start\"}\n\n"),
            std::string::npos);
  EXPECT_TRUE(got.ends_with("0\r\n\r\n"));
  ASSERT_EQ(l.deepseek.calls(), 1u);
  ASSERT_EQ(l.kimi.calls(), 1u);
  EXPECT_NE(l.deepseek.bodies[0].find(R"("model":"deepseek-v4-pro[1m]")"), std::string::npos);
  EXPECT_EQ(l.deepseek.header(0, "authorization"), "Bearer ds-key");
  EXPECT_NE(l.kimi.bodies[0].find(R"("model":"kimi-k3[1m]")"), std::string::npos);
  EXPECT_EQ(l.kimi.header(0, "authorization"), "Bearer kimi-key");
  std::lock_guard lock(l.health->mu);
  EXPECT_TRUE(l.health->routes[kRouteDeepSeek].sticky);
  EXPECT_EQ(l.health->routes[kRouteDeepSeek].reason, "drained");
  EXPECT_TRUE(route_available(l.health->routes[kRouteKimi], std::chrono::steady_clock::now()));
}

TEST(UnifiedDispatch, LastRouteFailures) {
  // A malformed 200 with nowhere to go: the gateway says which route broke.
  {
    Ladder l({json_upstream(200, R"({"type":"message","role":"user"})")}, {}, false);
    EXPECT_EQ(
        l.ask(R"({"model":"deepseek-v4-pro","messages":[]})"),
        json_answer(502, R"({"type":"error","error":{"type":"api_error","message":"gateway route )"
                         R"(deepseek returned a malformed Messages response"}})"));
  }
  // A refusal that is not a route failure reaches the client as the upstream said it.
  {
    Ladder l({json_upstream(429, R"({"error":{"type":"rate_limit_error"}})",
                            "Retry-After: 3\r\nrequest-id: r-1\r\nx-request-id: x\r\n")},
             {}, true);
    const std::string got = l.ask(R"({"model":"deepseek-v4-pro","messages":[]})");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 429 Upstream\r\n")) << got;
    EXPECT_NE(got.find("\r\nRetry-After: 3\r\nrequest-id: r-1\r\n\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("x-request-id"), std::string::npos);
    EXPECT_EQ(l.kimi.calls(), 0u);
  }
  // Unauthenticated with no fallback: one final unclassified attempt shows the upstream's answer.
  {
    Ladder l({json_upstream(401, R"({"error":"who"})"), json_upstream(401, R"({"error":"who"})")},
             {}, false);
    const std::string got = l.ask(R"({"model":"deepseek-v4-pro","messages":[]})");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401 Upstream\r\n")) << got;
    EXPECT_EQ(l.deepseek.calls(), 1u) << "no fallback means the first attempt is not classified";
  }
}

TEST(UnifiedDispatch, ModelsThatGoNowhere) {
  Ladder l({}, {}, false,
           {json_upstream(200, R"({"type":"message","role":"assistant","content":[],"id":"m",)"
                               R"("model":"claude-x","usage":{}})")});
  EXPECT_EQ(l.ask(R"({"model":"dorv-claude-nope","messages":[]})"),
            json_answer(400, R"({"type":"error","error":{"type":"invalid_request_error","message":)"
                             R"("unknown dorv gateway model 'dorv-claude-nope'; available IDs: )"
                             R"(dorv-claude-deepseek-v4-pro-0813, dorv-claude-deepseek-flash, )"
                             R"(dorv-claude-kimi-k3"}})"));
  EXPECT_EQ(
      l.ask(R"({"model":"dorv-claude-codex-sol","messages":[]})"),
      json_answer(400, R"({"type":"error","error":{"type":"invalid_request_error","message":)"
                       R"("the selected provider is not configured; run `dorv auth status`"}})"));
  EXPECT_EQ(l.ask("not json"), error_response_bytes(400));
  // A Claude name goes to the Messages API unchanged with the client's own credential.
  l.gateway->token_header += "x-api-key: client-key\r\n";
  const std::string got = l.ask(R"({"model":"claude-x","messages":[]})");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Upstream\r\n")) << got;
  ASSERT_EQ(l.claude.calls(), 1u);
  EXPECT_EQ(l.claude.bodies[0], R"({"model":"claude-x","messages":[]})");
  EXPECT_EQ(l.claude.header(0, "x-api-key"), "client-key");
  const std::string log = l.gateway->log();
  EXPECT_NE(
      log.find(
          R"("event":"request_rejected","downstream_status":400,"reason":"unknown_model","model":"dorv-claude-nope")"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace dorv::codex_bridge

namespace dorv::codex_bridge {
namespace {

TEST(GatewayAdmission, ClientsPastTheLimitWaitForASlot) {
  for (std::uint64_t limit : {0u, 2u}) {
    GatewayOptions o;
    o.connection_limit = limit;
    o.head_timeout = std::chrono::milliseconds(20'000);
    Gateway g(std::move(o));
    ASSERT_TRUE(g.handle);
    const std::size_t holders = limit == 0 ? 1 : limit;
    std::vector<std::unique_ptr<test::HttpConnection>> held;
    for (std::size_t i = 0; i < holders; ++i) {
      held.push_back(std::make_unique<test::HttpConnection>(g.handle->port()));
      ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\n"));  // a head that never ends
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    test::HttpConnection waiting(g.handle->port());
    ASSERT_TRUE(waiting.send("GET /healthz HTTP/1.1\r\nHost: x\r\n" + g.token_header + "\r\n"));
    // Not admitted while every slot is taken.
    EXPECT_FALSE(waiting.readable(300)) << "limit " << limit;
    held.front().reset();
    const std::string got = waiting.read_until("\x01never");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    held.clear();
    const std::string log = g.log();
    const auto queued = log.find(R"("event":"admission_queued"})");
    const auto acquired = log.find(R"("event":"admission_acquired","wait_ms":)");
    EXPECT_NE(queued, std::string::npos) << log;
    EXPECT_NE(acquired, std::string::npos) << log;
    EXPECT_LT(queued, acquired);
  }
}

}  // namespace
}  // namespace dorv::codex_bridge

namespace dorv::codex_bridge {
namespace {

TEST(GatewayShutdown, CutsUpstreamCallsInFlight) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string first = "event: message_start\ndata: {}\n\n";
  Ladder l({head + chunk_bytes(first) + std::string(QueuedUpstream::kStall)}, {}, false);
  test::HttpConnection c(l.gateway->handle->port());
  const std::string body = R"({"model":"deepseek-v4-pro","stream":true,"messages":[]})";
  ASSERT_TRUE(c.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\n" + l.gateway->token_header +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string got = c.read_until("data: {}\n\n");
  ASSERT_NE(got.find("data: {}"), std::string::npos) << got;
  // The upstream stays silent with its connection open; shutdown does not wait it out.
  auto stopped = std::async(std::launch::async, [&] { return l.gateway->handle->shutdown(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  got += c.read_until("\x01never");
  // The cut stream never ends as if the model had finished: an error event, or no last chunk.
  EXPECT_TRUE(got.find("event: error\n") != std::string::npos || !got.ends_with("0\r\n\r\n"))
      << got;
}

TEST(GatewayShutdown, RegistryRefusesSocketsOnceCut) {
  UpstreamSocketRegistry r;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(r.opened(fds[0]));
  EXPECT_EQ(r.size(), 1u);
  r.cut_all();
  char b;
  EXPECT_EQ(::recv(fds[0], &b, 1, 0), 0);  // shut down: reads end at once
  EXPECT_FALSE(r.opened(fds[1]));
  r.closed(fds[0]);
  EXPECT_EQ(r.size(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace dorv::codex_bridge

namespace dorv::codex_bridge {
namespace {

// Clients of the OpenAI dialects through the unified dispatch: the upstream gets the Messages
// request, the client the answer in its own dialect, refusals and failures in the OpenAI shape.
TEST(UnifiedDispatch, OpenAiDialectClientsGetTheirOwnShapes) {
  const std::string answer =
      R"({"type":"message","role":"assistant","id":"msg_9","model":"claude-x",)"
      R"("content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn",)"
      R"("usage":{"input_tokens":3,"output_tokens":2}})";
  Ladder l({}, {}, false,
           {json_upstream(200, answer),
            json_upstream(429, R"({"error":{"type":"rate_limit_error","message":"slow down"}})",
                          "Retry-After: 3\r\n"),
            json_upstream(500, "")});
  auto got = l.gateway->exchange("POST", "/v1/completions",
                                 R"({"model":"claude-x","prompt":"say hi","max_tokens":9})");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Upstream\r\nContent-Type: application/json\r\n"))
      << got;
  EXPECT_NE(got.find(R"({"id":"msg_9","created":)"), std::string::npos) << got;
  EXPECT_NE(
      got.find(
          R"("object":"text_completion","choices":[{"index":0,"text":"hi","logprobs":null,"finish_reason":"stop"}]})"),
      std::string::npos)
      << got;
  EXPECT_TRUE(got.ends_with("0\r\n\r\n")) << got;
  ASSERT_EQ(l.claude.calls(), 1u);
  EXPECT_EQ(
      l.claude.bodies[0],
      R"({"model":"claude-x","max_tokens":9,"stream":false,"messages":[{"role":"user","content":[{"type":"text","text":"say hi"}]}]})");

  const std::string chat = R"({"model":"claude-x","messages":[{"role":"user","content":"x"}]})";
  got = l.gateway->exchange("POST", "/v1/chat/completions", chat);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 429 Upstream\r\n")) << got;
  EXPECT_NE(
      got.find(
          R"({"error":{"message":"slow down","type":"rate_limit_error","param":null,"code":null}})"),
      std::string::npos)
      << got;
  got = l.gateway->exchange("POST", "/v1/chat/completions", chat);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Upstream\r\n")) << got;
  EXPECT_NE(got.find("the upstream route returned an empty failure body"), std::string::npos)
      << got;
  // The gateway's own refusals come in the client's shape too, before any upstream call.
  got = l.gateway->exchange(
      "POST", "/v1/chat/completions",
      R"({"model":"dorv-claude-nope","messages":[{"role":"user","content":"x"}]})");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_NE(got.find(R"({"error":{"message":"unknown dorv gateway model 'dorv-claude-nope')"),
            std::string::npos)
      << got;
  got = l.gateway->exchange("POST", "/v1/chat/completions", R"({"model":"  ","messages":[]})");
  EXPECT_NE(got.find(R"({"error":{"message":"request is missing a model")"), std::string::npos)
      << got;
  EXPECT_EQ(l.claude.calls(), 3u);
  const std::string log = l.gateway->log();
  EXPECT_NE(log.find(R"("downstream_status":400,"reason":"untranslatable_request")"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace dorv::codex_bridge

namespace dorv::codex_bridge {
namespace {

// Gemini clients through the unified dispatch: the path names the model, the answer and the
// refusals come back in the Gemini shapes.
TEST(UnifiedDispatch, GeminiClientsGetGeminiShapes) {
  const std::string answer =
      R"({"type":"message","role":"assistant","id":"msg_3","model":"claude-x",)"
      R"("content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn",)"
      R"("usage":{"input_tokens":3,"output_tokens":2}})";
  Ladder l({}, {}, false,
           {json_upstream(200, answer),
            json_upstream(429, R"({"error":{"type":"rate_limit_error","message":"slow"}})")});
  const std::string body = R"({"contents":[{"role":"user","parts":[{"text":"say hi"}]}]})";
  auto got = l.gateway->exchange("POST", "/v1beta/models/claude-x:generateContent", body);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Upstream\r\nContent-Type: application/json\r\n"))
      << got;
  EXPECT_NE(
      got.find(
          R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hi"}]},"finishReason":"STOP"}],"modelVersion":"claude-x","responseId":"msg_3")"),
      std::string::npos)
      << got;
  ASSERT_EQ(l.claude.calls(), 1u);
  EXPECT_EQ(
      l.claude.bodies[0],
      R"({"model":"claude-x","max_tokens":32000,"messages":[{"role":"user","content":[{"type":"text","text":"say hi"}]}],"stream":false})");
  got = l.gateway->exchange("POST", "/v1beta/models/claude-x:streamGenerateContent", body);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 429 Upstream\r\n")) << got;
  EXPECT_NE(got.find(R"({"error":{"code":429,"message":"slow","status":"RESOURCE_EXHAUSTED"}})"),
            std::string::npos)
      << got;
  EXPECT_NE(l.claude.bodies[1].find(R"("stream":true)"), std::string::npos);
  got = l.gateway->exchange("POST", "/v1beta/models/claude-x:generateContent", "[]");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  EXPECT_NE(
      got.find(
          R"({"error":{"code":400,"message":"the request body is not a JSON object","status":"INVALID_ARGUMENT"}})"),
      std::string::npos)
      << got;
  EXPECT_EQ(l.claude.calls(), 2u);
}

TEST(UnifiedDispatch, ForwardedRequestsLoseTheirSecretsAndAnswersGetThemBack) {
  const std::string events =
      "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"[[dorv-secret-1]]\"}}\n\n";
  QueuedUpstream ds({json_upstream(200, R"({"type":"message","role":"assistant","content":[)"
                                        R"({"type":"text","text":"got [[dorv-secret-1]]"}],)"
                                        R"("id":"x","model":"m","usage":{}})"),
                     "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                         std::to_string(events.size()) + "\r\n\r\n" + events,
                     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"});
  constexpr std::string_view kKey = "ds-key-0123456789abcdef";
  auto c = new_unified_config(std::string(kKey), false);
  set_base_url_override(c, kRouteDeepSeek, ds.url());
  auto finalized = finalize_unified_config(std::move(c), 1);
  ASSERT_TRUE(finalized);
  Gateway g(unified(std::move(*finalized)));
  ASSERT_TRUE(g.handle);
  const std::string body =
      R"({"model":"deepseek-v4-pro","messages":[{"role":"user","content":"use ds-key-0123456789abcdef"}]})";

  const std::string json = g.exchange("POST", "/v1/messages", body);
  EXPECT_TRUE(json.starts_with("HTTP/1.1 200 Upstream\r\n")) << json;
  EXPECT_NE(json.find("got ds-key-0123456789abcdef"), std::string::npos) << json;
  const std::string sse = g.exchange("POST", "/v1/messages", body);
  EXPECT_TRUE(sse.starts_with("HTTP/1.1 200 Upstream\r\nContent-Type: text/event-stream\r\n"))
      << sse;
  EXPECT_NE(sse.find(R"({"delta":{"text":"ds-key-0123456789abcdef"}})"), std::string::npos) << sse;
  EXPECT_TRUE(sse.ends_with("0\r\n\r\n")) << sse;
  // An answer whose secrets cannot be put back is not shown: the route failed.
  const std::string plain = g.exchange("POST", "/v1/messages", body);
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 502 ")) << plain;
  EXPECT_NE(plain.find("returned a malformed Messages response"), std::string::npos) << plain;

  ASSERT_EQ(ds.calls(), 3u);
  for (const auto& sent : ds.bodies) {
    EXPECT_EQ(sent.find(kKey), std::string::npos) << sent;
    EXPECT_NE(sent.find("[[dorv-secret-1]]"), std::string::npos) << sent;
  }
  EXPECT_EQ(ds.header(0, "authorization"), "Bearer ds-key-0123456789abcdef");
}

}  // namespace
}  // namespace dorv::codex_bridge
