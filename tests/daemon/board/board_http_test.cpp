// The board routes of a real daemon started by the built binary in a temporary state folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include <nlohmann/json.hpp>

#include "daemon/state_files/daemon_info.hpp"
#include "test_support/http_client.hpp"
#include "test_support/live_daemon.hpp"

namespace dorv::daemon {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so each one talks to its own daemon. The
// tests rely on that: message cursors start at 1 and the counts of cards include no others.
class BoardHttp : public ::testing::Test {
 protected:
  test::LiveDaemon daemon;
  state_files::DaemonInfo info;
  std::string host;

  // A failed assertion here keeps GoogleTest from running the test body, so the bodies can use the
  // port and token without checking them again.
  void SetUp() override {
    ASSERT_TRUE(daemon.start());
    // Port and token are known only once the daemon runs, so its info file is read after the
    // start.
    auto i = state_files::read_daemon_info_file(daemon.state() / "daemon.json");
    ASSERT_TRUE(i.has_value());
    info = *i;
    // Both are optional in the file, and api() dereferences them unchecked.
    ASSERT_TRUE(info.dashboard_port && info.api_token);
    host = "127.0.0.1:" + std::to_string(*info.dashboard_port);
  }
  // Opens a connection of its own for each request and only reads the fixture's fields, so several
  // threads may call it at once, as the long-poll tests do. The target is handed on as given;
  // callers write their own percent-escapes.
  test::HttpReply api(std::string_view method, std::string_view target,
                      std::string_view body = {}) {
    test::HttpConnection c(*info.dashboard_port);
    return c.request(method, target,
                     {{"Host", host}, {"Authorization", "Bearer " + *info.api_token}}, body);
  }
};

constexpr std::string_view kAgents405 =
    R"({"code":"method_not_allowed","message":"use GET, POST, or DELETE /v1/board/agents/<id>/lease"})";

TEST_F(BoardHttp, AgentRoutesAndTheirShapes) {
  // No active flag is sent: a working_on text is enough to make the card active.
  auto up = api("POST", "/v1/board/agents", R"({"id":"a+b","working_on":"x"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.header("Content-Type"), "application/json");
  EXPECT_EQ(up.header("Cache-Control"), "no-store");
  auto j = json::parse(up.body);
  EXPECT_EQ(j["id"], "a+b");
  EXPECT_EQ(j["state"], "active");
  EXPECT_FALSE(j.contains("conflicts"));
  // Fixing the number of fields makes the test notice a field that is added or lost, which the
  // lookups by name above would miss.
  EXPECT_EQ(j.size(), 14u);

  // In a path a plus stays a plus; it is not read as a space as it is in a query.
  EXPECT_EQ(api("GET", "/v1/board/agents/a+b").status, 200);
  ASSERT_EQ(api("POST", "/v1/board/agents", R"({"id":"a/b"})").status, 200);
  // The escaped slash is decoded after the path has been split, so the id may contain one without
  // being taken for a further path part.
  EXPECT_EQ(json::parse(api("GET", "/v1/board/agents/a%2Fb").body)["id"], "a/b");
  auto rel = api("DELETE", "/v1/board/agents/a%2Fb/lease");
  EXPECT_EQ(rel.status, 200);
  EXPECT_EQ(json::parse(rel.body)["state"], "idle");
  // "lease" alone is an id, not a lease request.
  EXPECT_EQ(api("GET", "/v1/board/agents/lease").body,
            R"({"code":"not_found","message":"no such agent"})");
  EXPECT_EQ(api("DELETE", "/v1/board/agents/ghost/lease").status, 404);
  // An empty id part is the listing route.
  for (auto path : {"/v1/board/agents/", "/v1/board/agents//lease"}) {
    auto l = api("GET", path);
    EXPECT_EQ(l.status, 200) << path;
    // The two cards are a+b and a/b; requests for unknown ids have created none.
    EXPECT_EQ(json::parse(l.body)["agents"].size(), 2u) << path;
    // Without an id, DELETE must be refused and not release anything.
    EXPECT_EQ(api("DELETE", path).body, kAgents405) << path;
  }
  // Each pair joins a known agent route with a method it does not take. The answer is the same
  // text whichever route was hit.
  for (auto [m, p] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/board/agents/x/lease"},
                                                        {"POST", "/v1/board/agents/x"},
                                                        {"PUT", "/v1/board/agents"},
                                                        {"HEAD", "/v1/board/agents"}}) {
    auto r = api(m, p);
    EXPECT_EQ(r.status, 405) << m << " " << p;
    // A reply to HEAD carries no body, so only its status can be compared.
    if (m != "HEAD") {
      EXPECT_EQ(r.body, kAgents405) << m << " " << p;
    }
  }
  EXPECT_EQ(api("POST", "/v1/board/repos").body,
            R"({"code":"method_not_allowed","message":"use GET"})");
  EXPECT_EQ(api("PUT", "/v1/board/messages").body,
            R"({"code":"method_not_allowed","message":"use GET or POST"})");
  // Close misses of real routes must get 404, not the 405 that a known route gives for a wrong
  // method.
  for (auto p : {"/v1/board/agent", "/v1/board/messages/x"}) {
    auto r = api("GET", p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_NE(r.body.find("API route not found"), std::string::npos) << r.body;
  }
  // Bad bodies and refusals.
  const std::string shape =
      R"({"code":"invalid_request","message":"expected {id, parent?, cwd?, worktree?, kind?, repo?, branch?, working_on?, lease_ttl_ms?, active?, release?}"})";
  // Six ways to fail as a request, one answer: an empty body, a missing id, a null id, a repeated
  // key, text after the object, and 200 opening brackets that never close.
  for (const std::string& body :
       std::vector<std::string>{"", "{}", R"({"id":null})", R"({"id":"a","id":"b"})",
                                R"({"id":"a"} x)", std::string(200, '[')})
    EXPECT_EQ(api("POST", "/v1/board/agents", body).body, shape) << body;
  // Unknown fields are ignored and a null active counts as not given. This also adds the idle card
  // "a" that is counted below.
  EXPECT_EQ(api("POST", "/v1/board/agents", R"({"id":"a","extra":1,"active":null})").status, 200);
  EXPECT_EQ(
      api("POST", "/v1/board/agents", R"({"id":"all"})").body,
      R"({"code":"invalid_request","message":"`id` must be a non-empty agent id other than \"all\""})");
  EXPECT_EQ(api("GET", "/v1/board/agents?state=bogus").status, 400);
  // With active_only set, the state parameter is not looked at, so its bad value causes no 400.
  EXPECT_EQ(api("GET", "/v1/board/agents?state=bogus&active_only=1").status, 200);
  auto idle = json::parse(api("GET", "/v1/board/agents?state=idle").body);
  // The idle cards are a/b, whose lease was released, and "a", which never had one.
  EXPECT_EQ(idle["agents"].size(), 2u);
  // Card a+b is still active, but the counts cover just the cards that pass the filter.
  EXPECT_EQ(idle["active_count"], 0);
  EXPECT_EQ(idle["idle_count"], 2);
}

TEST_F(BoardHttp, MessagesPostReadAndTheDaemonsName) {
  auto p = api("POST", "/v1/board/messages", R"({"to":" R ","body":"hello","from":"me"})");
  ASSERT_EQ(p.status, 201) << p.body;
  auto m = json::parse(p.body);
  EXPECT_EQ(m["cursor"], 1);
  // Compared as text since parsing would hide the order of the keys. The time in at_ms is not
  // known in advance, so the reply is checked in two pieces around it.
  EXPECT_EQ(p.body.find(R"({"cursor":1,"at_ms":)"), 0u);
  EXPECT_NE(p.body.find(R"("from":"me","to":"R","body":"hello"})"), std::string::npos);
  // Null is refused here, unlike the null active of an agent update: a sender is either left out
  // or a string.
  EXPECT_EQ(api("POST", "/v1/board/messages", R"({"to":"R","body":"x","from":null})").body,
            R"({"code":"invalid_request","message":"expected {to, body, from?}"})");
  EXPECT_EQ(api("POST", "/v1/board/messages", R"({"to":"R","body":"  "})").status, 400);
  // Names are trimmed before they are compared, so spaces around the daemon's own name do not get
  // a client past the check.
  auto forged = api("POST", "/v1/board/messages", R"({"to":"R","body":"x","from":" dorv "})");
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(json::parse(forged.body)["code"], "forbidden");

  // A limit that is not a number does not fail the request. The cursor is still 1 because the
  // three refused posts used none.
  auto plain = api("GET", "/v1/board/messages?to=R&limit=abc");
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find(R"("next_cursor":1})"), std::string::npos) << plain.body;
  EXPECT_EQ(json::parse(plain.body)["messages"].size(), 1u);
  // The first claim takes message 1 and says so with a claimed field at the end of the reply.
  auto claim = api("GET", "/v1/board/messages?to=R&direct_only=true&claim=true");
  EXPECT_TRUE(claim.body.ends_with(R"("next_cursor":1,"claimed":true})")) << claim.body;
  EXPECT_EQ(json::parse(claim.body)["messages"].size(), 1u);
  // Flag values ignore case, so Yes counts. The peek leaves out what was claimed before, hence the
  // empty page, and the reply has no claimed field as nothing was taken.
  auto again = api("GET", "/v1/board/messages?to=R&claim=true&peek=Yes");
  EXPECT_EQ(again.body, R"({"messages":[],"next_cursor":1})");
  // The list decodes to blanks alone. Blank entries are dropped and a list with nothing left sets
  // no filter, so the message from "me" is still returned.
  EXPECT_EQ(
      json::parse(api("GET", "/v1/board/messages?to=R&allow_from=%20,%20").body)["messages"].size(),
      1u);
  // In a query the pluses become spaces, which are trimmed, so the second entry matches the sender
  // "me".
  EXPECT_EQ(
      json::parse(api("GET", "/v1/board/messages?to=R&allow_from=x,+me+").body)["messages"].size(),
      1u);
}

