// The daemon's board routes through the real server core, router and board: posts and reads per
// second at 1 and 16 keep-alive connections beside GET /v1/health in the same run (compare
// items_per_second of BoardPost and BoardRead with Health; the target is 0.7x or better), and the
// wake-up latency of a long-poll read after a post (the target is a median of 5 ms or less).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/test_support/http_client.hpp"
#include "core/http_server/server.hpp"
#include "daemon/board/service.hpp"
#include "daemon/http/router.hpp"

namespace {

// Runs one in-process daemon and talks to it over loopback HTTP. drive() opens a pool of
// keep-alive connections, gives each its own client thread and counts the finished requests. The
// long-poll benchmark instead parks one reader per iteration, posts to it and reports the time
// until its answer arrives. The benchmarks share the server and board that daemon() builds on
// first use, and the reads ask for the same agent names that the posts address.
constexpr const char* kToken = "benchtoken0123456789ab";

// Members are destroyed in reverse order, so the server goes first, while the router its handler
// calls still exists.
struct Daemon {
  std::shared_ptr<dorv::daemon::board::BoardService> board =
      std::make_shared<dorv::daemon::board::BoardService>();
  std::unique_ptr<dorv::daemon::http::Router> router;
  std::unique_ptr<dorv::http_server::Server> server;
  Daemon() {
    // Port 0 lets the system pick a free port. The handler looks up router only when a request
    // comes in, so it can be bound here while router is still null.
    auto s = dorv::http_server::Server::bind_loopback(
        0, {}, [this](dorv::http_server::Request r) { router->handle(std::move(r)); });
    server = std::move(*s);
    dorv::daemon::http::RouterContext ctx;
    ctx.port = server->port();
    ctx.api_token = kToken;
    ctx.dashboard_token = "dash";
    // The router needs the bound port, so it comes after the bind, and it must exist before
    // start() because the handler dereferences it.
    router = std::make_unique<dorv::daemon::http::Router>(ctx);
    router->add_api_delegate(dorv::daemon::board::board_delegate(board));
    (void)server->start("bench-board-http");
  }
};

Daemon& daemon() {
  // Built on the first call and never moved, which keeps the handler's captured this valid.
  static Daemon d;
  return d;
}

std::vector<std::pair<std::string, std::string>> headers() {
  return {{"Host", "127.0.0.1:" + std::to_string(daemon().server->port())},
          {"Authorization", std::string("Bearer ") + kToken},
          {"Content-Type", "application/json"}};
}

constexpr int kPerConnection = 200;
enum class Op { health, post, read };

void drive(benchmark::State& state, Op op) {
  const int conns = static_cast<int>(state.range(0));
  const auto h = headers();
  // The connections are opened before the timed loop, so connecting is not part of the figures.
  std::vector<std::unique_ptr<dorv::test::HttpConnection>> pool;
  for (int i = 0; i < conns; ++i)
    pool.push_back(std::make_unique<dorv::test::HttpConnection>(daemon().server->port()));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    // Thread i uses only pool[i], so the connections need no lock; the headers are shared but only
    // read.
    for (int i = 0; i < conns; ++i)
      clients.emplace_back([&, i] {
        const std::string to = "agent-" + std::to_string(i);
        // For i = 3 this gives {"to":"agent-3","from":"bench","body":"build is green"}.
        const std::string body = R"({"to":")" + to + R"(","from":"bench","body":"build is green"})";
        for (int n = 0; n < kPerConnection; ++n) {
          dorv::test::HttpReply r;
          if (op == Op::health)
            r = pool[i]->request("GET", "/v1/health", h);
          else if (op == Op::post)
            r = pool[i]->request("POST", "/v1/board/messages", h, body);
          else
            r = pool[i]->request("GET", "/v1/board/messages?to=" + to + "&limit=8", h);
          if (!r.ok || r.status >= 300) ++failures;
        }
      });
    // The threads hold references to this frame, so they must end before the iteration does.
    // Starting and joining them is part of the measured time.
    for (auto& t : clients) t.join();
  }
  if (failures) state.SkipWithError("a request failed");
  // With 16 connections, one iteration counts 16 * 200 = 3200 requests.
  state.SetItemsProcessed(state.iterations() * conns * kPerConnection);
}

void BM_Health(benchmark::State& s) { drive(s, Op::health); }
void BM_BoardPost(benchmark::State& s) { drive(s, Op::post); }
void BM_BoardRead(benchmark::State& s) { drive(s, Op::read); }

// From sending the post to the parked reader's answer: the reader is woken by the post.
void BM_LongPollWake(benchmark::State& state) {
  const auto h = headers();
  const auto port = daemon().server->port();
  dorv::test::HttpConnection poster(port);
  std::uint64_t n = 0;
  std::vector<double> wake_us;
  for (auto _ : state) {
    // A new recipient for each iteration, so a message from an earlier one cannot answer this read
    // at once.
    const std::string to = "waiter-" + std::to_string(n++);
    std::promise<std::chrono::steady_clock::time_point> answered;
    auto got = answered.get_future();
    // Declared after the promise and the name it refers to, so it is joined before they are
    // destroyed.
    std::jthread reader([&] {
      dorv::test::HttpConnection c(port);
      auto r = c.request("GET", "/v1/board/messages?to=" + to + "&wait_ms=10000", h);
      // Stamped on the reader's own thread, so the delay in waking the main thread through the
      // future is not counted.
      answered.set_value(std::chrono::steady_clock::now());
      if (!r.ok) state.SkipWithError("the parked read failed");
    });
    while (daemon().board->waiting() == 0) std::this_thread::yield();
    // The clock starts only once the board reports a waiting reader, which keeps the reader's
    // connection and parking out of the result.
    const auto posted = std::chrono::steady_clock::now();
    auto r = poster.request("POST", "/v1/board/messages", h,
                            R"({"to":")" + to + R"(","from":"bench","body":"wake"})");
    if (!r.ok) state.SkipWithError("the post failed");
    const auto woke = got.get();
    // A read that ended before the post was stamped would give a negative time, so it counts as 0.
    const double secs =
        woke > posted ? std::chrono::duration<double>(woke - posted).count() : 0.0;
    state.SetIterationTime(secs);
    wake_us.push_back(secs * 1e6);
  }
  std::sort(wake_us.begin(), wake_us.end());
  // For 100 samples this is index 50, the upper of the two middle values.
  if (!wake_us.empty()) state.counters["wake_median_us"] = wake_us[wake_us.size() / 2];
}

// Wall time is used because the requests run on client threads, which the main thread's CPU time
// would not show.
BENCHMARK(BM_Health)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardPost)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardRead)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongPollWake)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
