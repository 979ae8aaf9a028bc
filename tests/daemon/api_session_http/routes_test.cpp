/*
 * Tests the API-session routes over loopback HTTP against a scripted backend, plus the events
 * query parser and the message check on their own. A request passes through the router and the
 * registered routes into the fake, whose load supplies the stored session and whose next_ fields
 * decide what a start or interrupt returns. Tests set those fields before a call and read the
 * last_ fields after it. Replies are compared as exact text, so key order and wording are part of
 * what is fixed here.
 */
#include "daemon/api_session_http/routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "route_fixture.hpp"

namespace dorv::daemon::api_session_http {
namespace {

using json = nlohmann::ordered_json;
using test::HttpConnection;

// A service with one stored session "s1" and scripted turn outcomes.
class FakeBackend final : public Backend {
 public:
  // The one stored record; list and load hand out copies, so routes cannot change it through them.
  SessionSnapshot s1;
  StartOutcome next_start = Started{"turn-1-5", 1};
  std::optional<StartTurn> last_start;
  // While set, load fails for every id, before the id is looked at.
  std::optional<StoreError> load_error;
  std::optional<CreateInput> last_create;
  InterruptOutcome next_interrupt = NotRunning{};
  FakeBackend() {
    s1.view = json{{"id", "s1"}, {"state", "idle"}};
    // The last value is the request's fingerprint: interrupt switch off, message "hello". A later
    // post with key k1 is a replay only if it yields the same text.
    s1.idempotency.push_back({"k1", "turn-1-1", "v1:false:hello"});
    // Ten events with cursors 11 to 20. Starting at 11 makes the earlier cursors look dropped,
    // which the retention_gap checks rely on.
    for (std::uint64_t c = 11; c <= 20; ++c) s1.events.push_back({c, json{{"cursor", c}}});
    s1.next_event_cursor = 21;
  }
  common::Result<std::vector<SessionSnapshot>, StoreError> list() override {
    return std::vector<SessionSnapshot>{s1};
  }
  common::Result<SessionSnapshot, StoreError> create(const CreateInput& in) override {
    // Recorded before the cwd check, so a refused creation is visible too.
    last_create = in;
    if (in.cwd == "relative")
      return std::unexpected(
          StoreError{StoreError::Kind::Contract, "cwd must be an absolute path"});
    SessionSnapshot s;
    s.view = json{{"id", "s2"}, {"cwd", in.cwd}};
    return s;
  }
  common::Result<SessionSnapshot, StoreError> load(const std::string& id) override {
    if (load_error) return std::unexpected(*load_error);
    // A session with a view but no events, for paging over nothing.
    if (id == "empty") {
      SessionSnapshot e;
      e.view = json{{"id", "empty"}};
      return e;
    }
    if (id != "s1") return std::unexpected(StoreError{StoreError::Kind::NotFound, "no"});
    return s1;
  }
  // An id other than s1 counts as already terminated, so DELETE on s9 answers 409 and not 404.
  common::Result<void, TurnError> terminate(const std::string& id) override {
    if (id == "s1") return {};
    return std::unexpected(TurnError{TurnError::Kind::Terminated, ""});
  }
  common::Result<InterruptOutcome, StoreError> interrupt(const std::string&) override {
    return next_interrupt;
  }
  StartOutcome start_turn(const StartTurn& t) override {
    // An empty last_start after a request proves that the route answered without asking the
    // backend to start anything.
    last_start = t;
    return next_start;
  }
};

struct Fixture : RouteFixture {
  std::shared_ptr<FakeBackend> backend;
  // The base constructor runs the lambda while b still holds the backend; the move into the member
  // comes later, so the routes and the test see the same object.
  explicit Fixture(std::shared_ptr<FakeBackend> b = std::make_shared<FakeBackend>())
      : RouteFixture([&](http::Router& r) { register_routes(r, b); }), backend(std::move(b)) {}
};

std::string err(std::string_view code, std::string_view message) {
  return json{{"code", code}, {"message", message}}.dump();
}

TEST(ApiSessionRoutes, PathsMethodsAndStatuses) {
  Fixture f;
  const std::string route_404 = err("not_found", "API route not found");
  const std::string session_404 = err("not_found", "session not found");
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  // The two 404 texts tell a bad route from a bad id. A missing or unknown id, or "..", says
  // "session not found"; a surplus segment or an unsupported method says "API route not found".
  // HEAD carries no body but keeps its Content-Type.
  const Case cases[] = {
      {"GET", "/v1/sessions", 200, R"([{"id":"s1","state":"idle"}])"},
      {"GET", "/v1/sessions/s1", 200, R"({"id":"s1","state":"idle"})"},
      {"DELETE", "/v1/sessions/s1", 200, R"({"status":"terminated"})"},
      {"DELETE", "/v1/sessions/s9", 409, err("session_terminated", "session has been terminated")},
      {"GET", "/v1/sessions/", 404, session_404},
      {"GET", "/v1/sessions//events", 404, session_404},
      {"GET", "/v1/sessions/nope", 404, session_404},
      {"GET", "/v1/sessions/..", 404, session_404},
      {"GET", "/v1/sessions/abc/", 404, route_404},
      {"GET", "/v1/sessions/abc/events/x", 404, route_404},
      {"POST", "/v1/sessions/abc", 404, route_404},
      {"DELETE", "/v1/sessions/abc/turns", 404, route_404},
      {"DELETE", "/v1/sessions", 404, route_404},
      {"PUT", "/v1/sessions/s1", 404, route_404},
      {"HEAD", "/v1/sessions", 404, ""},
      {"GET", "/v1/sessionsx", 404, route_404},
      {"POST", "/v1/sessions/s1/interrupt", 409, err("session_not_running", "no active API turn")},
  };
  for (const auto& c : cases) {
    // Names the method and target in a failure, since the checks below are the same for each row.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = f.call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // The table above saw the fake's default, NotRunning. Now the same path reports a stopped turn,
  // with forced copied from the outcome.
  f.backend->next_interrupt = Interrupted{true};
  EXPECT_EQ(f.call("POST", "/v1/sessions/s1/interrupt").body,
            R"({"status":"interrupted","forced":true})");
}

TEST(ApiSessionRoutes, StoreErrorsMapToFixedReplies) {
  Fixture f;
  using K = StoreError::Kind;
  // Contract and Invalid share one reply, so a client cannot tell them apart.
  const std::tuple<K, int, std::string> cases[] = {
      {K::NotFound, 404, err("not_found", "session not found")},
      {K::Corrupt, 409, err("corrupt_session", "session state is unreadable")},
      {K::Contract, 400, err("invalid_request", "request violates the session contract")},
      {K::Invalid, 400, err("invalid_request", "request violates the session contract")},
      {K::IdempotencyConflict, 409,
       err("idempotency_conflict", "Idempotency-Key was reused with a different request")},
      {K::Storage, 500, err("internal_error", "daemon session storage failed")},
  };
  for (const auto& [kind, status, body] : cases) {
    // The exact body comparison below proves that this text does not leak into the reply.
    f.backend->load_error = StoreError{kind, "inner text never shown"};
    auto r = f.call("GET", "/v1/sessions/s1");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
  }
}

TEST(ApiSessionRoutes, EventsQueryParsing) {
  // Twenty nines exceed 64 bits and count as "not an integer", not as out of range. Percent
  // escapes are not decoded, so "%31" is not read as 1. A trailing "&" leaves a pair without "="
  // and is refused.
  const std::pair<std::optional<std::string>, std::string> bad[] = {
      {"limit=0", "limit must be between 1 and 128"},
      {"limit=129", "limit must be between 1 and 128"},
      {"limit=-1", "limit must be an integer"},
      {"limit=+", "limit must be an integer"},
      {"limit=99999999999999999999", "limit must be an integer"},
      {"after=", "after must be an unsigned cursor"},
      {"after=%31", "after must be an unsigned cursor"},
      {"foo=1", "unknown events query parameter"},
      {"after", "query parameters must use key=value"},
      {"", "query parameters must use key=value"},
      {"limit=5&", "query parameters must use key=value"},
  };
  for (const auto& [q, message] : bad) {
    auto r = parse_events_query(q);
    ASSERT_FALSE(r.has_value()) << *q;
    EXPECT_EQ(r.error().text, message) << *q;
  }
  // With no query at all, reading starts from cursor 0 with the largest page, 128.
  auto plain = parse_events_query(std::nullopt);
  EXPECT_EQ(plain->after, 0u);
  EXPECT_EQ(plain->limit, 128u);
  // One leading plus sign is allowed before digits, although a bare "+" is refused above.
  EXPECT_EQ(parse_events_query("limit=+5")->limit, 5u);
  // A repeated key is not an error; the last value wins.
  EXPECT_EQ(parse_events_query("after=1&after=7")->after, 7u);
  // The largest 64-bit value still has to parse, since a cursor may use the full range.
  EXPECT_EQ(parse_events_query("after=18446744073709551615")->after, UINT64_MAX);
}

TEST(ApiSessionRoutes, EventsPaging) {
  Fixture f;
  auto page = [&](std::string target) { return json::parse(f.call("GET", target).body); };
  // Reading after 0 would next need cursor 1, but the oldest kept event is 11, so a gap is
  // reported. All ten kept events are still returned, and next_cursor is the last one sent, 20.
  auto p0 = page("/v1/sessions/s1/events");
  EXPECT_TRUE(p0["retention_gap"].get<bool>());
  EXPECT_EQ(p0["events"].size(), 10u);
  EXPECT_EQ(p0["events"][0]["cursor"], 11);
  EXPECT_EQ(p0["next_cursor"], 20);
  // After 10 the next cursor is 11, which is kept, so there is no gap. The limit of 3 ends the
  // page at 13, and a client continues with after=13.
  auto p10 = page("/v1/sessions/s1/events?after=10&limit=3");
  EXPECT_FALSE(p10["retention_gap"].get<bool>());
  EXPECT_EQ(
      p10.dump(),
      R"({"events":[{"cursor":11},{"cursor":12},{"cursor":13}],"next_cursor":13,"retention_gap":false})");
  // A reader that has caught up gets its own cursor back, so it can poll again with the same
  // value.
  auto p20 = page("/v1/sessions/s1/events?after=20");
  EXPECT_EQ(p20.dump(), R"({"events":[],"next_cursor":20,"retention_gap":false})");
  // Adding one to this cursor would wrap to 0 and could look like a request for lost events; the
  // answer must still be "no gap".
  auto pmax = page("/v1/sessions/s1/events?after=18446744073709551615");
  EXPECT_EQ(pmax["retention_gap"], false);
  // With no events there is nothing to have lost, so even after=0 shows no gap.
  auto empty = page("/v1/sessions/empty/events?after=0");
  EXPECT_EQ(empty.dump(), R"({"events":[],"next_cursor":0,"retention_gap":false})");
  // A bad limit is also reported under the code invalid_cursor, which covers the whole query.
  auto r = f.call("GET", "/v1/sessions/s1/events?limit=0");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, err("invalid_cursor", "limit must be between 1 and 128"));
}

TEST(ApiSessionRoutes, TurnSubmission) {
  Fixture f;
  const std::string bad_body =
      err("invalid_request", "expected message and optional interrupt_running");
  const std::string bad_message =
      err("invalid_request", "message must be non-empty and at most 64 KiB");
  // Replays and conflicts are decided from the stored record before anything starts.
  auto replay = f.call("POST", "/v1/sessions/s1/turns", R"({"message":"hello"})",
                       {{"Idempotency-Key", "k1"}});
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, R"({"session_id":"s1","turn_id":"turn-1-1","status":"replayed"})");
  // The message is the same, but the switch is part of the fingerprint: "v1:true:hello" no longer
  // equals the stored "v1:false:hello".
  auto flipped =
      f.call("POST", "/v1/sessions/s1/turns", R"({"message":"hello","interrupt_running":true})",
             {{"Idempotency-Key", "k1"}});
  EXPECT_EQ(flipped.status, 409);
  EXPECT_EQ(flipped.body,
            err("idempotency_conflict", "Idempotency-Key was reused with a different request"));
  EXPECT_EQ(
      f.call("POST", "/v1/sessions/s1/turns", R"({"message":"other"})", {{"Idempotency-Key", "k1"}})
          .status,
      409);
  // Neither the replay nor the two conflicts got as far as start_turn.
  EXPECT_FALSE(f.backend->last_start.has_value());