TEST_F(BoardHttp, BodiesAboveTheCapGet413) {
  // 1100 * 1024 is 1,126,400 letters in a body that is otherwise a valid message, so its size is
  // the sole reason to refuse it.
  const std::string big = R"({"to":"R","body":")" + std::string(1100 * 1024, 'x') + "\"}";
  auto r = api("POST", "/v1/board/messages", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json::parse(r.body)["code"], "payload_too_large");
  // The daemon must go on serving other requests after the refusal.
  EXPECT_EQ(api("GET", "/v1/health").status, 200);
}

TEST_F(BoardHttp, LongPollIsWokenByAPostAndDoesNotHoldOtherRoutes) {
  const auto start = std::chrono::steady_clock::now();
  // The async policy is needed: a deferred call would start only at get(), after the post, and
  // would find the message without ever waiting.
  auto parked = std::async(std::launch::async, [&] {
    return api("GET", "/v1/board/messages?to=R&wait_ms=20000&direct_only=1");
  });
  // Gives the request time to reach the daemon and park, so that the post below has a waiter to
  // wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(api("GET", "/v1/health").status, 200);
  ASSERT_EQ(api("POST", "/v1/board/messages", R"({"to":"R","body":"wake"})").status, 201);
  auto r = parked.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("body":"wake")"), std::string::npos) << r.body;
  // Well below the 20 seconds asked for, so the answer must have come from the post and not from
  // the wait running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A wait of 999999 is cut to the longest wait; an answer with messages comes at once.
  auto at_once = api("GET", "/v1/board/messages?to=R&wait_ms=999999");
  EXPECT_EQ(json::parse(at_once.body)["messages"].size(), 1u);
}

