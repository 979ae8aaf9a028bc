// The `ui` command's own /state.json client against a scripted loopback server, and the waiting
// soul refresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "daemon/client/net.hpp"
#include "daemon/http/ui.hpp"
#include "daemon/souls_http/refresh_wait.hpp"

namespace http = dorv::daemon::http;
namespace net = dorv::daemon::client;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Answers one connection with `reply` after reading its request head; keeps the request.
struct OneShotServer {
  asio::ip::tcp::acceptor acceptor{net::blocking_io(), {asio::ip::address_v4::loopback(), 0}};
  std::string request;
  std::thread thread;
  explicit OneShotServer(std::string reply) {
    thread = std::thread([this, reply = std::move(reply)] {
      asio::ip::tcp::socket s(net::blocking_io());
      acceptor.accept(s);
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(s.native_handle(), buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      (void)net::write_all(s, reply);
    });
  }
  std::uint16_t port() { return acceptor.local_endpoint().port(); }
  ~OneShotServer() { thread.join(); }
};
}  // namespace

TEST(StateClient, SendsTheCookieRequestAndReturnsTheBody) {
  OneShotServer srv(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n\r\n{\"error\":1}");
  auto body = http::fetch_dashboard_state(srv.port(), "TOK");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "{\"error\":1}");  // the status is not examined
  srv.thread.join();
  srv.thread = std::thread([] {});  // the destructor joins something
  EXPECT_EQ(srv.request,
            "GET /state.json HTTP/1.0\r\nHost: localhost:" + std::to_string(srv.port()) +
                "\r\nCookie: dorv_dashboard_token=TOK\r\nConnection: close\r\n\r\n");
}

TEST(StateClient, HeadTerminatorsAndUtf8) {
  {
    OneShotServer srv("HTTP/1.0 200 OK\nX: y\n\n{}");
    EXPECT_EQ(*http::fetch_dashboard_state(srv.port(), "t"), "{}");
  }
  {
    OneShotServer srv("HTTP/1.0 200 OK\r\nX: y\r\n");
    auto got = http::fetch_dashboard_state(srv.port(), "t");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "dashboard response had no headers terminator");
  }
  {
    OneShotServer srv("HTTP/1.0 200 OK\r\n\r\n{\"a\":\"\xff\"}");
    auto got = http::fetch_dashboard_state(srv.port(), "t");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("utf-8"), std::string::npos) << got.error().message();
  }
}

namespace ds = dorv::daemon::souls_http;

TEST(StateClient, DaemonConnectionsAreNotInheritedByChildren) {
  // Both forms of the loopback connect: the agent and its tools start while one is open.
  asio::ip::tcp::acceptor acceptor{net::blocking_io(), {asio::ip::address_v4::loopback(), 0}};
  const auto port = acceptor.local_endpoint().port();
  for (auto timeout : {std::optional<net::Millis>{}, std::optional<net::Millis>{2000ms}}) {
    auto s = net::connect_loopback(port, timeout);
    ASSERT_TRUE(s);
    EXPECT_TRUE(::fcntl(s->native_handle(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST(SoulRefreshWait, SameSourceNeverOverlapsAndEntriesKeepRequestOrder) {
  ds::InFlightRefreshes set;
  std::atomic<int> running{0}, peak{0};
  ds::SoulRefresher r;
  r.cache_key = [](const std::string& s) { return "k-" + s; };
  r.refresh = [&](const std::filesystem::path&, const std::string& s,
                  bool) -> common::Result<std::filesystem::path> {
    // Only one refresh of a source at a time; different sources may overlap.
    if (s == "x") peak = std::max(peak.load(), ++running);
    std::this_thread::sleep_for(50ms);
    if (s == "x") --running;
    if (s == "bad") return common::fail("clone failed");
    return std::filesystem::path("/cache") / s;
  };
  nlohmann::ordered_json a, b;
  std::thread t1([&] { a = ds::refresh_sources_waiting("/c", {"x"}, false, r, set); });
  std::thread t2([&] { b = ds::refresh_sources_waiting("/c", {"x", "bad", "y"}, false, r, set); });
  t1.join();
  t2.join();
  EXPECT_EQ(peak.load(), 1);
  EXPECT_EQ(a.dump(), R"([{"key":"k-x","ok":true,"soul_path":"/cache/x"}])");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].dump(), R"({"key":"k-bad","ok":false,"error":"clone failed"})");
  EXPECT_EQ(b[2]["key"], "k-y");
  EXPECT_TRUE(set.keys.empty());
}

TEST(SoulRefreshWait, ASourceHeldTooLongTimesOut) {
  ds::InFlightRefreshes set;
  set.keys.insert("k-held");
  ds::SoulRefresher r;
  r.cache_key = [](const std::string& s) { return "k-" + s; };
  r.refresh = [](const std::filesystem::path&, const std::string& s, bool) {
    return common::Result<std::filesystem::path>(std::filesystem::path(s));
  };
  auto out = ds::refresh_sources_waiting("/c", {"held", "free"}, true, r, set, 60ms);
  EXPECT_EQ(out[0].dump(),
            R"({"key":"k-held","ok":false,"error":"timed out waiting for in-flight refresh"})");
  EXPECT_TRUE(out[1]["ok"]);
  std::string replied;
  bool released = false;
  ds::serve_waiting_refresh(
      [&](unsigned s, std::string body) { replied = std::to_string(s) + body; }, "/c", {}, false, r,
      [&] { released = true; });
  EXPECT_EQ(replied, R"(200{"status":"ok","results":[]})");
  EXPECT_TRUE(released);
}
