// The GitHub-broker side of the dashboard port: the replayed reply, the host check, the watch
// bound and the hand-off to broker threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "daemon/client/net.hpp"
#include "daemon/gh_broker/classify.hpp"
#include "daemon/gh_broker/client.hpp"
#include "daemon/http/gh_dispatch.hpp"
#include "test_support/eventually.hpp"

namespace gc = dorv::gh_broker::client;
namespace http = dorv::daemon::http;
namespace net = dorv::daemon::client;
using namespace std::chrono_literals;

TEST(GhReplay, RendersTheRecordedReply) {
  gc::RecordedResponse r;
  r.status = 404;
  r.headers = {
      {"X-A", "1"},           {"Transfer-Encoding", "chunked"}, {"content-ENCODING", "gzip"},
      {"X-Bad", "a\r\nb: c"}, {"Connection", "keep-alive"},     {"X-B", "2"}};
  r.body = "{\"m\":1}";
  EXPECT_EQ(gc::render_replay_response(r),
            "HTTP/1.1 404 OK\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 7\r\nConnection: "
            "close\r\n\r\n{\"m\":1}");
  EXPECT_EQ(gc::render_replay_response({}),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(GhReplay, HostCheck) {
  for (auto h : {"github.com", "ghe.example.org:8443", "10.0.0.1"})
    EXPECT_TRUE(dorv::gh_broker::classify::is_valid_hostname(h)) << h;
  for (auto h : {"", "git hub.com", "a/b", "under_score.com"})
    EXPECT_FALSE(dorv::gh_broker::classify::is_valid_hostname(h)) << h;
}

namespace {
std::string get(std::uint16_t port, const std::string& target) {
  auto sock = net::connect_loopback(port, net::Millis(2000));
  if (!sock) return "connect failed";
  (void)net::set_read_timeout(*sock, net::Millis(3000));
  (void)net::write_all(*sock, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(sock->native_handle(), buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}
}  // namespace

TEST(GhReplay, ServesTheReplyAtItsCapabilityPath) {
  gc::RecordedResponse r;
  r.body = "hello";
  auto url = gc::start_replay_server(r);
  ASSERT_TRUE(url) << url.error().message();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  auto slash = url->find('/', prefix.size());
  const auto port = static_cast<std::uint16_t>(std::stoi(url->substr(prefix.size(), slash)));
  const std::string path = url->substr(slash);
  ASSERT_EQ(path.size(), std::string("/dorv-gh-replay/").size() + 22);
  EXPECT_EQ(get(port, "/dorv-gh-replay/guess"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get(port, path), gc::render_replay_response(r));
  EXPECT_EQ(get(port, path), gc::render_replay_response(r));  // gh may connect again
}

namespace {
// A broker whose watches wait until released.
struct GateBroker : http::GhBroker {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  http::BrokerReply read(std::string_view body, const std::optional<std::filesystem::path>&,
                         const std::optional<std::string>&) override {
    return {200, std::string(body)};
  }
  http::BrokerReply watch(std::string_view, const std::optional<std::filesystem::path>&,
                          const std::optional<std::string>&) override {
    gate.wait();
    return {200, "{}"};
  }
  http::BrokerReply ledger() override { return {200, "{}"}; }
  http::BrokerReply invalidate(std::string_view) override { return {200, "{}"}; }
};

struct Answers {
  std::mutex mu;
  std::vector<std::pair<unsigned, std::string>> got;
  std::size_t size() {
    std::lock_guard l(mu);
    return got.size();
  }
};

http::GhBrokerRequest request(Answers& a, std::string body = "{}") {
  http::GhBrokerRequest r;
  r.read_body = [body] { return common::Result<std::string>(body); };
  r.respond_json = [&a](unsigned s, std::string b) {
    std::lock_guard l(a.mu);
    a.got.emplace_back(s, std::move(b));
  };
  return r;
}

using dorv::test::eventually;
}  // namespace

TEST(GhDispatch, TheThirtyThirdWatchIsRefusedWhileReadsGoOn) {
  auto broker = std::make_shared<GateBroker>();
  http::GhWatchSlots slots;
  Answers a;
  for (int i = 0; i < 32; ++i) http::spawn_gh_broker_request(request(a), broker, true, slots);
  ASSERT_TRUE(eventually([&] { return slots.in_use() == 32; }));
  http::spawn_gh_broker_request(request(a), broker, true, slots);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a.got[0],
            (std::pair<unsigned, std::string>{503, R"({"error":"too many gh watches"})"}));
  http::spawn_gh_broker_request(request(a, R"({"r":1})"), broker, false, slots);
  EXPECT_TRUE(eventually([&] { return a.size() == 2; }));
  broker->open.set_value();
  EXPECT_TRUE(eventually([&] { return slots.in_use() == 0 && a.size() == 34; }));
  http::spawn_gh_broker_request(request(a), broker, true, slots);
  EXPECT_TRUE(eventually([&] { return a.size() == 35 && slots.in_use() == 0; }));
}

TEST(GhDispatch, SlotsComeBackOnFailuresAndFailedStarts) {
  auto broker = std::make_shared<GateBroker>();
  broker->open.set_value();
  http::GhWatchSlots slots;
  Answers a;
  auto failing = request(a);
  failing.read_body = [] { return common::Result<std::string>(common::fail("connection reset")); };
  http::spawn_gh_broker_request(std::move(failing), broker, true, slots);
  ASSERT_TRUE(eventually([&] { return a.size() == 1 && slots.in_use() == 0; }));
  EXPECT_EQ(a.got[0].first, 400u);
  EXPECT_EQ(a.got[0].second, R"({"error":"read body failed: connection reset"})");

  auto mark = std::make_shared<int>(1);
  auto req = request(a);
  req.in_flight = mark;
  http::spawn_gh_broker_request(std::move(req), broker, true, slots, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(mark.use_count(), 1);  // the in-flight mark was let go with the dropped request
  EXPECT_EQ(a.size(), 1u);         // dropped unanswered
}
