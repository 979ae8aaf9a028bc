// The streamed Responses call against a scripted loopback backend: retries by class and budget,
// Retry-After, a renewed credential, a refreshed client version, the size budget, cancellation,
// the first-output deadline, and no retry once anything reached the client.
#include "gateway/codex_bridge/upstream_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "core/http_server/server.hpp"

namespace dorv::codex_bridge {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One scripted answer of the backend. The defaults give an immediate 200 with no body, so a test
// names only what it needs.
struct Step {
  std::uint16_t status = 200;
  std::string body;
  std::string extra_head;            // further header lines, each ending in CRLF
  milliseconds first_byte_delay{0};  // before the head
  milliseconds pause{0};             // between the body's first half and its rest
};

// A loopback server that answers the n-th request with the n-th step and records each request's
// headers and path. The handler works on the server's side while the test reads the records, so
// both go through the mutex.
class Backend {
 public:
  explicit Backend(std::vector<Step> script) : script_(std::move(script)) {
    // The handler keeps a pointer to this object, which therefore has to stay at one address for
    // as long as the server runs.
    auto s = http_server::Server::bind_loopback(
        0, http_server::Limits{}, [this](http_server::Request r) { serve(std::move(r)); });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    EXPECT_TRUE(server_->start("codex-upstream"));
  }
  // Stopping the server first keeps a late request from touching the script, the records or the
  // mutex while they are being destroyed.
  ~Backend() { server_->stop(); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/v1", server_->port()); }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return headers_.size();
  }
  // Names are compared with exact case and the first match wins. A missing header gives an empty
  // string, which the tests use to check absence; an index beyond the recorded requests throws.
  std::string header(std::size_t request, std::string_view name) {
    std::lock_guard lock(mu_);
    for (const auto& [n, v] : headers_.at(request))
      if (n == name) return v;
    return "";
  }
  std::string path(std::size_t request) {
    std::lock_guard lock(mu_);
    return paths_.at(request);
  }

 private:
  void serve(http_server::Request r) {
    Step step;
    {
      // Recording the request and choosing its step under one lock keeps the two in line, so
      // record n belongs to step n. The body is read and dropped, up to 1 MiB.
      std::lock_guard lock(mu_);
      (void)r.read_body(1 << 20);
      headers_.push_back(r.headers());
      paths_.emplace_back(r.target());
      // A request beyond the script gets a 500 and is still counted, so a retry too many shows up
      // in `count()` instead of hanging.
      step = next_ < script_.size() ? script_[next_++] : Step{500, "script ended"};
    }
    // Both sleeps happen outside the lock, so a delayed answer does not block the next request or
    // the test's look at the records.
    std::this_thread::sleep_for(step.first_byte_delay);
    auto w = std::move(r).respond_raw();
    // The length covers the whole body even when half of it is held back, so during a pause the
    // client knows that more is to come. The last line end in the format closes the head after any
    // extra lines.
    std::string head =
        fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n",
                    step.status, step.body.size(), step.extra_head);
    // Without a pause the first write carries everything. With one the body is split by bytes, not
    // by events: 18 bytes give 9 and 9, 27 give 13 and 14.
    const auto half = step.pause.count() > 0 ? step.body.size() / 2 : step.body.size();
    w.write(head + step.body.substr(0, half));
    std::this_thread::sleep_for(step.pause);
    // When nothing was held back, this is an empty substring taken at the end of the body, which
    // is valid.
    w.write(step.body.substr(half));
  }

  std::mutex mu_;
  std::vector<Step> script_;
  std::size_t next_ = 0;
  std::vector<std::vector<http_server::Header>> headers_;
  std::vector<std::string> paths_;
  std::unique_ptr<http_server::Server> server_;
};

// One failure as told to the observer: the attempt, the limit, the kind, and the wait before the
// next try. No wait means that the client gives up.
struct Seen {
  std::uint32_t attempt, limit;
  std::optional<milliseconds> delay;
  FailureKind kind;
};

// Ties a scripted backend to a client under test. The backend is declared first, so it is already
// listening when the constructor asks for its address.
struct Call {
  Backend backend;
  CodexUpstreamClient client;
  std::vector<Seen> seen;
  std::string received;
  // Atomic because the call reads `cancel` while another thread may set it. `delivered` is the
  // call's sign that output has gone downstream, after which it must not start over.
  std::atomic<bool> cancel{false}, delivered{false};
  bool deliver = false;  // the sink tells of a write to the client with every chunk

