// The gateway's redaction of forwarded bodies and restoration of answers: no session passes the
// bytes through, a broken session refuses every body, a body that is not JSON is refused, an
// answer without placeholders comes back byte for byte, and an event stream gets its secrets
// back event by event whatever the read sizes, keeping a stalled upstream's time-out mark.
#include "gateway/codex_bridge/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace dorv::codex_bridge {
namespace {

constexpr std::string_view kKey = "ds-upstream-key-0123456789";

TEST(GatewayRedaction, BodiesWithAndWithoutASession) {
  const std::string body = R"({"messages":[{"content":"key ds-upstream-key-0123456789 here"}]})";
  EXPECT_EQ(redact_request_body(body, nullptr).value(), body);  // the bridge has no session

  auto session = new_redaction_session({std::string(kKey), "", std::string(kKey)});
  EXPECT_EQ(session->credentials.size(), 1u);
  auto redacted = redact_request_body(body, session.get());
  ASSERT_TRUE(redacted);
  EXPECT_EQ(redacted->find(kKey), std::string::npos) << *redacted;
  EXPECT_NE(redacted->find("[[dorv-secret-1]]"), std::string::npos) << *redacted;

  // The answer gets the key back; one without a placeholder is the same bytes, spacing and all.
  EXPECT_EQ(restore_response_body(R"({"text":"echo [[dorv-secret-1]]"})", *session).value(),
            R"({"text":"echo ds-upstream-key-0123456789"})");
  const std::string plain = "{ \"text\" : \"nothing\" }";
  EXPECT_EQ(restore_response_body(plain, *session).value(), plain);

  EXPECT_EQ(redact_request_body("not json", session.get()).error().text,
            "invalid request for secret redaction");
  EXPECT_EQ(restore_response_body("", *session).error().text,
            "invalid response for secret restoration");
  const std::string clean = R"({"a": 1})";
  EXPECT_EQ(redact_request_body(clean, session.get()).value(), clean);

  session->broken = true;
  EXPECT_EQ(redact_request_body(clean, session.get()).error().text,
            "secret redaction state unavailable");
  EXPECT_EQ(restore_response_body(clean, *session).error().text,
            "secret redaction state unavailable");
}

// A source handing out `bytes` in pieces of `step`, failing at the end when `fail` is set.
BodyReader pieces(std::string bytes, std::size_t step, std::optional<RelayReadError> fail = {}) {
  auto pos = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), step, fail,
          pos](std::span<char> buf) -> common::Result<std::size_t, RelayReadError> {
    if (*pos >= bytes.size()) {
      if (fail) return std::unexpected(*fail);
      return std::size_t{0};
    }
    const std::size_t n = std::min({step, buf.size(), bytes.size() - *pos});
    std::copy_n(bytes.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

common::Result<std::string, RelayReadError> drain(const BodyReader& read) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = read(std::span<char>(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(GatewayRedaction, EventStreamsAreRestoredWhateverTheSplit) {
  auto session = new_redaction_session({std::string(kKey)});
  ASSERT_TRUE(redact_request_body(R"({"k":"ds-upstream-key-0123456789"})", session.get()));
  const std::string events =
      "event: ping\n\n"
      "event: content_block_delta\ndata: {\"delta\":{\"text\":\"[[dorv-secret-1]]\"}}\n\n"
      "event: message_stop\ndata: {}\n\n";
  std::string want = events;
  want.replace(want.find("[[dorv-secret-1]]"), 17, kKey);
  for (std::size_t step : {1u, 3u, 16u, 4096u}) {
    const std::string pre = events.substr(0, 5);
    auto got = drain(restoring_body_reader(pre, pieces(events.substr(5), step), *session));
    ASSERT_TRUE(got) << step;
    EXPECT_EQ(*got, want) << step;
  }
  // A stalled upstream stays a stall for the relay's report.
  auto cut = drain(restoring_body_reader(
      {}, pieces("event: a\ndata: {}\n\n", 4, RelayReadError{"read timed out", true}), *session));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().timed_out);
  EXPECT_EQ(cut.error().text, "read timed out");
  // Bytes that are not UTF-8 are refused, not passed on.
  auto bad = drain(restoring_body_reader({}, pieces("data: \xff\n\n", 64), *session));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid UTF-8 SSE frame");
  EXPECT_FALSE(bad.error().timed_out);
}

TEST(GatewayRedaction, AnswersStreamedAtOnceKeepTheirHeldBytesApart) {
  auto session = new_redaction_session({std::string(kKey)});
  ASSERT_TRUE(redact_request_body(R"({"k":"ds-upstream-key-0123456789"})", session.get()));
  // A cut stream ends on what may be the start of a placeholder: it is held back until its end.
  auto a = restoring_body_reader({}, pieces("data: cut [[dorv-sec", 64), *session);
  auto b = restoring_body_reader({}, pieces("data: other\n\n", 64), *session);
  char buf[64];
  auto first = a(std::span<char>(buf));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "data: cut ");
  auto other = drain(b);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "data: other\n\n");  // nothing of the other answer
  auto rest = drain(a);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "[[dorv-sec");
}

}  // namespace
}  // namespace dorv::codex_bridge
