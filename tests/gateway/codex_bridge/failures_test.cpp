// Upstream failures and pipeline errors: texts, client statuses and messages, the failure reply,
// the request-log records, the header allowlist and the captured-answer reader.
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/turn_errors.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

namespace dorv::codex_bridge {
namespace {

using namespace std::chrono_literals;

// The class is set by hand and not derived from the status, so a test can pair any status with any
// class.
PipelineError status_error(std::uint16_t status, FailureClass c = FailureClass::Unknown) {
  PipelineError e;
  e.kind = FailureKind::status;
  e.status.status = status;
  e.status.failure_class = c;
  return e;
}

// For the kinds that have no upstream status. The status fields keep their defaults.
PipelineError error_of(FailureKind kind, std::string detail = {}) {
  PipelineError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

// The record without its clock.
std::string without_ts(Json record) {
  // The record is taken by value, so the caller's copy keeps its time stamp.
  record.erase("ts_ms");
  return strict_json::to_text(record);
}

// Credentials, transport and downstream failures add their detail after a fixed prefix, a status
// failure adds its number.
TEST(UpstreamFailures, Texts) {
  UpstreamError e;
  e.kind = FailureKind::status;
  e.status.status = 429;
  EXPECT_EQ(e.text(), "upstream returned status 429");
  e = UpstreamError{FailureKind::credentials, "no login", {}};
  EXPECT_EQ(e.text(), "upstream credentials unavailable: no login");
  e = UpstreamError{FailureKind::transport, "refused", {}};
  EXPECT_EQ(e.text(), "upstream transport failure: refused");
  e = UpstreamError{FailureKind::downstream, "client write failed", {}};
  EXPECT_EQ(e.text(), "downstream sink failed: client write failed");
  // This kind has a fixed text and no detail to add, so the text must not end in a colon.
  EXPECT_EQ((UpstreamError{FailureKind::compact_malformed, {}, {}}.text()),
            "upstream compact response was malformed");
  // The name keeps its capitals here, while the request-log records further down write it in lower
  // case.
  EXPECT_EQ(failure_class_name(FailureClass::PolicyRejected), "PolicyRejected");
}

// Three functions read the same error: the status for the client, the message and the error type.
// They are checked per row because a reply uses all three together and they must agree.
TEST(PipelineErrors, StatusAndMessage) {
  PipelineError in_band = error_of(FailureKind::provider_in_band, "card declined");
  // The two in-band errors differ only in their type. A billing error becomes 429, any other type
  // shown here 502, and both pass on the provider's own text.
  in_band.in_band_type = "billing_error";
  PipelineError in_band_other = in_band;
  in_band_other.in_band_type = "overloaded_error";
  PipelineError continuation = error_of(FailureKind::continuation_invariant);
  continuation.unmatched_calls = 2;
  PipelineError model_gone = status_error(404, FailureClass::Permanent);
  model_gone.status.model_not_found = true;
  PipelineError rate = status_error(429, FailureClass::Transient);
  // 2900 ms must show as "2s": the part below a second is cut off, not rounded.
  rate.status.retry_after = 2900ms;
  rate.status.x_request_id = "req_9";
  struct Case {
    PipelineError error;
    std::uint16_t status;
    std::string message;
    std::string type;
  };
  // The statuses 413 and 429 and the 404 for a missing model reach the client as they are, while
  // 418 and 401 become 502. A credentials failure keeps its detail only for the known temporary
  // condition, with 503. Another detail such as "disk full" is replaced by a general text. A
  // cancelled request and a client that went away both end as 499.
  const Case cases[] = {
      {error_of(FailureKind::translate, "bad"), 400, "invalid Messages request: bad",
       "invalid_request_error"},
      {error_of(FailureKind::compaction), 502,
       "upstream compaction response could not safely recover the transcript", "api_error"},
      {error_of(FailureKind::credentials, "Codex credential refresh is temporarily unavailable"),
       503, "Codex credential refresh is temporarily unavailable", "api_error"},
      {error_of(FailureKind::credentials, "disk full"), 502,
       "the Codex bridge has no upstream credentials", "api_error"},
      {status_error(418), 502, "upstream provider returned status 418", "api_error"},
      {status_error(429, FailureClass::Exhausted), 429,
       "upstream account quota exhausted -- check your plan usage, or switch providers with "
       "--claude",
       "billing_error"},
      {rate, 429, "upstream rate limited this request; retry in 2s (request-id req_9)",
       "rate_limit_error"},
      {model_gone, 404,
       "upstream rejected the selected Codex model. Update dorv or choose a model available to "
       "this account",
       "not_found_error"},
      {status_error(413), 413, "upstream provider returned status 413", "request_too_large"},
      {status_error(401), 502, "upstream provider returned status 401", "api_error"},
      {error_of(FailureKind::transport), 502, "upstream unreachable", "api_error"},
      {error_of(FailureKind::too_large), 413, "upstream response exceeded the size budget",
       "request_too_large"},
      {error_of(FailureKind::timeout), 504, "upstream request timed out", "timeout_error"},
      {error_of(FailureKind::cancelled), 499, "request cancelled", "request_cancelled"},
      {error_of(FailureKind::downstream), 499, "downstream client disconnected",
       "request_cancelled"},
      {continuation, 400, "invalid tool continuation: 2 function call(s) have no tool output",
       "invalid_request_error"},
      {in_band, 429, "card declined", "billing_error"},
      {in_band_other, 502, "card declined", "api_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline_error_status(c.error), c.status) << c.message;
    EXPECT_EQ(pipeline_error_message(c.error), c.message);
    EXPECT_EQ(failure_error_type(c.error), c.type) << c.message;
  }
}

// The reply is built from the same status, type and message as above, plus a Retry-After header
// when a wait is known.
TEST(PipelineErrors, FailureReplyAndRetryAfter) {
  PipelineError e = status_error(429, FailureClass::Transient);
  e.status.retry_after = 2900ms;
  // Both hints are set, and retry_after has to win: the header says 2, again cut down from 2900
  // ms, and not 3600.
  e.status.resets_in = 3600s;
  auto r = upstream_failure_reply(e);
  EXPECT_EQ(r.status, 429);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Retry-After", "2"}));
  EXPECT_EQ(
      r.body,
      R"({"type":"error","error":{"type":"rate_limit_error","message":"upstream rate limited )"
      R"(this request; retry in 2s"}})");
  // With the first hint gone, the reset time takes its place.
  e.status.retry_after.reset();
  EXPECT_EQ(upstream_failure_reply(e).headers[1].second, "3600");
  // A timeout has no wait to announce, so one header remains.
  EXPECT_EQ(upstream_failure_reply(error_of(FailureKind::timeout)).headers.size(), 1u);
}

// The records are compared as text, so the order of the fields is checked too. Log readers can
// rely on a field being null when a value is missing from a status record.
TEST(FailureRecords, Shapes) {
  UpstreamError timeout{FailureKind::timeout, {}, {}};
  // A given back-off makes the decision "retry" and is written in milliseconds. Without one, as in
  // the next record, the decision is "stop" and backoff_ms is null.
  EXPECT_EQ(without_ts(upstream_attempt_record(timeout, 3, 4, 2500ms)),
            R"({"event":"upstream_attempt","kind":"timeout","attempt":3,"budget":4,)"
            R"("decision":"retry","backoff_ms":2500})");
  UpstreamError status;
  status.kind = FailureKind::status;
  status.status.status = 429;
  status.status.failure_class = FailureClass::PolicyRejected;
  status.status.cf_ray = "ray";
  status.status.resets_in = 1500ms;
  // Only the status kind adds the upstream fields. The timeout above ends after backoff_ms.
  EXPECT_EQ(without_ts(upstream_attempt_record(status, 4, 4, std::nullopt)),
            R"({"event":"upstream_attempt","kind":"status","attempt":4,"budget":4,)"
            R"("decision":"stop","backoff_ms":null,"upstream_status":429,"class":"policyrejected",)"
            R"("cf_ray":"ray","x_request_id":null,"retry_after_ms":null,"resets_in_ms":1500,)"
            R"("detail":null})");
  auto rejected = request_rejected_record(413, "request_body_too_large");
  // The time stamp has to lead the record. This is checked before without_ts removes it.
  EXPECT_EQ(rejected.begin().key(), "ts_ms");
  EXPECT_EQ(
      without_ts(rejected),
      R"({"event":"request_rejected","downstream_status":413,"reason":"request_body_too_large"})");
  // Both numbers are logged: 418 is what the upstream said and 502 what the client was given.
  EXPECT_EQ(without_ts(pipeline_failure_record(status_error(418))),
            R"({"event":"pipeline_failure","downstream_status":502,"kind":"status",)"
            R"("upstream_status":418,"class":"unknown","cf_ray":null,"x_request_id":null,)"
            R"("retry_after_ms":null,"resets_in_ms":null,"detail":null})");
  PipelineError billing = error_of(FailureKind::provider_in_band, "x");
  billing.in_band_type = "billing_error";
  // The detail "x" must not show up in the record. An in-band failure is logged by its kind and
  // the status sent to the client.
  EXPECT_EQ(without_ts(pipeline_failure_record(billing)),
            R"({"event":"pipeline_failure","downstream_status":429,"kind":"provider_in_band"})");

  EXPECT_EQ(strict_json::to_text(upstream_health_json({HealthKind::available, "", 0})),
            R"({"status":"available"})");
  // Only a cooling route has a retry time, and 12.7 s are cut to 12. An available route needs no
  // reason at all.
  EXPECT_EQ(strict_json::to_text(upstream_health_json({HealthKind::cooling, "429", 12.7})),
            R"({"status":"cooling","reason":"429","retry_in_seconds":12})");
  EXPECT_EQ(strict_json::to_text(upstream_health_json({HealthKind::down, "auth", 0})),
            R"({"status":"down","reason":"auth"})");
  EXPECT_EQ(error_field_body("say \"no\""), R"({"error":"say \"no\""})");
}

