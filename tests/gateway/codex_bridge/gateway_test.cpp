// A running gateway over real loopback sockets: exact reply bytes, the size check before the
// token, the token modes, the request log, start failures and a prompt shutdown.
#include "gateway/codex_bridge/gateway.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "gateway/codex_bridge/unified_config.hpp"
#include "gateway/codex_bridge/wire.hpp"

namespace dorv::codex_bridge {
namespace {

namespace fs = std::filesystem;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `request` and reads until the gateway closes the connection.
std::string exchange(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string get(std::string_view method, std::string_view path, std::string_view headers = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", method, path, headers);
}

struct Gateway {
  fs::path dir = fs::temp_directory_path() / ("dorv-gateway-" + std::to_string(::getpid()));
  std::unique_ptr<GatewayHandle> handle;
  std::string auth;

  explicit Gateway(GatewayOptions o = {}) {
    fs::remove_all(dir);
    o.request_log_path = dir / "bridge.jsonl";
    auto h = start_gateway(std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    if (h) handle = std::move(*h);
    if (handle) auth = "Authorization: Bearer " + handle->token() + "\r\n";
  }
  ~Gateway() {
    handle.reset();
    fs::remove_all(dir);
  }
  std::uint16_t port() const { return handle->port(); }
  std::string log() {
    EXPECT_TRUE(handle->shutdown());
    std::ifstream in(dir / "bridge.jsonl");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(GatewayServer, ExactRepliesOfTheBridge) {
  Gateway g;
  ASSERT_TRUE(g.handle);
  const std::string health =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(exchange(g.port(), get("GET", "/healthz?probe=1", g.auth)),
            health + R"({"status":"ok"})");
  EXPECT_EQ(exchange(g.port(), get("HEAD", "/healthz", g.auth)), health);
  EXPECT_EQ(exchange(g.port(), get("HEAD", "/v1/messages", g.auth)),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchange(g.port(), get("GET", "/healthz/", g.auth)), error_response_bytes(404));
  EXPECT_EQ(exchange(g.port(),
                     get("GET", "/healthz", "Authorization: bearer " + g.handle->token() + "\r\n")),
            error_response_bytes(401));
  EXPECT_EQ(exchange(g.port(), get("GET", "/healthz")), error_response_bytes(401));
  // The declared size is refused before the token is looked at.
  EXPECT_EQ(exchange(g.port(), get("POST", "/v1/messages", "Content-Length: 33554433\r\n")),
            error_response_bytes(413));
  EXPECT_EQ(exchange(g.port(), get("GET", "/healthz", g.auth + "Content-Length: 33554432\r\n")),
            health + R"({"status":"ok"})");
  const auto missing =
      exchange(g.port(), get("POST", "/v1/chat/completions", g.auth + "Content-Length: 0\r\n"));
  // The bridge reads and checks a Chat Completions body before it refuses the route.
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 400 Bad Request\r\n")) << missing;
  EXPECT_NE(missing.find(R"({"error":{"message":"request body is not valid JSON")"),
            std::string::npos)
      << missing;
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const auto bridge_only =
      exchange(g.port(), get("POST", "/v1/chat/completions",
                             g.auth + "Content-Length: " + std::to_string(chat.size()) + "\r\n") +
                             chat);
  EXPECT_TRUE(bridge_only.starts_with("HTTP/1.1 501 ")) << bridge_only;
  EXPECT_NE(bridge_only.find("POST /v1/chat/completions needs the unified gateway; this launch "
                             "exposes the Codex discovery bridge only"),
            std::string::npos)
      << bridge_only;

  const std::string log = g.log();
  EXPECT_NE(
      log.find(R"("event":"request_rejected","downstream_status":404,"reason":"unrouted_request")"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("downstream_status":401,"reason":"bearer_mismatch")"), std::string::npos);
  EXPECT_NE(log.find(R"("downstream_status":413,"reason":"request_body_too_large")"),
            std::string::npos);
}

TEST(GatewayServer, TokensPortsAndClientTokenMode) {
  Gateway a, b;
  ASSERT_TRUE(a.handle && b.handle);
  EXPECT_NE(a.port(), b.port());
  EXPECT_NE(a.handle->token(), b.handle->token());
  EXPECT_EQ(a.handle->token().size(), 43u);
  EXPECT_EQ(a.handle->token().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(a.handle->base_url(), "http://127.0.0.1:" + std::to_string(a.port()));

  for (const std::string& bad :
       {std::string(31, 'k'), std::string(20, 'k') + " " + std::string(19, 'k'),
        std::string(39, 'k') + "\xC3"}) {
    auto r = set_serve_listener(GatewayOptions{}, 0, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "client token must contain at least 32 printable non-space ASCII characters");
  }
  const std::string token(32, 'k');
  auto o = set_serve_listener(GatewayOptions{}, 0, token);
  ASSERT_TRUE(o);
  o = set_unified_upstreams(std::move(*o), new_unified_config(std::nullopt, false));
  Gateway c(*o);
  ASSERT_TRUE(c.handle);
  EXPECT_EQ(c.handle->token(), token);
  EXPECT_TRUE(exchange(c.port(), get("GET", "/healthz", "X-Api-Key: " + token + "\r\n"))
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(exchange(c.port(),
                     get("GET", "/healthz",
                         "x-api-key: " + token + "\r\nAuthorization: Bearer " + token + "\r\n")),
            error_response_bytes(401));
  EXPECT_NE(c.log().find(R"("reason":"gateway_token_mismatch")"), std::string::npos);
}

TEST(GatewayServer, BindFailureAndPromptShutdown) {
  Gateway g;
  ASSERT_TRUE(g.handle);
  GatewayOptions taken;
  taken.listen_port = g.port();
  auto second = start_gateway(taken);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("failed to bind loopback bridge: "))
      << second.error().message();

  // A client that connects and says nothing does not hold up the shutdown.
  int idle = connect_to(g.port());
  ASSERT_GE(idle, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(g.handle->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(g.handle->shutdown());  // a second call does nothing
  ::close(idle);
  // Nothing was refused: the log was not written.
  EXPECT_FALSE(fs::exists(g.dir / "bridge.jsonl"));
}

}  // namespace
}  // namespace dorv::codex_bridge
