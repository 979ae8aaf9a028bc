/*
 * Exercises the inject route over real HTTP with a fake queue behind it, and also calls the path
 * matcher, the id maker and the body parser directly. A post travels through the router to the
 * inject delegate, which either hands the request back to the fallback handler or parses the body
 * and calls the fake's enqueue. The fake keeps the latest request, so a test can check both the
 * reply and what reached the queue. That record lasts for the life of a fixture, so checks on it
 * must follow the post they are about.
 */
#include "daemon/api_session_http/inject_route.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "daemon/http_response/reply.hpp"
#include "route_fixture.hpp"

namespace dorv::daemon::api_session_http {
namespace {

using json = nlohmann::ordered_json;

// Certain inputs script the outcome: client_msg_id "dup" marks a duplicate, interrupt adds a turn
// id, and ticket "with-error" adds an error text. Setting fail overrides these and refuses the
// request.
class FakeInjector final : public Injector {
 public:
  std::optional<InjectTurnRequest> last;
  std::optional<InjectError> fail;
  common::Result<InjectOutcome, InjectError> enqueue(const std::string& id,
                                                     const InjectTurnRequest& r) override {
    // Recorded before fail is looked at, so a refused request also shows up here.
    last = r;
    if (fail) return std::unexpected(*fail);
    InjectOutcome o;
    o.accepted = true;
    o.session_id = id;
    o.seq = 3;
    o.state = "queued";
    o.duplicate = r.client_msg_id == "dup";
    if (r.interrupt) o.turn_id = "turn-1-2";
    // The quotes inside the text force the reply writer to escape them.
    if (r.ticket == "with-error") o.error = "upstream \"down\"";
    return o;
  }
};

struct Fixture : RouteFixture {
  std::shared_ptr<FakeInjector> injector;
  // The base class is built first and runs the lambda within its constructor, while i still owns
  // the fake. Only afterwards is i moved into injector, so the delegate and the test share one
  // object.
  explicit Fixture(std::shared_ptr<FakeInjector> i = std::make_shared<FakeInjector>())
      : RouteFixture([&](http::Router& r) {
          r.add_api_delegate(inject_delegate(i));
          // Stands in for the other API routes. Its distinctive body proves that the delegate
          // declined a request instead of answering it with an error of its own.
          r.set_api_routes([](http_server::Request req, const http::RequestLine&) {
            http_response::respond_json(std::move(req), 404, "\"given back\"");
          });
        }),
        injector(std::move(i)) {}
  test::HttpReply post(std::string_view target, std::string_view body,
                       std::string_view method = "POST") {
    return call(method, target, body);
  }
};

// ordered_json keeps code ahead of message, which matters because replies are compared as exact
// text.
std::string err(std::string_view code, std::string_view message) {
  return json{{"code", code}, {"message", message}}.dump();
}

// An id is exactly one non-empty segment between "/v1/sessions/" and "/inject". So
// "/v1/sessions/a/b/inject" has no id, and neither has "/v1/sessions/inject", where that segment
// is absent.
TEST(InjectRoute, PathsItTakesAndGivesBack) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"/v1/sessions/s1/inject", "s1"},          {"/v1/sessions//inject", std::nullopt},
      {"/v1/sessions/a/b/inject", std::nullopt}, {"/v1/sessions/inject", std::nullopt},
      {"/v1/sessions/s1/injectx", std::nullopt}, {"/v1/sessions/x/inject", "x"}};
  for (auto [path, id] : cases) EXPECT_EQ(inject_path_id(path), id) << path;
  Fixture f;
  // The path matches here but the method does not, so the delegate has to check both before taking
  // a request.
  EXPECT_EQ(f.post("/v1/sessions/s1/inject", "", "GET").body, "\"given back\"");
  EXPECT_EQ(f.post("/v1/sessions/a/b/inject", R"({"message":"m"})").body, "\"given back\"");
  EXPECT_FALSE(f.injector->last.has_value());
}