// Four functions are checked through a real file: three that write log lines, and the debug line
// on stderr that depends on an environment variable.
TEST(FailureRecords, LoggedAndDebugLines) {
  // The process id in the name keeps test runs that go on at the same time out of each other's
  // files, and leftovers of an earlier run with the same id are removed first.
  const auto dir =
      std::filesystem::temp_directory_path() / ("dorv-failure-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  RequestLog log(dir / "bridge.jsonl");
  const PipelineError timeout = error_of(FailureKind::timeout);
  ::unsetenv("DORV_CODEX_BRIDGE_DEBUG");
  log_request_rejected(&log, 401, "bearer_mismatch");
  log_upstream_attempt(&log, UpstreamError{FailureKind::timeout, {}, {}}, 1, 2, std::nullopt);
  EXPECT_TRUE(log.announce());
  // Only the exact value "1" turns the debug line on, so "true" and "01" must print nothing. The
  // "1" round passes no log, which shows that the line does not need one.
  for (const char* value : {"true", "01", "1"}) {
    ::setenv("DORV_CODEX_BRIDGE_DEBUG", value, 1);
    // The capture covers just the one call, so output from elsewhere in the test cannot end up in
    // the comparison.
    testing::internal::CaptureStderr();
    log_pipeline_failure(timeout, std::string(value) == "1" ? nullptr : &log);
    const std::string err = testing::internal::GetCapturedStderr();
    if (std::string(value) == "1") {
      EXPECT_EQ(err, "[dorv] codex bridge: upstream request timed out -> HTTP 504\n");
    } else {
      EXPECT_EQ(err, "") << value;
    }
  }
  ::unsetenv("DORV_CODEX_BRIDGE_DEBUG");
  // The file is read only after the flush reports success, or the last records could still be
  // missing.
  ASSERT_TRUE(log.flush());
  std::ifstream in(dir / "bridge.jsonl");
  std::string line;
  std::vector<std::string> events;
  while (std::getline(in, line)) events.push_back(line.substr(line.find("\"event\"")));
  // One rejection, one attempt and two pipeline failures make four. The third failure had no log
  // to go to.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].starts_with(R"("event":"request_rejected")"));
  EXPECT_TRUE(events[1].starts_with(R"("event":"upstream_attempt")"));
  // A timeout carries no upstream fields, so the line ends after the kind.
  EXPECT_EQ(events[2], R"("event":"pipeline_failure","downstream_status":504,"kind":"timeout"})");
  std::filesystem::remove_all(dir);
}

// A header goes upstream only if it is on the list. own_key says that the bridge supplies its own
// credential, and then the client's x-api-key and Authorization must stay behind.
TEST(ForwardedHeaders, Allowlist) {
  struct Case {
    std::string name;
    bool own_key, kept;
  };
  // Names are compared without regard to case. The anthropic family is matched by its prefix with
  // the hyphen, so "anthropic" alone is not kept. The content, host and connection headers and the
  // gateway token are dropped even without an own key.
  const Case cases[] = {
      {"anthropic-beta", false, true},
      {"Anthropic-BETA", true, true},
      {"anthropic-", true, true},
      {"anthropic", true, false},
      {"accept", true, true},
      {"x-api-key", false, true},
      {"X-API-KEY", true, false},
      {"Authorization", false, true},
      {"authorization", true, false},
      {"content-type", false, false},
      {"host", false, false},
      {"Content-Length", false, false},
      {"X-Dorv-Gateway-Token", false, false},
      {"connection", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_header(c.name, c.own_key), c.kept) << c.name;
}

// The reader splits a complete answer held in memory into status, content type and body, undoing
// chunked framing on the way. It is lenient in some places and strict in others, and both sides
// are pinned down here.
TEST(CapturedAnswer, Reading) {
  auto plain = read_captured_answer("HTTP/1.1 201 Created\r\nContent-Type: text/x\r\n\r\nbody\r\n");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 201);
  EXPECT_EQ(plain->content_type, "text/x");
  // Only the head ends at a blank line. The line end after the body belongs to the body and must
  // be kept.
  EXPECT_EQ(plain->body, "body\r\n");

  // The encoding name may be in capitals, and a chunk size may have a plus sign and an extension
  // after a semicolon: "+3;x=y" means three bytes.
  auto chunked = read_captured_answer(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
      "CHUNKED\r\n\r\n5\r\nhello\r\n+3;x=y\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked) << chunked.error().message();
  // Without a content type header the answer is taken as JSON.
  EXPECT_EQ(chunked->content_type, "application/json");
  EXPECT_EQ(chunked->body, "helloabc");
  // The size "a" announces ten bytes and three arrive. A cut-off chunk gives what is there instead
  // of an error.
  auto short_chunk =
      read_captured_answer("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\na\r\nabc");
  ASSERT_TRUE(short_chunk);
  EXPECT_EQ(short_chunk->body, "abc");
  // A plus sign and leading zeros are accepted in the status, so "+0200" reads as 200.
  auto status_zeros = read_captured_answer("HTTP/1.1 +0200 OK\r\n\r\n");
  ASSERT_TRUE(status_zeros);
  EXPECT_EQ(status_zeros->status, 200);

  struct Bad {
    std::string bytes, message;
  };
  // A head without its blank line is incomplete, and a byte that is not UTF-8 has a message of its
  // own. The status must be a number that fits 16 bits, which rules out -200, 70000 and a lone
  // plus sign. A chunk size that is negative or not hexadecimal is an error, unlike the chunk that
  // is merely too short.
  const Bad bad[] = {
      {"HTTP/1.1 200 OK\r\n", "response head is incomplete"},
      {"", "response head is incomplete"},
      {"HTTP/1.1 2\xff\r\n\r\n", "response head is not UTF-8"},
      {"HTTP/1.1 -200 OK\r\n\r\n", "response status line is malformed"},
      {"HTTP/1.1 70000 OK\r\n\r\n", "response status line is malformed"},
      {"HTTP/1.1\r\n\r\n", "response status line is malformed"},
      {"HTTP/1.1 + OK\r\n\r\n", "response status line is malformed"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n",
       "chunked body is malformed"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       "chunked body is malformed"},
  };
  for (const auto& b : bad) {
    auto r = read_captured_answer(b.bytes);
    ASSERT_FALSE(r) << b.bytes;
    EXPECT_EQ(r.error().message(), b.message) << b.bytes;
  }
}

// Failed answers classified: keywords before statuses, the first header of a name, the retry
// hints, the message with its keys removed and the two code flags.
TEST(FailureClassification, AnswersAndTheirClasses) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::uint16_t status;
    std::string body;
    FailureClass cls;
  };
  // Known words in the body decide before the status does: insufficient_quota makes even a 500
  // exhausted. For a 500 without known words the body still matters, since blank text is transient
  // and "{}" is unknown. Without a body, 409 and 418 are permanent and 408 is transient.
  const Case cases[] = {
      {502, "<html>CloudFlare</html>", FailureClass::Transient},
      {400, R"({"error":{"code":"model_not_found"}})", FailureClass::Permanent},
      {500, R"({"error":{"code":"model_not_found"}})", FailureClass::Permanent},
      {500, R"({"error":{"code":"insufficient_quota"}})", FailureClass::Exhausted},
      {500, "{}", FailureClass::Unknown},
      {500, "  ", FailureClass::Transient},
      {500, R"({"code":"server_error"})", FailureClass::Transient},
      {429, "please try again", FailureClass::Transient},
      {409, "", FailureClass::Permanent},
      {418, "", FailureClass::Permanent},
      {408, "", FailureClass::Transient},
      {400, "No endpoints available matching your data policy", FailureClass::PolicyRejected},
      {429, "usage_limit_reached", FailureClass::Exhausted},
  };
  // The 8 s are the upper limit for a Retry-After wait. No row here sends that header, so only the
  // class is compared.
  for (const auto& c : cases)
    EXPECT_EQ(classify_error_response(c.status, {}, c.body, 8s).failure_class, c.cls)
        << c.status << " " << c.body;

  // The flag is narrower than the class. A model_not_found code is permanent with a 400 and with a
  // 500, but the flag, which picks the "selected Codex model" text, is set only for the 400.
  auto f = classify_error_response(400, {}, R"({"error":{"code":"model_not_found"}})", 8s);
  EXPECT_TRUE(f.model_not_found);
  EXPECT_FALSE(
      classify_error_response(500, {}, R"({"code":"model_not_found"})", 8s).model_not_found);
  EXPECT_TRUE(classify_error_response(400, {}, R"({"code":"context_length_exceeded"})", 8s)
                  .context_length_exceeded);
  // An HTML page has no message to extract, so no detail is kept.
  EXPECT_FALSE(classify_error_response(502, {}, "<html>", 8s).detail);

  // Spaces and a plus sign are accepted. A negative number, a date and a lone plus sign count as
  // no hint. 120 s are cut to the limit of 8 s passed in below.
  for (const auto& [value, secs] : std::vector<std::pair<std::string, std::optional<int>>>{
           {" 5 ", 5},
           {"+5", 5},
           {"-5", std::nullopt},
           {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
           {"120", 8},
           {"+", std::nullopt}}) {
    f = classify_error_response(429, H{{"Retry-After", value}}, "", 8s);
    EXPECT_EQ(
        f.retry_after,
        secs ? std::optional<std::chrono::milliseconds>(std::chrono::seconds(*secs)) : std::nullopt)
        << value;
  }
  // The first header of a name decides, a blank one too.
  f = classify_error_response(
      500, H{{"X-Request-Id", " "}, {"x-request-id", "r2"}, {"cf-ray", "c"}}, "", 8s);
  // The blank first X-Request-Id hides the "r2" behind it: the reader does not search on for a
  // better value.
  EXPECT_FALSE(f.x_request_id);
  EXPECT_EQ(f.cf_ray, "c");
  // Three fields could give the reset time. The fraction 1.5 and the string "9" are passed over,
  // and the whole number 30 counts.
  EXPECT_EQ(
      classify_error_response(
          429, {}, R"({"resets_in_seconds":1.5,"error":{"resets_in":"9"},"resets_in":30})", 8s)
          .resets_in,
      std::chrono::seconds(30));

  // The error type is put in front of the message, and words that look like keys or account ids
  // are blanked while their neighbours stay readable.
  EXPECT_EQ(
      extract_error_message(
          R"({"error":{"type":"invalid_request_error","message":"bad key sk-abc in org_1234 ok"}})"),
      "invalid_request_error: bad key [redacted] in [redacted] ok");
  // With neither a message nor a type, the code serves as the text.
  EXPECT_EQ(extract_error_message(R"({"code":"server_error"})"), "server_error");
  // One run of 250 letters counts as a key and is replaced as a whole. It comes back without the
  // "..." that a shortened text gets.
  EXPECT_EQ(extract_error_message(R"({"message":")" + std::string(250, 'a') + "\"}"), "[redacted]");
  std::string words;
  // The text has 84 × 3 + 1 = 253 characters in words too short to be blanked, so only the length
  // limit applies: 200 characters plus "..." make 203.
  for (int i = 0; i < 84; ++i) words += "ab ";
  const auto cut = extract_error_message(R"({"message":")" + words + "x\"}");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 203u);
  EXPECT_TRUE(cut->ends_with("...")) << *cut;
  // The bare prefixes "sk-" and "org_" are enough to be blanked, and so is a run of 20 digits. The
  // short "a-b" stays.
  EXPECT_EQ(redact_key_like_tokens("x sk- org_ org_a 01234567890123456789 a-b"),
            "x [redacted] [redacted] [redacted] [redacted] a-b");
  // Text that is not JSON gives no message at all. It is not passed on as it is.
  EXPECT_FALSE(extract_error_message("not json"));

  // The one-line summary joins status, class, wait and detail. Code and message are joined by a
  // colon, and fields without a value, such as the request id here, are left out.
  f = classify_error_response(429, H{{"retry-after", "3"}},
                              R"({"error":{"code":"rate","message":"slow"}})", 8s);
  EXPECT_EQ(format_error_diagnostics(f),
            "status=429 class=Transient retry-after=3s detail=rate: slow");
}