TEST_F(BoardHttp, The65thWaiterIsAnsweredAtOnce) {
  std::vector<std::future<test::HttpReply>> parked;
  // Each request parks in a thread of its own, since api() blocks until its reply arrives.
  for (int i = 0; i < 64; ++i)
    parked.push_back(std::async(
        std::launch::async, [this] { return api("GET", "/v1/board/messages?to=R&wait_ms=8000"); }));
  // All 64 must be parked before the next request is sent, or that one would get a free place and
  // wait too.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  auto r = api("GET", "/v1/board/messages?to=R&wait_ms=8000");
  // A parked request would take 8 seconds, so an answer in under 3 shows that this one did not
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Being turned away is no error: the reader gets the normal empty page and can ask again from
  // the same cursor.
  EXPECT_EQ(r.body, R"({"messages":[],"next_cursor":0})");
  // Must be posted before the parked waits of 8 seconds end. One message then answers each of
  // them, because a plain read does not use it up.
  ASSERT_EQ(api("POST", "/v1/board/messages", R"({"to":"R","body":"all of you"})").status, 201);
  for (auto& f : parked) {
    auto p = f.get();
    EXPECT_NE(p.body.find("all of you"), std::string::npos) << p.body;
  }
}

}  // namespace
}  // namespace dorv::daemon
