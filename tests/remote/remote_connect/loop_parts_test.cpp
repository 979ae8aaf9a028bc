// The pieces the remote event loop stands on: candidate ordering and the connection race, the
// resume window and reconnection progress, and the output kept while the connection is down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/remote_connect/endpoint.hpp"
#include "remote/remote_connect/event_loop.hpp"
#include "remote/remote_connect/loopback_listener.hpp"
#include "remote/remote_connect/reconnect.hpp"
#include "remote/remote_connect/terminal.hpp"

namespace {

using namespace dorv::remote_connect;
using namespace dorv::remote_connect::transport;
using namespace std::chrono_literals;

SocketAddress v4(int last, std::uint16_t port = 443) {
  return *SocketAddress::parse("203.0.113." + std::to_string(last) + ":" + std::to_string(port));
}
SocketAddress v6(int last) {
  return *SocketAddress::parse("[2001:db8::" + std::to_string(last) + "]:443");
}

TEST(OrderCandidatesTest, FamiliesAlternateDuplicatesGoAndThePinnedPeerTakesTheFourthPlace) {
  Resolved six_two = std::vector{v6(1), v6(2), v6(3), v6(4), v6(5), v6(6), v4(1), v4(2)};
  EXPECT_EQ(*order_candidates(six_two, std::nullopt), (std::vector{v6(1), v4(1), v6(2), v4(2)}));
  EXPECT_EQ(*order_candidates(six_two, v4(9)), (std::vector{v6(1), v4(1), v6(2), v4(9)}));
  EXPECT_EQ(*order_candidates(six_two, v6(2)), (std::vector{v6(1), v4(1), v6(2), v4(2)}));
  Resolved twice = std::vector{v4(1), v4(1)};
  EXPECT_EQ(*order_candidates(twice, std::nullopt), (std::vector{v4(1)}));
  Resolved failed = std::unexpected(std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(*order_candidates(failed, v4(7)), (std::vector{v4(7)}));
  auto none = order_candidates(failed, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot resolve remote host");
}

TEST(ResolveWithDeadlineTest, ResolvesLoopbackAndKeepsTheLastGoodList) {
  ResolverState state;
  auto r = resolve_with_deadline(state, "127.0.0.1", 8443, 5s, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->empty());
  EXPECT_EQ(r->front().text(), "127.0.0.1:8443");
  EXPECT_EQ(state.cached, *r);
  EXPECT_EQ(state.in_flight, nullptr);
  // A name that does not resolve falls back to the pinned peer and the cached list.
  auto fallback = resolve_with_deadline(state, "name.invalid", 8443, 5s, v4(5));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->front(), v4(5));
  EXPECT_EQ(fallback->at(1).text(), "127.0.0.1:8443");
}

TEST(RaceTest, TheAnsweringCandidateWinsAndRefusalsEndTheRaceEarly) {
  std::uint16_t open_port = 0, closed_port = 0;
  int open = test_service::loopback_listener(open_port);
  int closed = test_service::loopback_listener(closed_port);
  ::close(closed);  // nothing listens there any more
  auto at = [](std::uint16_t p) { return *SocketAddress::parse("127.0.0.1:" + std::to_string(p)); };
  {
    Race race({at(closed_port), at(open_port)}, std::chrono::steady_clock::now() + 20s);
    bool timed_out = true;
    auto w = race.next(20s, timed_out);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->address, at(open_port));
    ::close(w->fd);
  }
  const auto start = std::chrono::steady_clock::now();
  Race refused({at(closed_port), at(closed_port + 0)}, start + 20s);
  bool timed_out = true;
  EXPECT_FALSE(refused.next(20s, timed_out));
  EXPECT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(open);
}

TEST(ResumeWindowTest, ReadsClampsAndDefaults) {
  EXPECT_EQ(resume_window(std::nullopt), 300s);
  EXPECT_EQ(resume_window("0"), 1s);
  EXPECT_EQ(resume_window(" +30 "), 30s);
  EXPECT_EQ(resume_window("900"), 300s);
  EXPECT_EQ(resume_window("abc"), 300s);
  EXPECT_EQ(resume_window("-5"), 300s);
}

TEST(ReconnectTest, AWindowShorterThanTheFirstDelayExpiresWithoutAnAttempt) {
  ::setenv("DORV_REMOTE_RESUME_WINDOW_SECS", "1", 1);
  RemoteSession session;
  session.session.ws_url = "ws://127.0.0.1:1/ws/client?token=x";
  auto state = start_reconnect(session, true);
  ::unsetenv("DORV_REMOTE_RESUME_WINDOW_SECS");
  EXPECT_TRUE(std::holds_alternative<Pending>(poll_reconnect(*state)));
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(std::holds_alternative<Expired>(poll_reconnect(*state)));
  EXPECT_EQ(state->pending, nullptr);
}

TEST(ReconnectTest, AFailedAttemptWaitsForTheBackoffAndADroppedStateStopsItsAttempt) {
  std::uint16_t port = 0;
  int s = test_service::loopback_listener(port);
  ::close(s);  // refused: a transient failure
  RemoteSession session;
  session.session.ws_url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/client?token=x";
  auto state = start_reconnect(session, false);
  const auto due = state->next_attempt;
  EXPECT_GE(due - std::chrono::steady_clock::now(), 200ms);
  EXPECT_LE(due - std::chrono::steady_clock::now(), 500ms);
  const auto until = std::chrono::steady_clock::now() + 30s;
  bool retried = false;
  std::optional<std::chrono::steady_clock::time_point> failed_at;
  while (std::chrono::steady_clock::now() < until && !retried) {
    EXPECT_TRUE(std::holds_alternative<Pending>(poll_reconnect(*state)));
    if (state->pending && state->next_attempt == due) continue;
    if (!state->pending && state->next_attempt != due) {
      failed_at = std::chrono::steady_clock::now();
      const auto wait = state->next_attempt - *failed_at;
      EXPECT_GE(wait, 400ms);  // the second delay: 500 ms to 1 s
      EXPECT_LE(wait, 1s);
      retried = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(retried);
  auto stop = state->stop;
  state.reset();
  EXPECT_TRUE(stop->load());
  ReconnectBudget budget{stop, std::chrono::steady_clock::now() + 10s};
  EXPECT_FALSE(within_budget(&budget));
  auto outcome = reconnect_attempt(session, budget);
  ASSERT_TRUE(std::holds_alternative<Transient>(outcome));
  EXPECT_EQ(std::get<Transient>(outcome).message, "remote reconnect ended");
}

Message binary(std::size_t n) {
  return Message{Message::Kind::binary, std::string(1, '\0') + std::string(n, 'x'), std::nullopt};
}

TEST(PendingOutputTest, TheOldestTerminalOutputGoesFirstAndTextIsNeverDropped) {
  PendingOutput p;
  p.snapshot = nlohmann::ordered_json{{"pty_id", "t-1"}, {"cols", 80}, {"rows", 24}};
  p.push(binary(600 * 1024));
  p.push(Message{Message::Kind::text, R"({"type":"pty_exit"})", std::nullopt});
  p.push(binary(300 * 1024));
  EXPECT_EQ(p.dropped_bytes, 0u);
  p.push(binary(200 * 1024));  // over 1 MiB: the first frame goes
  EXPECT_EQ(p.dropped_bytes, 600u * 1024);
  EXPECT_EQ(p.queued_bytes, 500u * 1024);
  ASSERT_EQ(p.frames.size(), 3u);
  EXPECT_EQ(p.frames.front().kind, Message::Kind::text);
  EXPECT_EQ(p.gap_event().dump(), R"({"type":"pty_gap","pty_id":"t-1","bytes":614400})");
  p.clear();
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.gap_event().dump(), R"({"type":"pty_gap","pty_id":null,"bytes":0})");
}

TEST(TerminalSizeTest, OnlyWholeNonNegativeNumbersCountAndSizesAreClamped) {
  using terminal::clamp_cols;
  using terminal::clamp_rows;
  const nlohmann::json ten = 10, thousand = 1000, text = "80", negative = -5, half = 80.5;
  EXPECT_EQ(clamp_cols(&ten), 20);
  EXPECT_EQ(clamp_rows(&thousand), 200);
  EXPECT_EQ(clamp_cols(&text), 80);
  EXPECT_EQ(clamp_cols(&negative), 80);
  EXPECT_EQ(clamp_cols(&half), 80);
  EXPECT_EQ(clamp_rows(nullptr), 24);
}

TEST(PasteMarkerTest, MarkersGoWhileBracketedPasteIsOffAndACutMarkerWaitsOnlyAfterAFullFrame) {
  std::string carry;
  EXPECT_EQ(terminal::filter_paste_markers(carry, "a\x1b[200~b\x1b[201~c", false), "abc");
  EXPECT_EQ(terminal::filter_paste_markers(carry, "a\x1b[200~b", true), "a\x1b[200~b");
  std::string full(4093, 'x');
  full += "\x1b[2";
  EXPECT_EQ(terminal::filter_paste_markers(carry, full, false), std::string(4093, 'x'));
  EXPECT_EQ(carry, "\x1b[2");
  EXPECT_EQ(terminal::filter_paste_markers(carry, "00~y", false), "y");
  EXPECT_EQ(terminal::filter_paste_markers(carry, "z\x1b[2", false), "z\x1b[2");
  EXPECT_EQ(carry, "");
}

}  // namespace