// At most two neighbouring units are shown and the rest is cut off: 90 s are "1m", and 90061 s
// (86400 + 3600 + 61) are "1d 1h". Seconds appear only below one minute.
TEST(TurnErrors, WaitDurations) {
  for (const auto& [s, text] :
       std::vector<std::pair<std::uint64_t, std::string>>{{0, "0s"},
                                                          {59, "59s"},
                                                          {60, "1m"},
                                                          {90, "1m"},
                                                          {3661, "1h 1m"},
                                                          {86399, "23h 59m"},
                                                          {90061, "1d 1h"}}) {
    EXPECT_EQ(format_wait_duration(s), text) << s;
  }
}

// These rows add the longer waits to the message texts and show more upstream statuses that the
// client does not see as they are.
TEST(TurnErrors, UpstreamStatusesAndTexts) {
  auto unavailable = status_error(503, FailureClass::Transient);
  // An upstream 503 becomes 502, though the message still names the 503.
  EXPECT_EQ(pipeline_error_status(unavailable), 502);
  EXPECT_EQ(pipeline_error_message(unavailable), "upstream provider returned status 503");

  auto rate = status_error(429, FailureClass::Transient);
  // 90 s appear as "1m" in the message, through the same cut as in the durations above.
  rate.status.retry_after = 90s;
  rate.status.x_request_id = "req_1";
  EXPECT_EQ(pipeline_error_message(rate),
            "upstream rate limited this request; retry in 1m (request-id req_1)");

  auto quota = status_error(429, FailureClass::Exhausted);
  // No retry_after is set, so the wait in the text comes from the reset time.
  quota.status.resets_in = 90061s;
  EXPECT_EQ(pipeline_error_status(quota), 429);
  EXPECT_EQ(pipeline_error_message(quota),
            "upstream account quota exhausted -- check your plan usage, or switch providers with "
            "--claude; retry in 1d 1h");

  // A policy refusal is not a model refusal.
  EXPECT_EQ(pipeline_error_message(status_error(400, FailureClass::PolicyRejected)),
            "upstream provider returned status 400");
}

