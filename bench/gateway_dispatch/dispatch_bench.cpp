// The API-key route of the gateway against its baseline, in one run: a Messages request sent
// straight to a minimal loopback upstream, and the same request through the gateway's unified
// dispatch to that upstream (DeepSeek route), at 1 and 16 client threads (the per-request time is
// the added latency; items/s is requests per second), and the time to the first body byte of a
// streamed answer both ways. The gateway is started with a connection limit of 32.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/http_server/server.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/unified_config.hpp"

namespace {

using namespace dorv;

const std::string kAnswer =
    R"({"type":"message","role":"assistant","id":"msg_1","model":"m","content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":3,"output_tokens":1}})";
const std::string kEvents =
    "event: message_start\ndata: "
    "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

struct Rig {
  std::unique_ptr<http_server::Server> upstream;
  std::unique_ptr<codex_bridge::GatewayHandle> gateway;
  Rig() {
    http_server::Limits limits;
    auto s = http_server::Server::bind_loopback(0, limits, [](http_server::Request req) {
      auto body = req.read_body(1 << 20);
      if (body && body->find("\"stream\":true") != std::string::npos) {
        auto w = std::move(req).respond_chunked(200, {{"Content-Type", "text/event-stream"}});
        w.write(kEvents);
        w.finish();
        return;
      }
      std::move(req).respond({200, {{"Content-Type", "application/json"}}, kAnswer});
    });
    upstream = std::move(*s);
    (void)upstream->start("bench-upstream");
    auto c = codex_bridge::new_unified_config(std::string("sk-bench"), false);
    codex_bridge::set_base_url_override(c, codex_bridge::kRouteDeepSeek,
                                        "http://127.0.0.1:" + std::to_string(upstream->port()));
    codex_bridge::GatewayOptions o = codex_bridge::set_unified_upstreams({}, std::move(c));
    o.connection_limit = 32;
    auto g = codex_bridge::start_gateway(std::move(o));
    gateway = std::move(*g);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// One request on a fresh connection; the answer read until the peer closes (or, with
// `first_byte`, until the first body byte). False on any failure.
bool exchange(std::uint16_t port, const std::string& request, bool first_byte = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  std::string got;
  char buf[8192];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (first_byte) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos && got.size() > head_end + 4) break;
    }
  }
  ::close(fd);
  return ok && got.starts_with("HTTP/1.1 200");
}

std::string request(bool through_gateway, bool stream) {
  const std::string body = std::string(R"({"model":"deepseek-v4-pro","max_tokens":5,)") +
                           (stream ? R"("stream":true,)" : "") +
                           R"("messages":[{"role":"user","content":"hi"}]})";
  std::string r =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (through_gateway) r += "X-Dorv-Gateway-Token: " + rig().gateway->token() + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

void run(benchmark::State& state, bool through_gateway, bool stream, bool first_byte) {
  auto& r = rig();
  const std::uint16_t port = through_gateway ? r.gateway->port() : r.upstream->port();
  const std::string req = request(through_gateway, stream);
  for (auto _ : state) {
    if (!exchange(port, req, first_byte)) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StraightToUpstream(benchmark::State& s) {
  run(s, false, false, false);
}
void BM_ThroughGateway(benchmark::State& s) {
  run(s, true, false, false);
}
void BM_FirstByteStraight(benchmark::State& s) {
  run(s, false, true, true);
}
void BM_FirstByteThroughGateway(benchmark::State& s) {
  run(s, true, true, true);
}

BENCHMARK(BM_StraightToUpstream)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_ThroughGateway)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_FirstByteStraight)->UseRealTime();
BENCHMARK(BM_FirstByteThroughGateway)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