  // Shape errors and message errors have separate texts. The last row holds an ideographic space
  // and a no-break space, so blankness is judged by Unicode white space and not just ASCII.
  const std::pair<std::string, std::string> refused[] = {
      {"", bad_body},
      {"{}", bad_body},
      {R"({"message":5})", bad_body},
      {R"({"message":"a","message":"b"})", bad_body},
      {R"({"message":"   \n\t"})", bad_message},
      {R"({"message":"\u3000\u00a0"})", bad_message},
  };
  for (const auto& [body, reply] : refused) {
    auto r = f.call("POST", "/v1/sessions/s1/turns", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, reply) << body;
  }
  // The body is valid here, so the 404 can only come from the session lookup.
  EXPECT_EQ(f.call("POST", "/v1/sessions/nope/turns", R"({"message":"x"})").status, 404);
  // A null switch is off; the positional form may leave it out; unknown keys are skipped.
  const std::pair<const char*, std::string> taken[] = {
      {R"({"message":"n","interrupt_running":null,"x":{}})", "v1:false:n"},
      {R"(["p"])", "v1:false:p"},
      {R"(["q",true])", "v1:true:q"},
  };
  for (const auto& [body, fingerprint] : taken) {
    // Cleared so that the check below cannot pass on the request of an earlier row.
    f.backend->last_start.reset();
    EXPECT_EQ(f.call("POST", "/v1/sessions/s1/turns", body).status, 202) << body;
    ASSERT_TRUE(f.backend->last_start.has_value()) << body;
    EXPECT_EQ(f.backend->last_start->fingerprint, fingerprint) << body;
  }
  // The switch must be a real boolean, so 1 is refused, and an array may not hold more than the
  // two known places.
  for (const char* body : {R"({"message":"m","interrupt_running":1})", R"(["m",true,3])"})
    EXPECT_EQ(f.call("POST", "/v1/sessions/s1/turns", body).body, bad_body) << body;

