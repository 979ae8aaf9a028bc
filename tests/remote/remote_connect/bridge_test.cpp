// The model proxy bridge's local side (authorisation, paths, body cap, frames) over a real
// loopback socket, and the routing of the service's frames back to a waiting request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/remote_connect/bridge.hpp"

namespace {

using namespace dorv::remote_connect;
using namespace std::chrono_literals;

const std::string kToken = "hc_" + std::string(30, 't');

std::string exchange(std::uint16_t port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  (void)!::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return out;
}

// `length` is the declared body length when it differs from the body sent.
std::string post(const std::string& target, const std::string& auth, const std::string& body,
                 std::optional<std::size_t> length = std::nullopt) {
  return "POST " + target + " HTTP/1.1\r\nHost: b\r\n" + auth +
         "Content-Length: " + std::to_string(length.value_or(body.size())) + "\r\n\r\n" + body;
}

struct BridgeFixture : ::testing::Test {
  void SetUp() override {
    context.origin = "https://help.tovi.dev/";
    context.token = kToken;
    context.model = "m";
    auto started = bridge::start_model_bridge(
        nlohmann::json::parse(R"({"type":"hello","proxy_channel":2})"), context);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<bridge::ModelBridge>>(started));
    b = std::move(std::get<std::unique_ptr<bridge::ModelBridge>>(started));
  }
  // Frames the bridge queued, waiting for `n` of them.
  std::vector<std::string> frames(std::size_t n) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      if (auto f = b->take_frame())
        out.push_back(*f);
      else
        std::this_thread::sleep_for(1ms);
    }
    return out;
  }
  RemoteProxyContext context;
  std::unique_ptr<bridge::ModelBridge> b;
};

TEST(BridgeStartTest, OnlyProxyChannelTwoStartsABridge) {
  for (const char* hello :
       {R"({"type":"hello","proxy_channel":1})", R"({"type":"hello","proxy_channel":"2"})",
        R"({"type":"hello"})", R"({"type":"state","proxy_channel":2})"}) {
    RemoteProxyContext c{"https://help.tovi.dev/", kToken, "m", std::nullopt};
    auto started = bridge::start_model_bridge(nlohmann::json::parse(hello), c);
    EXPECT_TRUE(std::holds_alternative<bridge::NotOffered>(started)) << hello;
    EXPECT_FALSE(c.bridge);
  }
}

TEST_F(BridgeFixture, TheContextPointsAtTheLoopbackEndpoint) {
  EXPECT_EQ(context.bridge, "http://127.0.0.1:" + std::to_string(b->port()) + "/");
}

TEST_F(BridgeFixture, RefusalsComeBeforeAnythingReachesTheService) {
  struct Case {
    std::string target, auth;
    std::size_t body;
    std::string status;
  } cases[] = {
      {"/wrong", "", 0, "401"},  // authorisation before the path
      {"/api/proxy/v1/messages", "Authorization: bearer " + kToken + "\r\n", 0, "401"},
      {"/api/proxy/v1/", "x-api-key: " + kToken + "\r\n", 0, "404"},
      {"/api/proxy/v2/messages", "x-api-key: " + kToken + "\r\n", 0, "404"},
      // Refused from the declared length, before any of the body is read.
      {"/api/proxy/v1/messages", "x-api-key: " + kToken + "\r\n", bridge::kMaxBody + 1, "413"},
  };
  for (const auto& c : cases) {
    auto r = exchange(b->port(), post(c.target, c.auth, "", c.body));
    EXPECT_TRUE(r.starts_with("HTTP/1.1 " + c.status)) << c.target << " " << c.auth << "\n" << r;
  }
  EXPECT_NE(exchange(b->port(), post("/x", "", ""))
                .find(R"({"error":{"type":"authentication_error","message":"unauthorized"}})"),
            std::string::npos);
  EXPECT_FALSE(b->take_frame());
}