  explicit Call(std::vector<Step> script) : backend(std::move(script)) {
    client.session_id = "conv-1";
    client.source.base_url = backend.base();
    client.source.authorization = "Bearer tok-1";
    // Short waits keep the retry tests quick; tests about waiting set their own values.
    client.backoff_base = 10ms;
    client.backoff_max = 40ms;
    // The callbacks here and in `run` hold a pointer to this object, so a Call is used where it
    // was built and not moved.
    client.attempt_observer = [this](const UpstreamError& f, std::uint32_t a, std::uint32_t l,
                                     std::optional<milliseconds> d) {
      seen.push_back({a, l, d, f.kind});
    };
  }
  // Makes one streamed call with a fixed small body. The sink collects the chunks, and the last
  // callback empties `received`, so bytes of an attempt that was given up do not mix with those of
  // the next.
  common::Result<StreamOutcome, UpstreamError> run() {
    received.clear();
    return post_responses_stream(
        client, R"({"model":"m","input":[]})", cancel,
        [this](std::string_view chunk) -> common::Result<void, UpstreamError> {
          received.append(chunk);
          // Set only when the test asks for it, so by default the sink takes bytes without
          // claiming that a client has seen them. Nothing here sets it back to false.
          if (deliver) delivered = true;
          return {};
        },
        delivered, [this](std::uint32_t) { received.clear(); });
  }
};

TEST(CodexUpstreamClient, RetriesByClassUntilTheirLimits) {
  // `requests` is how many the backend must see, which also fixes the number of observer reports
  // expected below.
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::size_t requests;
    std::optional<std::uint16_t> final_status;  // none: success
  };
  // The limit depends on the kind of failure: four attempts for a transient one, two for an
  // unknown one, one for a used-up quota or a permanent refusal. The unknown case scripts a
  // success as its third step to show that it is never fetched.
  const std::vector<Case> cases = {
      {"empty 503 is transient: four attempts",
       {{503, ""}, {503, ""}, {503, ""}, {503, ""}},
       4,
       503},
      {"unknown 500 twice", {{500, "{}"}, {500, "{}"}, {200, "data: x\n\n"}}, 2, 500},
      {"quota 429 at once", {{429, R"({"error":{"code":"usage_limit_reached"}})"}}, 1, 429},
      {"permanent 400 at once", {{400, R"({"error":{"message":"bad"}})"}}, 1, 400},
      {"a transient failure then success", {{502, "Bad Gateway"}, {200, "data: ok\n\n"}}, 2, {}},
  };
  for (const auto& c : cases) {
    // A new Call for each case starts the script, the records and the attempt count afresh.
    Call call(c.script);
    auto r = call.run();
    EXPECT_EQ(call.backend.count(), c.requests) << c.name;
    // Every failed attempt is reported, the last one included. Four 503 answers give four reports;
    // a 502 followed by a 200 makes two requests but one report.
    ASSERT_EQ(call.seen.size(), c.requests - (c.final_status ? 0 : 1)) << c.name;
    if (c.final_status) {
      ASSERT_FALSE(r) << c.name;
      // ASSERT above has made sure that there is an error, so reading it here is allowed.
      EXPECT_EQ(r.error().kind, FailureKind::status) << c.name;
      EXPECT_EQ(r.error().status.status, *c.final_status) << c.name;
      EXPECT_EQ(call.seen.back().delay, std::nullopt) << c.name;  // told it gives up
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->attempts, c.requests) << c.name;
      EXPECT_EQ(call.received, "data: ok\n\n") << c.name;
    }
  }
}

TEST(CodexUpstreamClient, RetryAfterIsCappedAndTheBudgetEndsRetries) {
  {
    Call call({{429, "", "Retry-After: 120\r\n"}, {200, "data: ok\n\n"}});
    // The server asks for 120 seconds; the maximum backoff limits that to one second.
    call.client.backoff_max = 1s;
    ASSERT_TRUE(call.run());
    ASSERT_EQ(call.seen.size(), 1u);
    EXPECT_EQ(call.seen[0].delay, 1s);  // the cap, not two minutes
  }
  {
    // Retry-After gives exact delays: the budget has room for one of them only.
    const Step busy{503, "", "Retry-After: 1\r\n"};
    // Four steps match the four attempts that a transient failure may have, so an earlier end can
    // only come from the budget.
    Call call({busy, busy, busy, busy});
    call.client.backoff_max = 1s;
    // The first wait of 1000 ms leaves 500 ms, which cannot hold a second one. The call therefore
    // stops after two requests, and the second report carries no wait.
    call.client.backoff_budget = 1500ms;
    auto r = call.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(call.backend.count(), 2u);
    ASSERT_EQ(call.seen.size(), 2u);
    EXPECT_TRUE(call.seen[0].delay);
    EXPECT_EQ(call.seen[1].delay, std::nullopt);
  }
}