  // The spaces around "go" must survive into both the stored message and the fingerprint; trimming
  // is for the blank check alone.
  auto started =
      f.call("POST", "/v1/sessions/s1/turns", R"({"message":" go ","interrupt_running":true})",
             {{"Idempotency-Key", ""}});
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body,
            R"({"session_id":"s1","turn_id":"turn-1-5","generation":1,"status":"started"})");
  ASSERT_TRUE(f.backend->last_start.has_value());
  EXPECT_EQ(f.backend->last_start->message, " go ");  // untrimmed
  EXPECT_EQ(f.backend->last_start->key, "");          // an empty key is still a key
  EXPECT_EQ(f.backend->last_start->fingerprint, "v1:true: go ");

  using TK = TurnError::Kind;
  // Outcomes of start_turn itself. A Replayed from here gives the same 200 reply as one found in
  // the stored record. Busy and NotAccepting share a code but not a text, and the Launch detail is
  // replaced by a fixed sentence.
  const std::pair<StartOutcome, std::pair<int, std::string>> outcomes[] = {
      {Replayed{"turn-0-1"},
       {200, R"({"session_id":"s1","turn_id":"turn-0-1","status":"replayed"})"}},
      {Busy{}, {409, err("session_busy", "an API turn is already active")}},
      {NotAccepting{}, {409, err("session_busy", "session cannot accept a turn")}},
      {TurnError{TK::NotFound, ""}, {404, err("not_found", "session not found")}},
      {TurnError{TK::ResumeUnavailable, ""},
       {409, err("resume_unavailable", "a provider session identity has not been captured")}},
      {TurnError{TK::KillTimeout, ""},
       {409, err("terminal_kill_timeout",
                 "terminal kill was sealed but process exit confirmation timed out")}},
      {TurnError{TK::Launch, "secret detail"},
       {422, err("launch_rejected", "stored settings cannot produce a headless plan")}},
  };
  for (const auto& [outcome, reply] : outcomes) {
    f.backend->next_start = outcome;
    // Sent without an Idempotency-Key, so the stored k1 record plays no part and next_start
    // decides the reply.
    auto r = f.call("POST", "/v1/sessions/s1/turns", R"({"message":"x"})");
    EXPECT_EQ(r.status, reply.first);
    EXPECT_EQ(r.body, reply.second);
  }
}