TEST_F(BridgeFixture, ARequestTravelsAsFramesAndTheAnswerStreamsBack) {
  const std::string body(65537, 'b');
  auto answer = std::async(std::launch::async, [&] {
    return exchange(b->port(), post("/api/proxy/v1/messages/count?x=1",
                                    "Authorization: Bearer wrong\r\nx-api-key: " + kToken +
                                        "\r\nanthropic-beta: b1\r\n",
                                    body));
  });
  auto f = frames(4);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], bridge::proxy_frame(1, 0,
                                      R"({"method":"POST","endpoint":"messages/count",)"
                                      R"("anthropic_version":null,"anthropic_beta":"b1"})"));
  EXPECT_EQ(f[1].size(), 6u + 65536);
  EXPECT_EQ(f[2], bridge::proxy_frame(1, 1, "b"));
  EXPECT_EQ(f[3], bridge::proxy_frame(1, 2, ""));
  ASSERT_TRUE(bridge::route_proxy_frame(
      b->table(), bridge::proxy_frame(1, 0, R"({"status":404,"content_type":"a\nb"})")));
  ASSERT_TRUE(bridge::route_proxy_frame(b->table(), bridge::proxy_frame(1, 1, "")));
  ASSERT_TRUE(bridge::route_proxy_frame(b->table(), bridge::proxy_frame(1, 1, "hello")));
  ASSERT_TRUE(bridge::route_proxy_frame(b->table(), bridge::proxy_frame(9, 1, "stray")));
  ASSERT_TRUE(bridge::route_proxy_frame(b->table(), bridge::proxy_frame(1, 2, "")));
  EXPECT_EQ(
      answer.get(),
      "HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nTransfer-Encoding: "
      "chunked\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
}

TEST_F(BridgeFixture, ALostConnectionFailsWaitingRequestsWithoutCancelAndTheNextIdGoesOn) {
  auto answer = std::async(std::launch::async, [&] {
    return exchange(b->port(), post("/api/proxy/v1/messages", "x-api-key: " + kToken + "\r\n", ""));
  });
  auto f = frames(2);
  ASSERT_EQ(f.size(), 2u);  // head and end: an empty body has no chunk
  // Wait for the request to be registered before dropping it.
  bridge::abort_pending(*b);
  EXPECT_TRUE(answer.get().starts_with("HTTP/1.1 502"));
  EXPECT_FALSE(b->take_frame()) << "no cancel frame after an abort";
  auto next = std::async(std::launch::async, [&] {
    return exchange(b->port(), post("/api/proxy/v1/messages", "x-api-key: " + kToken + "\r\n", ""));
  });
  auto g = frames(2);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].substr(0, 6), bridge::proxy_frame(2, 0, ""));
  bridge::abort_pending(*b);
  (void)next.get();
}

TEST(RouteProxyFrameTest, MalformedFramesFromTheServiceAreRefused) {
  bridge::PendingTable table;
  for (const std::string& f : {std::string("\x02\0\0\0\x01", 5), bridge::proxy_frame(1, 3, ""),
                               bridge::proxy_frame(1, 0, R"({"status":99})"),
                               bridge::proxy_frame(1, 0, R"({"status":600})"),
                               bridge::proxy_frame(1, 0, R"({"content_type":"x"})"),
                               bridge::proxy_frame(1, 0, "not json")}) {
    auto r = bridge::route_proxy_frame(table, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid remote model frame");
  }
  EXPECT_TRUE(bridge::route_proxy_frame(table, bridge::proxy_frame(1, 0, R"({"status":204})")));
}

TEST(SameSecretTest, LengthAndEveryByteCount) {
  EXPECT_TRUE(bridge::same_secret("abc", "abc"));
  EXPECT_FALSE(bridge::same_secret("abc", "abd"));
  EXPECT_FALSE(bridge::same_secret("abc", "abcd"));
}

}  // namespace
