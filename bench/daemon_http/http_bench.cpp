// Requests per second of the daemon's HTTP API (server core and router) for GET /v1/health and a
// board-style POST, at 1 and 16 keep-alive connections, against a minimal Beast server answering
// the same bytes in the same run. Compare items_per_second of each Daemon* line with its Minimal*
// twin; the target is 0.7x or better.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "../../tests/test_support/http_client.hpp"
#include "common/thread_name.hpp"
#include "core/http_server/server.hpp"
#include "daemon/http/router.hpp"
#include "daemon/http_response/reply.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using dorv::daemon::http::RequestLine;
using dorv::http_server::Request;

constexpr const char* kToken = "benchtoken0123456789ab";
constexpr std::string_view kHealth = R"({"status":"ok","api_version":"v1"})";
constexpr std::string_view kPosted = R"({"id":1,"to":"agent-b","body":"build is green"})";
const std::string kPostBody = R"({"to":"agent-b","body":"build is green"})";

struct DaemonSide {
  std::unique_ptr<dorv::daemon::http::Router> router;
  std::unique_ptr<dorv::http_server::Server> server;
  DaemonSide() {
    auto s = dorv::http_server::Server::bind_loopback(
        0, {}, [this](Request r) { router->handle(std::move(r)); });
    server = std::move(*s);
    dorv::daemon::http::RouterContext ctx;
    ctx.port = server->port();
    ctx.api_token = kToken;
    ctx.dashboard_token = "dash";
    router = std::make_unique<dorv::daemon::http::Router>(ctx);
    // A board-style post: the body is read and a message object answered.
    router->add_api_delegate([](Request req, const RequestLine& l) -> std::optional<Request> {
      if (l.path != "/v1/board/messages" || l.method != "POST") return req;
      auto body = dorv::daemon::http_response::read_body(req);
      benchmark::DoNotOptimize(body);
      dorv::daemon::http_response::respond_json(std::move(req), 201, kPosted);
      return std::nullopt;
    });
    (void)server->start("bench-daemon-http");
  }
};

// The baseline: a bare Beast server, one thread per connection, same reply bytes. It owns its
// threads and ends them before its sockets and io_context go: at exit the static is destroyed
// while the last connections may still be closing, and a thread left running would use the freed
// reactor.
struct MinimalSide {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::mutex mu;
  std::vector<int> conn_fds;        // guarded by mu
  std::vector<std::jthread> conns;  // guarded by mu
  std::atomic<bool> stopping{false};
  std::jthread accept;
  MinimalSide() {
    accept = std::jthread([this] {
      common::set_thread_name("bench-accept");
      for (;;) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        acceptor.accept(s, ec);
        if (ec || stopping) return;
        std::lock_guard lock(mu);
        conn_fds.push_back(s.native_handle());
        conns.emplace_back([this, s = std::move(s)]() mutable {
          serve(s);
          // Off the list before the socket closes, so no later shutdown() meets a reused number.
          std::lock_guard lock(mu);
          std::erase(conn_fds, s.native_handle());
        });
      }
    });
  }
  ~MinimalSide() {
    stopping = true;
    // shutdown() wakes a blocked accept() or read() without closing the descriptor under it.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    accept.join();
    std::vector<std::jthread> ending;
    {
      std::lock_guard lock(mu);
      for (int fd : conn_fds) ::shutdown(fd, SHUT_RDWR);
      ending.swap(conns);
    }
    ending.clear();  // joins every connection thread
  }
  static void serve(asio::ip::tcp::socket& s) {
    common::set_thread_name("bench-conn");
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(s, buf, req, ec);
      if (ec) return;
      bool post = req.method() == bhttp::verb::post;
      bhttp::response<bhttp::string_body> res{post ? bhttp::status::created : bhttp::status::ok,
                                              11};
      res.set(bhttp::field::content_type, "application/json");
      res.set(bhttp::field::cache_control, "no-store");
      res.body() = std::string(post ? kPosted : kHealth);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec) return;
    }
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

DaemonSide& daemon_side() {
  static DaemonSide d;
  return d;
}
MinimalSide& minimal_side() {
  static MinimalSide m;
  return m;
}

constexpr int kPerConnection = 200;

void drive(benchmark::State& state, std::uint16_t port, bool post) {
  const int conns = static_cast<int>(state.range(0));
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", host},
      {"Authorization", std::string("Bearer ") + kToken},
      {"Content-Type", "application/json"}};
  std::vector<std::unique_ptr<dorv::test::HttpConnection>> pool;
  for (int i = 0; i < conns; ++i)
    pool.push_back(std::make_unique<dorv::test::HttpConnection>(port));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < conns; ++i)
      clients.emplace_back([&, i] {
        for (int n = 0; n < kPerConnection; ++n) {
          auto r = post ? pool[i]->request("POST", "/v1/board/messages", headers, kPostBody)
                        : pool[i]->request("GET", "/v1/health", headers);
          if (!r.ok || r.status >= 300) ++failures;
        }
      });
    for (auto& t : clients) t.join();
  }
  if (failures) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * conns * kPerConnection);
}

void BM_DaemonHealth(benchmark::State& s) {
  drive(s, daemon_side().server->port(), false);
}
void BM_MinimalHealth(benchmark::State& s) {
  drive(s, minimal_side().port(), false);
}
void BM_DaemonBoardPost(benchmark::State& s) {
  drive(s, daemon_side().server->port(), true);
}
void BM_MinimalBoardPost(benchmark::State& s) {
  drive(s, minimal_side().port(), true);
}

BENCHMARK(BM_DaemonHealth)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalHealth)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonBoardPost)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalBoardPost)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