TEST(ApiSessionRoutes, MessageBounds) {
  // Both ends of the size limit: 65536 bytes pass and 65537 do not.
  EXPECT_TRUE(turn_message_ok(std::string(65536, 'a')));
  EXPECT_FALSE(turn_message_ok(std::string(65537, 'a')));
  EXPECT_FALSE(turn_message_ok(""));
  // A line separator and an ideographic space count as blank too, whereas one accented letter
  // between spaces is enough to be accepted.
  EXPECT_FALSE(turn_message_ok(" \u2028\u3000"));
  EXPECT_TRUE(turn_message_ok(" \u00e9 "));
}

TEST(ApiSessionRoutes, Creation) {
  Fixture f;
  const std::string bad = err("invalid_request", "expected typed backend and cwd");
  // Names outside the known sets are refused while the body is read: "dsh" is no backend here, and
  // "elsewhere" is no origin. They get the same reply as a missing field.
  for (const char* body : {"", "{}", R"({"backend":"claude"})", R"({"backend":"dsh","cwd":"/"})",
                           R"({"backend":"codex","cwd":"/","origin":"elsewhere"})"}) {
    auto r = f.call("POST", "/v1/sessions", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, bad) << body;
  }
  auto made = f.call(
      "POST", "/v1/sessions",
      R"({"backend":"codex","cwd":"/tmp","name":"n","safe":true,"origin":"mcp","board_parent":"p"})");
  EXPECT_EQ(made.status, 201);
  // The body is the view returned by the backend's create, not an echo of the request, which is
  // why name and origin are absent.
  EXPECT_EQ(made.body, R"({"id":"s2","cwd":"/tmp"})");
  ASSERT_TRUE(f.backend->last_create.has_value());
  EXPECT_EQ(f.backend->last_create->origin, "mcp");
  EXPECT_EQ(f.backend->last_create->safe, true);
  // Nulls read as absent, unknown keys are skipped, the positional form and the one-member
  // variant form are taken.
  const std::pair<const char*, CreateInput> taken[] = {
      {R"({"backend":"claude","cwd":"/a","name":null,"model":null,"safe":null,"origin":null,)"
       R"("board_parent":null,"x":[1]})",
       {"claude", "/a", {}, {}, {}, {}, {}}},
      {R"(["antigravity","/b","n","m",false,"test","p"])",
       {"antigravity", "/b", "n", "m", "test", "p", false}},
      {R"({"cwd":"/c","backend":{"codex":null},"origin":{"daemon":null}})",
       {"codex", "/c", {}, {}, "daemon", {}, {}}},
  };
  // The wanted values follow CreateInput's own order, where safe comes last. In the JSON array
  // safe is fifth, ahead of origin and board_parent, so the two lists do not line up by position.
  for (const auto& [body, want] : taken) {
    f.backend->last_create.reset();
    EXPECT_EQ(f.call("POST", "/v1/sessions", body).status, 201) << body;
    ASSERT_TRUE(f.backend->last_create.has_value()) << body;
    const auto& got = *f.backend->last_create;
    EXPECT_EQ(got.backend, want.backend) << body;
    EXPECT_EQ(got.cwd, want.cwd) << body;
    EXPECT_EQ(got.name, want.name) << body;
    EXPECT_EQ(got.model, want.model) << body;
    EXPECT_EQ(got.origin, want.origin) << body;
    EXPECT_EQ(got.board_parent, want.board_parent) << body;
    EXPECT_EQ(got.safe, want.safe) << body;
  }
  // In turn: a wrong type, a repeated key, an array that is too short and text after the object.
  // Unlike the turn body, the positional form here cannot leave out its trailing optional places.
  for (const char* body : {R"({"backend":"claude","cwd":"/","safe":"yes"})",
                           R"({"backend":"claude","cwd":"/","cwd":"/x"})", R"(["claude","/"])",
                           R"({"backend":"claude","cwd":"/"} x)"})
    EXPECT_EQ(f.call("POST", "/v1/sessions", body).body, bad) << body;
  // This body parses, so the refusal comes from the backend. Its own wording about absolute paths
  // is replaced by the fixed Contract text.
  auto rel = f.call("POST", "/v1/sessions", R"({"backend":"claude","cwd":"relative"})");
  EXPECT_EQ(rel.status, 400);
  EXPECT_EQ(rel.body, err("invalid_request", "request violates the session contract"));
}

