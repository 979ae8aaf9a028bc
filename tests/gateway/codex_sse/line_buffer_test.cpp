// The one event-stream line buffer: events out of chunks cut anywhere, line ends, UTF-8 carried
// over or replaced, field rules, the final flush, and the cap on an event that never ends.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gateway/codex_sse/line_buffer.hpp"

namespace dorv::codex_sse {
namespace {

std::vector<SseEvent> all(const std::vector<std::string>& chunks) {
  SseLineBuffer b;
  std::vector<SseEvent> out;
  for (const auto& c : chunks)
    for (auto& e : b.feed_bytes(c)) out.push_back(std::move(e));
  for (auto& e : b.flush_pending()) out.push_back(std::move(e));
  return out;
}

SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) {
  return SseEvent{std::move(data), std::move(name)};
}

TEST(SseLineBuffer, FieldsAndLineEnds) {
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<SseEvent> expected;
  } cases[] = {
      {"lf", {"data: a\n\n"}, {ev("a")}},
      {"crlf and event name", {"event: x\r\ndata: a\r\n\r\n"}, {ev("a", "x")}},
      {"lone cr", {"data: a\r\rdata: b\r\r"}, {ev("a"), ev("b")}},
      {"cr then lf across chunks", {"data: a\r", "\ndata: b\r\n\r\n"}, {ev("a\nb")}},
      {"no space, two spaces", {"data:a\ndata:  b\n\n"}, {ev("a\n b")}},
      {"comments, id and retry only", {": hi\nid: 1\nretry: 5\n\n"}, {}},
      {"event without data", {"event: ping\n\n"}, {ev("", "ping")}},
      {"last event without blank line", {"data: end"}, {ev("end")}},
      {"line without colon", {"data\n\n"}, {ev("")}},
      {"utf-8 cut across chunks", {"data: \xE2\x98", "\x83\n\n"}, {ev("\xE2\x98\x83")}},
      {"invalid byte replaced", {"data: a\xFFz\n\n"}, {ev("a\xEF\xBF\xBDz")}},
      {"cut character at the end", {"data: a\xE2\x98"}, {ev("a\xEF\xBF\xBD")}},
  };
  for (const auto& c : cases) EXPECT_EQ(all(c.chunks), c.expected) << c.what;
}

TEST(SseLineBuffer, EventsCompleteOnlyWithTheirBlankLine) {
  SseLineBuffer b;
  EXPECT_TRUE(b.feed_bytes("data: a\n").empty());
  EXPECT_EQ(b.feed_bytes("\n"), std::vector<SseEvent>{ev("a")});
  EXPECT_TRUE(b.flush_pending().empty());
}

// Every split of a stream into chunks gives the events of the whole.
TEST(SseLineBuffer, SplitPointsDoNotMatter) {
  const std::string stream =
      "event: one\r\ndata: {\"t\":\"\xE2\x98\x83\"}\r\n\r\n: c\ndata: x\ndata: y\n\nevent: e\r\r"
      "data: tail";
  const auto whole = all({stream});
  ASSERT_EQ(whole.size(), 4u);
  std::mt19937 rng(105);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    EXPECT_EQ(all(chunks), whole) << round;
  }
}

TEST(SseLineBuffer, AnEventThatNeverEndsIsCapped) {
  SseLineBuffer b(64);
  EXPECT_TRUE(b.feed_bytes("data: " + std::string(40, 'x')).empty());
  EXPECT_FALSE(b.overflowed());
  EXPECT_TRUE(b.feed_bytes(std::string(40, 'y')).empty());
  EXPECT_TRUE(b.overflowed());
  EXPECT_TRUE(b.feed_bytes("\n\ndata: later\n\n").empty());
  EXPECT_TRUE(b.flush_pending().empty());
  // Whole events of any number stay under the cap: only the event in progress counts.
  SseLineBuffer many(64);
  std::size_t n = 0;
  for (int i = 0; i < 100; ++i)
    n += many.feed_bytes("data: " + std::string(30, 'z') + "\n\n").size();
  EXPECT_EQ(n, 100u);
  EXPECT_FALSE(many.overflowed());
}

}  // namespace
}  // namespace dorv::codex_sse
