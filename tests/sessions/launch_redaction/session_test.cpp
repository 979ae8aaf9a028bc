#include "sessions/launch_redaction/session.hpp"
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace dorv::launch_redaction;
using Json = nlohmann::ordered_json;

namespace {
const std::string kKey = "sk-ant-api03-Ab3dEf6hIj9kLm2oPq5sTu8wXy1zAb4d";
}

TEST(RedactionSession, RedactAndRestoreJson) {
  RedactionSession s;
  s.credentials.push_back("upstream-token-value");
  Json body = {{"messages", {{{"content", "my key is " + kKey + " ok"}}}},
               {"auth", "upstream-token-value"},
               {kKey, 1}};
  auto changed = redact_json_value(body, s);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  std::string text = body.dump();
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find("upstream-token-value"), std::string::npos);
  EXPECT_EQ(body["messages"][0]["content"], "my key is [[dorv-secret-1]] ok");
  auto back = restore_json_value(body, s);
  ASSERT_TRUE(back);
  EXPECT_EQ(body["messages"][0]["content"], "my key is " + kKey + " ok");
  EXPECT_TRUE(body.contains(kKey));
  Json plain = {{"a", "b"}};
  EXPECT_FALSE(*redact_json_value(plain, s));
}

TEST(RedactionSession, MergingKeysIsRefusedAndBrokenStateUnavailable) {
  RedactionSession s;
  Json body = {{kKey, 1}, {"[[dorv-secret-1]]", 2}};
  auto r = redact_json_value(body, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "secret transformation would merge JSON object keys");
  s.broken = true;
  auto chunk = restore_text_chunk(s, "x");
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().message(), "secret redaction state unavailable");
  EXPECT_FALSE(stream::finish(s));
}

TEST(RedactionSession, ChunksSplitInsideAPlaceholderAreRestored) {
  RedactionSession s;
  Json body = "x " + kKey;
  ASSERT_TRUE(redact_json_value(body, s));
  std::string sse = "event: content_block_delta\ndata: {\"delta\":{\"text\":\"see " +
                    std::string("[[dorv-secret-1]]") + " now\"}}\n\n";
  for (std::size_t cut = 1; cut + 1 < sse.size(); ++cut) {
    RedactionSession t;
    t.secret_of = s.secret_of;
    t.placeholder_of = s.placeholder_of;
    std::string out = *restore_text_chunk(t, sse.substr(0, cut));
    out += *restore_text_chunk(t, sse.substr(cut));
    out += *stream::finish(t);
    EXPECT_NE(out.find("see " + kKey + " now"), std::string::npos) << cut;
  }
}

TEST(RestoringSseReader, ReadsEventsOverSplitReads) {
  RedactionSession s;
  Json body = kKey;
  ASSERT_TRUE(redact_json_value(body, s));
  std::string sse =
      "event: a\ndata: {\"t\":\"[[dorv-secret-1]]\"}\n\n"
      "event: b\ndata: {\"t\":\"tail [[dorv-secret-1]]\"}\n\n"
      "data: {\"t\":\"[[dorv-secret-99]] unknown\"}";
  std::size_t pos = 0;
  stream::RestoringSseReader reader(
      [&](char* buf, std::size_t n) -> common::Result<std::size_t> {
        if (pos >= sse.size()) return std::size_t{0};
        n = std::min<std::size_t>({n, 3, sse.size() - pos});  // three bytes a read
        std::copy_n(sse.data() + pos, n, buf);
        pos += n;
        return n;
      },
      s);
  std::string out;
  char buf[5];
  while (true) {
    auto n = reader.restoring_read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "event: a\ndata: {\"t\":\"" + kKey + "\"}\n\nevent: b\ndata: {\"t\":\"tail " +
                     kKey + "\"}\n\ndata: {\"t\":\"[[dorv-secret-99]] unknown\"}");
}

TEST(RestoringSseReader, OversizedAndInvalidFramesFail) {
  RedactionSession s;
  std::string bad = "data: \xff\xfe\n\n";
  bool done = false;
  stream::RestoringSseReader reader(
      [&](char* buf, std::size_t) -> common::Result<std::size_t> {
        if (done) return std::size_t{0};
        done = true;
        std::copy(bad.begin(), bad.end(), buf);
        return bad.size();
      },
      s);
  char buf[16];
  auto r = reader.restoring_read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid UTF-8 SSE frame");

  std::size_t sent = 0;
  stream::RestoringSseReader big(
      [&](char* b, std::size_t n) -> common::Result<std::size_t> {
        std::fill_n(b, n, 'a');
        sent += n;
        return n;
      },
      s);
  auto r2 = big.restoring_read(buf, sizeof buf);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "secret redaction SSE frame exceeds limit");
  EXPECT_LE(sent, kMaxSseFrameBytes + 65536 * 2);
}
