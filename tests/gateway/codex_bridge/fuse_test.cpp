// The cache-health fuse: state changes of large requests, the events and notices they cause, the
// gateway totals, and the bound on remembered conversations.
#include "gateway/codex_bridge/fuse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace dorv::codex_bridge {
namespace {

using H = CacheHealth;

TurnUsage large(std::uint64_t cached) {
  return {100'000, cached, 10};
}

TEST(CacheFuse, StateSequences) {
  struct Case {
    std::string name;
    std::vector<TurnUsage> usages;
    std::vector<H> states;  // after each usage
  };
  const Case cases[] = {
      {"three misses after the first large request trip it",
       {large(0), large(0), large(0), large(0)},
       {H::cold, H::degraded, H::degraded, H::fuse_tripped}},
      {"a tenth exactly is healthy, one token less is a miss",
       {large(0), large(10'000), large(9'999)},
       {H::cold, H::healthy, H::degraded}},
      {"a hit clears the miss count",
       {large(0), large(0), large(50'000), large(0), large(0), large(0)},
       {H::cold, H::degraded, H::healthy, H::degraded, H::degraded, H::fuse_tripped}},
      {"small requests never change the state",
       {{49'999, 0, 1}, large(0), {49'999, 49'999, 1}, large(0), {10, 0, 0}},
       {H::cold, H::cold, H::cold, H::degraded, H::degraded}},
      {"cached above input is ignored",
       {large(0), {10, 20, 0}, large(0)},
       {H::cold, H::cold, H::degraded}},
  };
  for (const auto& c : cases) {
    FuseState fuse;
    for (std::size_t i = 0; i < c.usages.size(); ++i) {
      EXPECT_EQ(fuse.record("conv", c.usages[i]).after, c.states[i]) << c.name << " #" << i;
    }
    EXPECT_EQ(fuse.tripped("conv"), c.states.back() == H::fuse_tripped) << c.name;
  }
}

TEST(CacheFuse, EntryTotalsAndIgnoredUsage) {
  FuseState fuse;
  fuse.record("c", {49'999, 100, 5});
  auto ignored = fuse.record("c", {1, 2, 3});
  EXPECT_EQ(ignored.entry.request_count, 1u);
  auto e = fuse.entry("c");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->request_count, 1u);
  EXPECT_EQ(e->input_total, 49'999u);
  EXPECT_EQ(e->cached_total, 100u);
  EXPECT_EQ(e->output_total, 5u);
  // Cached above input on an unknown conversation leaves it unknown.
  fuse.record("other", {1, 2, 3});
  EXPECT_FALSE(fuse.entry("other"));
}

TEST(CacheFuse, ResetGivesAFreshRecord) {
  FuseState fuse;
  for (int i = 0; i < 4; ++i) fuse.record("c", large(0));
  ASSERT_TRUE(fuse.tripped("c"));
  fuse.reset("c");
  EXPECT_FALSE(fuse.tripped("c"));
  auto e = fuse.entry("c");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, H::cold);
  EXPECT_EQ(e->request_count, 0u);
  EXPECT_TRUE(e->first_large);
  // The first large request after the reset writes the cache and is not judged.
  EXPECT_EQ(fuse.record("c", large(0)).after, H::cold);
  EXPECT_EQ(fuse.record("c", large(0)).after, H::degraded);
}

TEST(CacheFuse, ASessionsRecordsGoWithItsPrefixAndTheKeysCanComeBack) {
  // A cleared session's keys leave both the records and the recency order: touching one again
  // (the next turn of a new session under the same key) starts it afresh.
  FuseState fuse;
  for (int i = 0; i < 4; ++i) fuse.record("s1:a", large(0));
  fuse.record("s1:b", large(0));
  fuse.record("s2:a", large(0));
  fuse.remove_prefix("s1:");
  EXPECT_FALSE(fuse.entry("s1:a"));
  EXPECT_FALSE(fuse.entry("s1:b"));
  EXPECT_TRUE(fuse.entry("s2:a"));
  EXPECT_EQ(fuse.record("s1:a", large(0)).after, H::cold);
  fuse.touch("s1:b");
  EXPECT_EQ(fuse.size(), 2u) << "a touch makes no record";
}

TEST(CacheFuse, OnlyTheMostRecentlyTouchedKeysKeepTheirRecords) {
  FuseState fuse;  // 256 keys
  fuse.record("first", large(0));
  fuse.record("kept", large(0));
  for (int i = 0; i < 254; ++i) fuse.touch("k" + std::to_string(i));
  fuse.touch("kept");  // back to the front: it survives the next key
  fuse.touch("k-256");
  EXPECT_FALSE(fuse.entry("first")) << "the 257th touched key drops the oldest one's record";
  EXPECT_TRUE(fuse.entry("kept"));
  // A tripped conversation is no exception once 256 others were touched after it.
  FuseState small(3);
  for (int i = 0; i < 4; ++i) small.record("tripped", large(0));
  small.reset("a");
  small.touch("b");
  small.touch("c");
  EXPECT_FALSE(small.tripped("tripped"));
  EXPECT_TRUE(small.entry("a"));
  EXPECT_EQ(small.size(), 1u) << "touching alone makes no record";
}

TEST(CacheFuse, TurnUsageEventsTotalsAndPublisher) {
  FuseState fuse;
  StatusSink sink;
  std::vector<nlohmann::ordered_json> events;
  auto log = [&](nlohmann::ordered_json e) { events.push_back(std::move(e)); };
  record_turn_usage(fuse, sink, "session-1-main", "gpt-x", std::nullopt, log);
  EXPECT_EQ(sink.totals.request_count, 0u);

  record_turn_usage(fuse, sink, "session-1-main", "gpt-x", large(0), log);
  EXPECT_TRUE(events.empty());  // cold to cold
  std::vector<StatusUsage> published;
  sink.publisher = [&](const StatusUsage& u) { published.push_back(u); };
  record_turn_usage(fuse, sink, "session-1-main", "gpt-x", large(1'000), log);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dump().substr(events[0].dump().find("\"event\"")),
            R"("event":"cache_health","conversation_scope":"main","state":"degraded",)"
            R"("input_tokens":100000,"cached_input_tokens":1000,"uncached_input_tokens":99000,)"
            R"("output_tokens":10,"request_count":2,"total_input_tokens":200000,)"
            R"("total_cached_input_tokens":1000,"total_output_tokens":20})");
  EXPECT_TRUE(events[0].begin().key() == "ts_ms");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].provider, "codex");
  EXPECT_EQ(published[0].model, "gpt-x");
  EXPECT_EQ(published[0].cache_health, "degraded");
  EXPECT_EQ(published[0].request_count, 2u);
  EXPECT_EQ(published[0].cached_input_tokens, 1'000u);
  EXPECT_EQ(published[0].uncached_input_tokens, 199'000u);

  // Cached above input still counts in the gateway totals.
  record_turn_usage(fuse, sink, "bridge-x-main", "gpt-x", TurnUsage{5, 9, 1}, log);
  EXPECT_EQ(sink.totals.request_count, 3u);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(conversation_scope("bridge-x-agent-1"), "fallback");
  EXPECT_EQ(conversation_scope("session-1-agent-2"), "agent");
  EXPECT_EQ(conversation_scope("session-1-main"), "main");
  EXPECT_TRUE(fuse_refusal_body().starts_with(
      R"({"type":"error","error":{"type":"invalid_request_error","message":"dorv cache-health fuse: )"));
}

}  // namespace
}  // namespace dorv::codex_bridge