TEST(ApiSessionRoutes, ABuildWithoutTheServiceSaysSo) {
  auto b = unavailable_backend();
  auto l = b->list();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().text, "API sessions are not available in this build");
}

}  // namespace
}  // namespace dorv::daemon::api_session_http

namespace dorv::daemon::api_session_http {
namespace {

// The body limit has to be well above the message limit, because escaping inflates a message on
// the wire.
TEST(ApiSessionRoutes, TurnMessagesUpTo64KiBArriveWhole) {
  Fixture f;
  // Every character escaped: the body is six times the message.
  std::string escaped;
  // Each pass adds six characters that decode to one "a", giving 393216 bytes of escapes for a
  // 65536-byte message.
  for (int i = 0; i < 65536; ++i) escaped += "\\u0061";
  auto r = f.call("POST", "/v1/sessions/s1/turns", R"({"message":")" + escaped + R"("})");
  EXPECT_EQ(r.status, 202);
  ASSERT_TRUE(f.backend->last_start.has_value());
  EXPECT_EQ(f.backend->last_start->message, std::string(65536, 'a'));
  // One byte over, sent unescaped. This body is far smaller than the one accepted above, so the
  // refusal must rest on the decoded length.
  auto over =
      f.call("POST", "/v1/sessions/s1/turns", json{{"message", std::string(65537, 'a')}}.dump());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, err("invalid_request", "message must be non-empty and at most 64 KiB"));
}

}  // namespace
}  // namespace dorv::daemon::api_session_http