// Some failures pass by themselves and some need the user to act. The first half checks that
// decision, the second half the notice printed for it.
TEST(TurnErrors, WhatNeedsTheUser) {
  PipelineError login;
  login.kind = FailureKind::credentials;
  // The three credentials errors are alike except for the detail, so the text alone decides. The
  // expired login needs the user, while the temporary condition and the invalid response do not.
  login.detail = "the Codex login has expired -- run `dorv auth login codex`";
  PipelineError passing = login;
  passing.detail = "Codex credential refresh is temporarily unavailable";
  PipelineError invalid = login;
  invalid.detail = "Codex credential refresh returned an invalid response";
  PipelineError billing;
  billing.kind = FailureKind::provider_in_band;
  billing.in_band_type = "billing_error";
  PipelineError overloaded = billing;
  overloaded.in_band_type = "overloaded_error";
  EXPECT_TRUE(turn_error_needs_user_action(login));
  EXPECT_FALSE(turn_error_needs_user_action(passing));
  EXPECT_FALSE(turn_error_needs_user_action(invalid));
  // The same 429 goes either way by its class: an exhausted quota needs the user, a passing rate
  // limit does not. In-band errors are split in the same manner by their type.
  EXPECT_TRUE(turn_error_needs_user_action(status_error(429, FailureClass::Exhausted)));
  EXPECT_FALSE(turn_error_needs_user_action(status_error(429, FailureClass::Transient)));
  EXPECT_TRUE(turn_error_needs_user_action(billing));
  EXPECT_FALSE(turn_error_needs_user_action(overloaded));

  // Two expired logins print one notice, with a bell first.
  rearm_account_notice_for_tests();
  // The notice is printed once and then held back, so it has to be armed again first in case an
  // earlier call used it up. The passing error prints nothing and must not use up the notice, the
  // first expired login prints it, and the second stays silent.
  testing::internal::CaptureStderr();
  notify_codex_account_problem(passing);
  notify_codex_account_problem(login);
  notify_codex_account_problem(login);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\a[dorv] codex bridge: the Codex login has expired -- run `dorv auth login codex`\n");
}

}  // namespace
}  // namespace dorv::codex_bridge