TEST(CodexUpstreamClient, AFailureAfterDeliveryIsReturnedAtOnce) {
  // The first failure is retried because nothing has been delivered yet. The second answer sends
  // 13 of its 27 bytes and then pauses; the third step is there to show that it stays unused.
  Call call({{503, ""}, {200, "data: partial\n\ndata: more\n\n", "", 0ms, 2500ms}, {200, "x"}});
  call.deliver = true;
  call.client.read_timeout = 800ms;  // the pause outlasts a read
  auto r = call.run();
  ASSERT_FALSE(r);
  // A read that runs out of time is a transport failure, not the timeout kind that the
  // first-output deadline gives.
  EXPECT_EQ(r.error().kind, FailureKind::transport);
  EXPECT_EQ(r.error().cause, "read timed out");
  EXPECT_EQ(call.backend.count(), 2u);
  // The observer hears of this failure too, with no wait, since repeating the request would send
  // the client its output twice.
  EXPECT_EQ(call.seen.back().delay, std::nullopt);
}

TEST(CodexUpstreamClient, ARejectedTokenIsRenewedOnceAndAFixedSourceIsNot) {
  {
    Call call({{401, "{}"}, {200, "data: ok\n\n"}});
    int recoveries = 0;
    // The return type has three outcomes: nothing when no renewal is possible, an error when it
    // failed, or the credential to go on with.
    call.client.recover = [&](const CodexUpstreamConfig& rejected)
        -> std::optional<common::Result<CodexUpstreamConfig>> {
      ++recoveries;
      // The hook receives the credential that was refused, so it can tell whether a newer one is
      // already at hand.
      EXPECT_EQ(rejected.authorization, "Bearer tok-1");
      auto next = rejected;
      next.authorization = "Bearer tok-2";
      return common::Result<CodexUpstreamConfig>(next);
    };
    ASSERT_TRUE(call.run());
    EXPECT_EQ(recoveries, 1);
    EXPECT_EQ(call.backend.header(1, "Authorization"), "Bearer tok-2");
    EXPECT_TRUE(call.seen.empty());  // a renewal is not a retry the observer hears of
    // The renewed token stays with the client after the call, which is what the credential cache
    // further down relies on.
    EXPECT_EQ(call.client.current_credential().authorization, "Bearer tok-2");
  }
  {
    // The renewal is accepted but the second request is refused as well. The 401 is then final,
    // and the third step shows that no further renewal is tried.
    Call call({{401, "{}"}, {401, "{}"}, {200, "data: ok\n\n"}});
    call.client.recover =
        [](const CodexUpstreamConfig& c) -> std::optional<common::Result<CodexUpstreamConfig>> {
      return common::Result<CodexUpstreamConfig>(c);
    };
    auto r = call.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status.status, 401);
    EXPECT_EQ(call.backend.count(), 2u);
  }
  {
    // Without a recovery hook the credential counts as fixed, so the first 401 is returned and the
    // waiting 200 is never fetched.
    Call call({{401, "{}"}, {200, "data: ok\n\n"}});
    ASSERT_FALSE(call.run());
    EXPECT_EQ(call.backend.count(), 1u);
  }
  {
    // When the renewal itself fails, the caller gets that reason as a credentials failure instead
    // of the 401 that led to it.
    Call call({{401, "{}"}, {200, "data: ok\n\n"}});
    call.client.recover =
        [](const CodexUpstreamConfig&) -> std::optional<common::Result<CodexUpstreamConfig>> {
      return common::Result<CodexUpstreamConfig>(
          common::fail("Codex account changed during credential recovery"));
    };
    auto r = call.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::credentials);
    EXPECT_EQ(r.error().text(),
              "upstream credentials unavailable: Codex account changed during credential recovery");
  }
}