TEST(InjectRoute, BodiesSizesAndIds) {
  Fixture f;
  const std::string shape = err("invalid_request",
                                "expected message and optional client_msg_id, interrupt, from, "
                                "ticket, kind (directive|note)");
  // Broken JSON, a missing message, an unknown kind and a wrongly typed interrupt share one reply;
  // the parser's detailed error stays out of it.
  for (const char* body : {"", "{}", "[", R"({"message":"m","kind":"order"})",
                           R"({"message":"m","interrupt":"yes"})"}) {
    auto r = f.post("/v1/sessions/s1/inject", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, shape) << body;
  }
  // 64 KiB is 65536 bytes, so 65537 is one too many. The limit applies to the message and not to
  // the whole body: the accepted edge case below is longer than 65536 once its JSON wrapping is
  // counted.
  auto big = f.post("/v1/sessions/s1/inject", json{{"message", std::string(65537, 'a')}}.dump());
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, err("invalid_request", "message is larger than 64 KiB"));
  auto edge = f.post("/v1/sessions/s1/inject", json{{"message", std::string(65536, 'a')}}.dump());
  EXPECT_EQ(edge.status, 202);
  EXPECT_EQ(f.injector->last->message.size(), 65536u);
  // Two variations at once: a client_msg_id of only spaces is replaced by a generated "auto-" id,
  // and kind may be written as an object with one member whose value is null.
  auto ok = f.post("/v1/sessions/s1/inject",
                   R"({"message":"m","client_msg_id":"  ","kind":{"note":null},"interrupt":true})");
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(
      ok.body,
      R"({"accepted":true,"session_id":"s1","seq":3,"state":"queued","turn_id":"turn-1-2","duplicate":false})");
  ASSERT_TRUE(f.injector->last.has_value());
  EXPECT_TRUE(f.injector->last->client_msg_id->starts_with("auto-"));
  // Ids made in one millisecond still differ.
  std::set<std::string> ids;
  // A set drops repeats, so a single collision among the 100 ids would leave its size below 100.
  for (int i = 0; i < 100; ++i) ids.insert(auto_client_msg_id());
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(f.injector->last->kind, "note");
  // Spaces around a non-blank id are kept. Trimming them would make " id " and "id" the same
  // message to the queue.
  f.post("/v1/sessions/s1/inject", R"({"message":"m","client_msg_id":" id ","kind":"directive"})");
  EXPECT_EQ(f.injector->last->client_msg_id, " id ");
  EXPECT_EQ(f.injector->last->kind, "directive");
  // With interrupt off the fake sets no turn_id, and the reply leaves the key out rather than
  // writing null.
  EXPECT_EQ(f.post("/v1/sessions/s1/inject", R"({"message":"m","client_msg_id":"dup"})").body,
            R"({"accepted":true,"session_id":"s1","seq":3,"state":"queued","duplicate":true})");
  EXPECT_EQ(f.post("/v1/sessions/s1/inject",
                   R"({"message":"m","interrupt":true,"ticket":"with-error","client_msg_id":"c"})")
                .body,
            R"({"accepted":true,"session_id":"s1","seq":3,"state":"queued","turn_id":"turn-1-2",)"
            R"("error":"upstream \"down\"","duplicate":false})");
}

TEST(InjectRoute, QueueErrors) {
  Fixture f;
  using K = InjectError::Kind;
  // NotFound, Sealed and Conflict have fixed texts. HarnessNotSupported puts its detail into the
  // sentence, as with 'dsh', while Invalid and Internal pass their detail on as the whole message.
  const std::tuple<InjectError, int, std::string> cases[] = {
      {{K::NotFound, ""},
       404,
       err("not_found",
           "no daemon API session has this id; interactive PTY sessions and "
           "foreground `dorv -p` runs cannot take injections")},
      {{K::Sealed, ""}, 409, err("session_sealed", "session is terminated; injection rejected")},
      {{K::HarnessNotSupported, "dsh"},
       422,
       err("harness_not_supported",
           "harness 'dsh' cannot take injected turns; supported: claude, codex, antigravity")},
      {{K::Conflict, ""},
       409,
       err("injection_conflict", "client_msg_id was reused with a different message or kind")},
      {{K::Invalid, "message must not be empty"},
       400,
       err("invalid_request", "message must not be empty")},
      {{K::Internal, "disk full"}, 500, err("internal_error", "disk full")},
  };
  for (const auto& [e, status, body] : cases) {
    // Replaced on every pass, so one fixture can serve the whole table.
    f.injector->fail = e;
    auto r = f.post("/v1/sessions/s1/inject", R"({"message":"m"})");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

// The body's reading: nulls, unknown keys, the positional form and the reader's errors.
TEST(InjectRoute, BodyReadingRules) {
  // Keys come in the reverse of their positional order, behind an unknown nested value that must
  // be skipped whole.
  auto full = parse_inject_request(
      R"({"x":{"y":[1]},"kind":"note","ticket":"t","from":"f","interrupt":true,)"
      R"("client_msg_id":"c","message":"m"})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->message, "m");
  EXPECT_EQ(full->client_msg_id, "c");
  EXPECT_TRUE(full->interrupt);
  EXPECT_EQ(full->from, "f");
  EXPECT_EQ(full->ticket, "t");
  EXPECT_EQ(full->kind, "note");
  auto nulls = parse_inject_request(
      R"({"message":"m","client_msg_id":null,"interrupt":null,"from":null,"ticket":null,)"
      R"("kind":null})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->client_msg_id || nulls->from || nulls->ticket || nulls->kind);
  EXPECT_FALSE(nulls->interrupt);
  // The array order is message, client_msg_id, interrupt, from, ticket, kind. All six places must
  // be present, with null for the unset ones; ["m"] is refused below.
  auto positional = parse_inject_request(R"(["m",null,true,"f",null,"directive"])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_TRUE(positional->interrupt);
  EXPECT_EQ(positional->kind, "directive");

  // Columns count from 1 and point at the last character read. In the "order" row the value fills
  // columns 23 to 29, so the error names its closing quote; for trailing text it is the first
  // extra character, column 17.
  const std::pair<const char*, const char*> bad[] = {
      {"{}", "missing field `message` at line 1 column 2"},
      {R"({"message":"m","kind":"order"})",
       "unknown variant `order`, expected `directive` or `note` at line 1 column 29"},
      {R"({"message":"m","interrupt":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 32"},
      {R"({"message":"m","message":"n"})", "duplicate field `message` at line 1 column 24"},
      {R"({"message":"m"} {})", "trailing characters at line 1 column 17"},
      {R"(["m"])",
       "invalid length 1, expected struct InjectTurnRequest with 6 elements at line 1 column 5"},
  };
  for (const auto& [text, message] : bad) {
    auto r = parse_inject_request(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace dorv::daemon::api_session_http
