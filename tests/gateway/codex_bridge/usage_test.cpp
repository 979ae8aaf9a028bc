// Usage read from relayed answers in the three usage dialects, and what joins the totals.
#include <gtest/gtest.h>

#include <string>

#include "gateway/codex_bridge/fuse.hpp"
#include "gateway/codex_bridge/usage.hpp"

namespace dorv::codex_bridge {
namespace {

// Feeds the accumulator slices of at most piece bytes, in order, then asks for the result. The
// default of 5 is shorter than "data: " and than the JSON keys, so those get cut between two feeds
// and the accumulator has to join them itself. piece must be above 0, or the loop never moves on.
std::optional<TurnUsage> usage_of(UsageFamily family, const std::string& bytes,
                                  std::size_t piece = 5) {
  UsageAccumulator a(family);
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    a.feed(std::string_view(bytes).substr(at, piece));
  return a.finish();
}

TEST(Usage, ThreeDialects) {
  struct Case {
    UsageFamily family;
    std::string bytes;
    std::optional<TurnUsage> want;
  };
  // The input counts come once, in message_start, and the output count is repeated. Input adds up
  // to 10 + 5 + 100 = 115, of which 100 is cached. Output goes 1, 40, 42 and the last value wins,
  // so 42 is expected and not the sum 83. The last event ends its lines with CRLF, the others with
  // LF.
  const std::string messages_stream =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":"
      "{\"input_tokens\":10,\"cache_creation_input_tokens\":5,\"cache_read_input_tokens\":100,"
      "\"output_tokens\":1}}}\n\n"
      "event: message_delta\ndata: "
      "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":40}}\n\n"
      "event: message_delta\r\ndata: "
      "{\"type\":\"message_delta\",\"usage\":{\"output_tokens\":42}}\r\n\r\n";
  // Each wanted triple is input, cached input, output, and input includes the cached part. The
  // deepseek body gives hits and misses apart, so 80 + 20 = 100. The openrouter prompt_tokens of
  // 50 already holds its 10 cached tokens, so nothing is added.
  const std::vector<Case> cases{
      {UsageFamily::anthropic, messages_stream, TurnUsage{115, 100, 42}},
      {UsageFamily::deepseek,
       R"( {"usage":{"prompt_cache_hit_tokens":80,"prompt_cache_miss_tokens":20,"completion_tokens":7}})",
       TurnUsage{100, 80, 7}},
      {UsageFamily::openrouter,
       R"({"usage":{"prompt_tokens":50,"prompt_tokens_details":{"cached_tokens":10},"completion_tokens":3}})",
       TurnUsage{50, 10, 3}},
      {UsageFamily::kimi, R"({"usage":{"input_tokens":9,"output_tokens":2}})", TurnUsage{9, 0, 2}},
      // Input without output, cached above input, or a body that is not JSON: no usage.
      {UsageFamily::anthropic, R"({"usage":{"input_tokens":9}})", std::nullopt},
      {UsageFamily::openrouter,
       R"({"usage":{"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":10},"completion_tokens":3}})",
       std::nullopt},
      {UsageFamily::anthropic, R"({"usage":{"input_tokens":-1,"output_tokens":2}})", std::nullopt},
      {UsageFamily::anthropic, R"({"usage":{"input_tokens":1,"output_tokens":2})", std::nullopt},
      // A last event without its blank line still counts.
      {UsageFamily::anthropic, "data: {\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}",
       TurnUsage{3, 0, 4}},
  };
  for (const auto& c : cases) {
    const auto got = usage_of(c.family, c.bytes);
    // The assert leaves the test on a mismatch, so past it both sides hold a value or both are
    // empty, and the reads below need only the one check on got.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.bytes;
    if (!got) continue;
    EXPECT_EQ(got->input_tokens, c.want->input_tokens) << c.bytes;
    EXPECT_EQ(got->cached_input_tokens, c.want->cached_input_tokens) << c.bytes;
    EXPECT_EQ(got->output_tokens, c.want->output_tokens) << c.bytes;
  }
  // A JSON answer over 64 KiB is not kept, so it yields nothing.
  std::string big =
      R"({"usage":{"input_tokens":1,"output_tokens":2},"pad":")" + std::string(70'000, 'x') + "\"}";
  // The body is valid JSON with good counts, so its 70,000 bytes of padding, above 65,536, are
  // what makes the result empty.
  EXPECT_FALSE(usage_of(UsageFamily::anthropic, big, 8192));
}

TEST(Usage, TotalsForTheStatusLine) {
  StatusSink sink;
  std::vector<StatusUsage> seen;
  sink.publisher = [&](const StatusUsage& u) { seen.push_back(u); };
  publish_usage(sink, "deepseek", "deepseek-v4-pro", "unavailable", {115, 100, 42});
  // This adds to the totals of the same provider and model, so both counters are pushed past their
  // range.
  publish_usage(sink, "deepseek", "deepseek-v4-pro", "unavailable", {UINT64_MAX, 0, UINT64_MAX});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].provider, "deepseek");
  EXPECT_EQ(seen[0].cache_health, "unavailable");
  EXPECT_EQ(seen[0].request_count, 1u);
  // 115 input less 100 cached.
  EXPECT_EQ(seen[0].uncached_input_tokens, 15u);
  EXPECT_EQ(seen[0].output_tokens, 42u);
  // Counters saturate instead of wrapping.
  EXPECT_EQ(seen[1].output_tokens, UINT64_MAX);
  // The input total saturates first and the cached total of 100 is taken off afterwards. Summing
  // the uncached part per request would end at UINT64_MAX instead.
  EXPECT_EQ(seen[1].uncached_input_tokens, UINT64_MAX - 100);
}

}  // namespace
}  // namespace dorv::codex_bridge