TEST(CodexUpstreamClient, AnUnknownModelRefreshesTheVersionOnce) {
  const Step unknown{404, R"({"error":{"code":"model_not_found"}})"};
  // Both runs start with the same 404; they differ in whether the refresh finds another version.
  for (const bool changes : {true, false}) {
    Call call({unknown, {200, "data: ok\n\n"}});
    call.client.source.dynamic_version = true;
    std::vector<bool> asked;
    // The argument tells a normal lookup from a forced refresh. Recording it shows both the order
    // and the number of the questions.
    call.client.version_resolver = [&](bool refresh) {
      asked.push_back(refresh);
      return refresh && changes ? std::string("0.200.0") : std::string("0.171.0");
    };
    auto r = call.run();
    // In both runs there is one lookup for the first request and one refresh after the 404.
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    EXPECT_EQ(call.backend.header(0, "version"), "0.171.0");
    if (changes) {
      ASSERT_TRUE(r);
      EXPECT_EQ(call.backend.header(1, "version"), "0.200.0");
      EXPECT_EQ(call.backend.header(1, "User-Agent"), "codex_cli_rs/0.200.0 (dorv)");
      ASSERT_EQ(call.seen.size(), 1u);
      // The renewed version is tried at once: the observer is told of a retry, but with a wait of
      // zero.
      EXPECT_EQ(call.seen[0].delay, 0ms);
    } else {
      ASSERT_FALSE(r);  // the same version again: the 404 stands
      EXPECT_EQ(call.backend.count(), 1u);
    }
  }
  // A fixed version never asks.
  Call call({unknown});
  // `dynamic_version` is not set for this call, so the resolver must not run, and if it does the
  // test fails here.
  call.client.version_resolver = [](bool) -> std::string {
    ADD_FAILURE() << "asked";
    return "";
  };
  EXPECT_FALSE(call.run());
  EXPECT_EQ(call.backend.header(0, "version"), "0.171.0");
  EXPECT_EQ(call.backend.path(0), "/v1/responses");
}

TEST(CodexUpstreamClient, TheSizeBudgetCountsEveryByte) {
  // The same body is used on both sides of the limit, so a single byte decides the outcome.
  const std::string body(20'000, 'a');
  {
    Call call({{200, body}});
    // A budget equal to the body's size is still enough.
    call.client.size_budget = body.size();
    auto r = call.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytes, body.size());
  }
  Call call({{200, body}, {200, body}});
  // With a budget of 19,999 the last byte is one too many. The script holds a second answer, so a
  // retry would be seen in the count.
  call.client.size_budget = body.size() - 1;
  auto r = call.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::too_large);
  EXPECT_EQ(call.backend.count(), 1u);  // never retried
}

TEST(CodexUpstreamClient, CancellingDuringTheBackoffEndsTheCall) {
  Call call({{503, ""}, {200, "data: ok\n\n"}});
  // Base and maximum are both five seconds, so the wait is far longer than the canceller's 200 ms.
  call.client.backoff_base = 5s;
  call.client.backoff_max = 5s;
  // The thread is declared after the Call and joins when it goes out of scope, so it cannot
  // outlive the flag it sets.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    call.cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = call.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::cancelled);
  // Ending well before the five-second backoff shows that the wait itself was interrupted, not
  // merely checked afterwards.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(call.backend.count(), 1u);
}

TEST(CodexUpstreamClient, TheFirstOutputDeadlineCutsOnlyASilentAttempt) {
  {
    // The first answer's head comes too late: that attempt times out, the next one serves.
    Call call({{200, "data: late\n\n", "", 3000ms}, {200, "data: ok\n\n"}});
    // The head needs 3000 ms and the deadline is 800 ms, so the attempt is cut before any byte
    // arrives.
    call.client.first_output_deadline = 800ms;
    auto r = call.run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->attempts, 2u);
    ASSERT_EQ(call.seen.size(), 1u);
    // The deadline gives the timeout kind, which is retried like other passing failures as long as
    // nothing was delivered.
    EXPECT_EQ(call.seen[0].kind, FailureKind::timeout);
    EXPECT_EQ(call.received, "data: ok\n\n");
  }
  {
    // Bytes that reached nobody downstream do not count: a pause past the deadline is a timeout.
    Call call({{200, "data: a\n\ndata: b\n\n", "", 0ms, 3000ms}, {200, "data: ok\n\n"}});
    // The first 9 bytes, one whole event, arrive in time, but `deliver` is off. The deadline
    // therefore keeps running and ends the attempt during the pause.
    call.client.first_output_deadline = 800ms;
    auto r = call.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, 2u);
  }
  {
    // Once something was delivered, the same pause is waited out.
    Call call({{200, "data: a\n\ndata: b\n\n", "", 0ms, 1600ms}});
    call.client.first_output_deadline = 800ms;
    // With delivery reported from the first chunk on, the pause of 1600 ms no longer falls under
    // the 800 ms deadline, and both events arrive from one attempt.
    call.deliver = true;
    auto r = call.run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(call.received, "data: a\n\ndata: b\n\n");
  }
}

