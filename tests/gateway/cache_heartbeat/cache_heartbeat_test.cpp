/*
 * Pins the cache heartbeat at three levels: its two settings, the bookkeeping that decides when an
 * idle conversation is due, and the request a beat sends. The bookkeeping tests pass their own
 * time points, so no test sleeps; begin marks a call in flight, finish stores its request, and
 * `collect_due` then hands out beats. The last test posts to a real loopback socket, since header
 * merging and status handling show only on the wire.
 */
#include "gateway/cache_heartbeat.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>
#include "gateway/codex_bridge.hpp"

using namespace dorv::cache_heartbeat;
using namespace std::chrono_literals;

TEST(CacheHeartbeat, Settings) {
  // An unusable value falls back to 300 and is not clamped: "10" gives 300, while "16" is kept as
  // it is. A plus sign and surrounding blanks are accepted.
  struct Ttl {
    std::optional<std::string_view> in;
    std::uint64_t out;
  } ttls[] = {{std::nullopt, 300}, {"10", 300},  {"16", 16}, {"+60", 60},
              {"-60", 300},        {" 45 ", 45}, {"", 300},  {"x", 300}};
  for (const auto& t : ttls) EXPECT_EQ(ttl_secs(t.in), t.out) << t.in.value_or("<unset>");
  // The loop names speak of the heartbeat, not of the setting: the values under `on` leave it
  // running, whatever their case or blanks.
  for (auto on : {"0", "", "no", " OFF ", "false"}) EXPECT_FALSE(heartbeat_disabled(on)) << on;
  for (auto off : {"1", "yes", "TRUE"}) EXPECT_TRUE(heartbeat_disabled(off)) << off;
  EXPECT_FALSE(heartbeat_disabled(std::nullopt));
}

TEST(CacheHeartbeat, DueOnlyWhenIdleAndAtMostSixTimes) {
  HeartbeatState s;
  s.ttl = 16s;  // threshold 1 s
  auto t = Clock::now();
  dorv::codex_bridge::heartbeat_begin(s, "k", t);
  EXPECT_TRUE(collect_due(s, t + 100s).empty());  // a request in flight
  dorv::codex_bridge::heartbeat_finish(s, "k", StoredRequest{"http://x", {}, "{}"}, t);
  EXPECT_TRUE(collect_due(s, t + 500ms).empty());
  // The calls are one second apart, so each meets the threshold again. The seventh, at 100 s, is
  // empty because of the count, not the time.
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(collect_due(s, t + i * 1s).size(), 1u) << i;
  EXPECT_TRUE(collect_due(s, t + 100s).empty());
  dorv::codex_bridge::heartbeat_begin(s, "k", t + 101s);
  // This finish brings no request, yet a beat falls due a second later: the one stored by the
  // first finish is kept.
  dorv::codex_bridge::heartbeat_finish(s, "k", std::nullopt, t + 101s);
  EXPECT_EQ(collect_due(s, t + 102s).size(), 1u);  // new activity resets the count
  dorv::codex_bridge::heartbeat_finish(s, "unknown", StoredRequest{}, t);
  EXPECT_EQ(s.entries.count("unknown"), 0u);
}

TEST(CacheHeartbeat, BodyKeepsThePrefixAndShrinksTheAnswer) {
  auto body = build_body(
      R"({"model":"m","max_tokens":4096,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[{"role":"user","content":"hi"}],"stream":true})");
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"({"model":"m","max_tokens":1032,"thinking":{"type":"enabled","budget_tokens":1024},"messages":[{"role":"user","content":"hi"},{"role":"user","content":"just respond with ok"}],"stream":false})");
  // Without thinking the cap is 8; with a budget of 1024 it was 1024 + 8 = 1032.
  EXPECT_EQ(nlohmann::json::parse(*build_body(R"({"messages":[]})"))["max_tokens"], 8);
  EXPECT_FALSE(build_body(R"({"messages":{}})"));
  EXPECT_FALSE(build_body("not json"));
  // No heartbeat body: dropped, told apart from a sent beat and from a failed request.
  auto dropped = send(StoredRequest{"http://127.0.0.1:1/v1/messages", {}, "{}"});
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
}

TEST(CacheHeartbeat, PostsToTheStoredUrlAndIgnoresTheStatus) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(srv, 1);
  // The bind left the port at zero, so the kernel chose one; it is read back for the URL.
  socklen_t len = sizeof addr;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string seen;
  std::thread server([&] {
    int c = ::accept(srv, nullptr, nullptr);
    char buf[4096];
    // One read may return only part of the request, and the client keeps its side open for the
    // reply, so the loop stops at the prompt text and not at end of file.
    while (seen.find("just respond with ok") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, std::size_t(n));
    }
    std::string reply =
        "HTTP/1.1 529 Overloaded\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/messages";
  auto err =
      send(StoredRequest{url, {{"x-api-key", "k1"}, {"X-API-KEY", "k2"}}, R"({"messages":[]})"});
  // The thread fills `seen` without a lock; the join must come before the test reads it.
  server.join();
  ::close(srv);
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_TRUE(*err);
  EXPECT_NE(seen.find("POST /v1/messages"), std::string::npos);
  EXPECT_NE(seen.find("k2"), std::string::npos);
  EXPECT_EQ(seen.find("k1"), std::string::npos);  // a later header replaces an earlier one

  // Nothing listening: the request itself fails and says why.
  auto refused = send(StoredRequest{url, {}, R"({"messages":[]})"});
  EXPECT_FALSE(refused);
}