TEST(CodexUpstreamClient, HeadersAndRedaction) {
  Call call({{200, "data: ok\n\n"}});
  call.client.source.account_id = "acct-9";
  // An extra header with the name of a standard one replaces it, as the check on `originator`
  // below shows.
  call.client.source.extra_headers = {{"originator", "other"}, {"x-extra", "1"}};
  auto session = new_redaction_session({});
  // The client gets a bare pointer, so the session has to live as long as calls are made with it.
  call.client.redaction = session.get();
  ASSERT_TRUE(call.run());
  EXPECT_EQ(call.backend.header(0, "Accept"), "text/event-stream");
  EXPECT_EQ(call.backend.header(0, "OpenAI-Beta"), "responses=experimental");
  EXPECT_EQ(call.backend.header(0, "ChatGPT-Account-ID"), "acct-9");
  EXPECT_EQ(call.backend.header(0, "originator"), "other");
  // The session id that the Call constructor set travels as a header of its own.
  EXPECT_EQ(call.backend.header(0, "session-id"), "conv-1");
  // The access token is now always redacted inside request bodies.
  auto redacted = redact_upstream_request(call.client, R"({"input":"tok-1 and more"})", "Bearer x");
  // The credential passed in here is another one, yet "tok-1" is still removed: the token that the
  // run above used stays known as a secret.
  ASSERT_TRUE(redacted);
  EXPECT_EQ(redacted->find("tok-1"), std::string::npos) << *redacted;
  // A body that does not parse gives an error instead of text, so it cannot go out without having
  // been searched for secrets.
  auto bad = redact_upstream_request(call.client, "not json", "Bearer tok-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().cause, "invalid request for secret redaction");
}

TEST(CodexUpstreamClient, TheParsedCompactCall) {
  // A valid answer with one item of a known type. It also serves the budget case below, where only
  // its length matters.
  const std::string good =
      R"({"id":"c1","output":[{"type":"compaction","encrypted_content":"enc"}],"usage":{}})";
  {
    Call call({{200, good}});
    auto r = post_responses_json(call.client, R"({"model":"m","input":[]})", call.cancel);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->output.size(), 1u);
    // The call adds its own ending to the same base URL and asks for plain JSON, not for an event
    // stream.
    EXPECT_EQ(call.backend.path(0), "/v1/responses/compact");
    EXPECT_EQ(call.backend.header(0, "Accept"), "application/json");
    // An empty string is what the backend returns for a header that was not sent.
    EXPECT_EQ(call.backend.header(0, "OpenAI-Beta"), "");
    EXPECT_EQ(call.client.current_credential().authorization, "Bearer tok-1");
  }
  struct Case {
    const char* name;
    Step answer;
    std::uint64_t budget;
    FailureKind kind;
  };
  // The first three cases are 200 answers whose content cannot be used, which is a failure kind of
  // its own. The budget case is a good answer that is one byte too long.
  const std::vector<Case> cases = {
      {"no output", {200, R"({"items":[]})"}, 1 << 20, FailureKind::compact_malformed},
      {"an item of no known type",
       {200, R"({"output":[{"type":"mystery"}]})"},
       1 << 20,
       FailureKind::compact_malformed},
      {"not JSON", {200, "<html>"}, 1 << 20, FailureKind::compact_malformed},
      {"over the budget", {200, good}, good.size() - 1, FailureKind::too_large},
      {"a failure status",
       {400, R"({"error":{"code":"context_length_exceeded"}})"},
       1 << 20,
       FailureKind::status},
  };
  for (const auto& c : cases) {
    // Each script has one step. A second request would be answered with the backend's 500 and
    // would show in the count.
    Call call({c.answer});
    call.client.size_budget = c.budget;
    auto r = post_responses_json(call.client, "{}", call.cancel);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // The error code in the body is read as well: this flag lets a caller tell a conversation that
    // is too long from any other 400.
    if (c.kind == FailureKind::status) {
      EXPECT_TRUE(r.error().status.context_length_exceeded);
    }
    EXPECT_EQ(call.backend.count(), 1u) << c.name;  // never retried
  }
  Call call({{200, good}});
  // The flag is checked before anything is sent, so the backend sees no request at all.
  call.cancel = true;
  auto r = post_responses_json(call.client, "{}", call.cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::cancelled);
  EXPECT_EQ(call.backend.count(), 0u);
}

// A bearer value whose token is a JWT expiring at `exp` (Unix seconds).
std::string bearer_expiring(std::uint64_t exp, std::string_view tag) {
  // A JWT has three parts joined by dots, the first two in base64url without padding. The doubled
  // braces are how fmt writes a single one. The signature is a fixed word, as only the expiry is
  // read here, and the tag makes two tokens differ even with equal expiry.
  return "Bearer " + common::base64::url_unpadded(R"({"alg":"none"})") + "." +
         common::base64::url_unpadded(fmt::format(R"({{"exp":{},"t":"{}"}})", exp, tag)) + ".sig";
}

TEST(CodexCredentialCache, ARenewedTokenServesTheNextRequestAndAStaleOneIsNotReused) {
  // Expiry times are in Unix seconds, so they are built from the system clock and not from the
  // steady one.
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The token on disk is valid for ten minutes and the renewed one for an hour. The later expiry
  // is what makes the renewed one preferred.
  const std::string on_disk = bearer_expiring(now + 600, "disk");
  const std::string renewed = bearer_expiring(now + 3600, "renewed");
  // One request's token is rejected and renewed; the cache keeps the renewed one.
  Call call({{401, "{}"}, {200, "data: ok\n\n"}});
  call.client.source.authorization = on_disk;
  call.client.recover = [&](const CodexUpstreamConfig& rejected)
      -> std::optional<common::Result<CodexUpstreamConfig>> {
    auto next = rejected;
    next.authorization = renewed;
    return common::Result<CodexUpstreamConfig>(next);
  };
  ASSERT_TRUE(call.run());
  CodexCredentialCache cache;
  // The cache is filled from the credential that the client holds after its exchange, here the
  // renewed one.
  remember_codex_credential(cache, call.client);
  ASSERT_TRUE(cache.credential);
  EXPECT_EQ(cache.credential->authorization, renewed);

  // The renewal left the client's source untouched, so this copy still carries the token from
  // disk, as a fresh lookup would give it.
  CodexUpstreamConfig resolved = call.client.source;
  // The next request resolves the older token from disk and takes the renewed one instead.
  EXPECT_EQ(reconcile_cached_credential(cache, resolved).authorization, renewed);
  EXPECT_FALSE(cache.credential);  // taken out; the request refills it after its exchange

  struct Case {
    const char* name;
    std::string cached;
    std::string base_url;
  };
  // Each entry is unusable for one reason. The first expires in 60 seconds against 600 for the
  // resolved token, and the last has the newer token but belongs to another base URL.
  const std::vector<Case> unusable = {
      {"older than the resolved one", bearer_expiring(now + 60, "old"), resolved.base_url},
      {"about to expire", bearer_expiring(now + 30, "soon"), resolved.base_url},
      {"no readable expiry", "Bearer opaque-token", resolved.base_url},
      {"another upstream", renewed, "http://127.0.0.1:1/v1"},
  };
  for (const auto& c : unusable) {
    CodexCredentialCache kept;
    // Starting from a copy of the resolved credential keeps all other fields equal, so the token
    // or the URL alone decides.
    kept.credential = resolved;
    kept.credential->authorization = c.cached;
    kept.credential->base_url = c.base_url;
    EXPECT_EQ(reconcile_cached_credential(kept, resolved).authorization, on_disk) << c.name;
    // What could not be used goes back for a later request.
    ASSERT_TRUE(kept.credential) << c.name;
    // The entry comes back unchanged; a credential that does not suit this request may still suit
    // another.
    EXPECT_EQ(kept.credential->authorization, c.cached) << c.name;
  }
  // Another account's cached token is never used, however new.
  CodexCredentialCache other;
  other.credential = resolved;
  other.credential->authorization = renewed;
  // The account is the only thing that differs from the first, accepted case, so it alone causes
  // the refusal.
  other.credential->account_id = "acct-other";
  EXPECT_EQ(reconcile_cached_credential(other, resolved).authorization, on_disk);
  // An empty cache gives the resolved credential and stays empty.
  CodexCredentialCache empty;
  EXPECT_EQ(reconcile_cached_credential(empty, resolved).authorization, on_disk);
  // The resolved credential is not stored by this lookup; filling the cache is left to
  // `remember_codex_credential`.
  EXPECT_FALSE(empty.credential);
}

}  // namespace
}  // namespace dorv::codex_bridge
