// The API-key proxy over real loopback sockets: prompt-cache breakpoints for OpenAI-dialect
// clients, the cache-health record of a conversation that changes route, and what the cache
// heartbeat is told around each call.
#include "gateway/codex_bridge/api_key_proxy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/restore_answer.hpp"
#include "test_support/eventually.hpp"
#include "test_support/http_client.hpp"

namespace dorv::codex_bridge {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The gateway's payload rules come from this file, empty but for the test that fills it. Set
// before main, while no thread runs.
const fs::path kRulesFile =
    fs::temp_directory_path() / ("dorv-proxy-rules-" + std::to_string(::getpid()) + ".json");
// Initialised after `kRulesFile`, because globals of one source file are set up in the order they
// are declared. The temporary stream closes at the end of its statement, so the "{}" is on disk
// before the variable names the file.
[[maybe_unused]] const bool kRulesSet = [] {
  std::ofstream(kRulesFile) << "{}";
  return ::setenv("DORV_PAYLOAD_RULES", kRulesFile.c_str(), 1) == 0;
}();
// Declared after `kRulesFile`, so it is destroyed first and the path is still alive when the file
// is removed. The `error_code` overload keeps a failed removal from throwing out of a destructor.
struct RulesFileRemoval {
  ~RulesFileRemoval() {
    std::error_code ec;
    fs::remove(kRulesFile, ec);
  }
} kRulesFileRemoval;

// Serves twice: as the upstream's body for each 200, and cut in half as the incomplete answer of
// the shutdown test.
constexpr std::string_view kAnswer =
    R"({"type":"message","role":"assistant","content":[],"id":"m","model":"x",)"
    R"("usage":{"input_tokens":1,"output_tokens":1}})";

// An upstream that answers every call with the next status (200 once the list is used up) and
// keeps what it was sent.
struct Upstream {
  // Guards the three lists below: the handler changes them on the server's side while a test reads
  // or refills them from its own thread.
  std::mutex mu;
  std::vector<std::uint16_t> statuses;
  std::vector<std::string> bodies;
  std::vector<std::vector<http_server::Header>> headers;
  // Declared last, so it is destroyed first, while the lists and the mutex its handler uses still
  // exist.
  std::unique_ptr<http_server::Server> server;

  Upstream() {
    auto s = http_server::Server::bind_loopback(0, {}, [this](http_server::Request req) {
      auto body = req.read_body(1 << 20);
      std::uint16_t status = 200;
      {
        std::lock_guard lock(mu);
        // A body that could not be read is kept as an empty string, so the entry at a given index
        // in `bodies` and in `headers` belongs to the same call.
        bodies.push_back(body ? *body : "");
        headers.push_back(req.headers());
        if (!statuses.empty()) {
          status = statuses.front();
          statuses.erase(statuses.begin());
        }
      }
      std::move(req).respond(
          {status,
           {{"Content-Type", "application/json"}},
           status == 200 ? std::string(kAnswer) : R"({"type":"error","error":{}})"});
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->start("test-upstream"));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  // Returns a copy made under the lock. `at` throws when the call never reached the upstream, so a
  // test that expected one fails instead of reading past the end.
  std::string body(std::size_t i) {
    std::lock_guard lock(mu);
    return bodies.at(i);
  }
};

// A front server whose one route hands the request to the proxy as `make` describes it.
struct Front {
  // Called anew for each request, so a test can change the route, path or body between two asks,
  // either through captured variables or by assigning another function.
  std::function<ProxyRequest()> make;
  std::atomic<bool> shutdown{false};
  std::unique_ptr<http_server::Server> server;

  Front() {
    auto s = http_server::Server::bind_loopback(0, {}, [this](http_server::Request req) {
      ProxyRequest p = make();
      ClientConnection client(std::move(req));
      (void)proxy_messages_upstream(p, client, shutdown);
    });
    EXPECT_TRUE(s);
    server = std::move(*s);
    EXPECT_TRUE(server->start("test-front"));
  }
  // Opens a new connection per call and sends an empty body: what the proxy forwards comes from
  // `make`, not from these bytes. The status returned is the one the client sees.
  int ask() {
    test::HttpConnection c(server->port());
    c.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    return c.read().status;
  }
};

// One tool, one system block and three turns. The user turn "q1" lies before the newest one, "q2",
// so the test can tell a mark on the earlier turn from a mark on the last.
const char* kChatBody =
    R"({"model":"m","tools":[{"name":"t"}],"system":[{"type":"text","text":"s"}],)"
    R"("messages":[{"role":"user","content":[{"type":"text","text":"q1"}]},)"
    R"({"role":"assistant","content":[{"type":"text","text":"a"}]},)"
    R"({"role":"user","content":[{"type":"text","text":"q2"}]}]})";

TEST(ApiKeyProxy, BreakpointsOnlyForOpenAiDialectClientsOfCachingRoutes) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    ClientDialect dialect;
    bool marked;
  };
  // Both the dialect and the route decide: a chat client is marked towards the Messages API but
  // not towards DeepSeek, and a completions client is not marked even on a route that takes marks.
  const Case cases[] = {
      {"chat client to the Messages API", kRouteClaude, ClientDialect::chat_completions, true},
      {"responses client to OpenRouter", kRouteOpenRouter, ClientDialect::responses, true},
      {"messages client to the Messages API", kRouteClaude, ClientDialect::messages, false},
      {"completions client to the Messages API", kRouteClaude, ClientDialect::completions, false},
      {"chat client to DeepSeek", kRouteDeepSeek, ClientDialect::chat_completions, false},
  };
  for (const auto& c : cases) {
    // A fresh upstream for each case, so `body(0)` is the body this case sent.
    Upstream up;
    Front front;
    front.make = [&] {
      ProxyRequest p;
      p.base_url = up.url();
      p.path = "/v1/messages";
      p.body = kChatBody;
      p.upstream_kind = c.kind;
      p.dialect = c.dialect;
      return p;
    };
    EXPECT_EQ(front.ask(), 200) << c.name;
    const Json sent = Json::parse(up.body(0));
    EXPECT_EQ(sent["tools"][0].contains("cache_control"), c.marked) << c.name;
    EXPECT_EQ(sent["system"][0].contains("cache_control"), c.marked) << c.name;
    EXPECT_EQ(sent["messages"][0]["content"][0].contains("cache_control"), c.marked) << c.name;
    // The newest user turn stays unmarked in each case, also in those where the tool, the system
    // block and the first turn carry a mark.
    EXPECT_FALSE(sent["messages"][2]["content"][0].contains("cache_control")) << c.name;
  }
}

TEST(ApiKeyProxy, AConversationThatChangesRouteStartsItsCacheHealthOver) {
  Upstream up;
  Front front;
  ConversationStore store(8);
  FuseState health;
  // Captured by reference in `make`, so the later assignment changes the route of the next ask
  // while the conversation id stays the same.
  std::uint8_t route = kRouteClaude;
  front.make = [&] {
    ProxyRequest p;
    p.base_url = up.url();
    p.path = "/v1/messages";
    p.body = R"({"model":"m","messages":[]})";
    p.upstream_kind = route;
    p.conversations = &store;
    p.conversation_id = "conv-1";
    p.cache_health = &health;
    return p;
  };
  // Four such records are enough to trip the fuse. The assertion inside makes sure of it, so that
  // a later "not tripped" can only come from a reset; it leaves the lambda alone, not the test.
  const auto trip = [&] {
    for (int i = 0; i < 4; ++i) health.record("conv-1", {100'000, 0, 1});
    ASSERT_TRUE(health.tripped("conv-1"));
  };
  trip();
  EXPECT_EQ(front.ask(), 200);
  EXPECT_TRUE(health.tripped("conv-1")) << "the first route a conversation takes resets nothing";
  EXPECT_EQ(front.ask(), 200);
  EXPECT_TRUE(health.tripped("conv-1")) << "the same route again resets nothing";
  route = kRouteKimi;
  EXPECT_EQ(front.ask(), 200);
  EXPECT_FALSE(health.tripped("conv-1"));
  // The entry is still there after the change of route, but in its starting state: none of the
  // four records made by `trip` is counted any more.
  auto fresh = health.entry("conv-1");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->first_large);
  EXPECT_EQ(fresh->request_count, 0u);
}

TEST(ApiKeyProxy, AProxiedTurnStaysInWhatTheCodexRouteTranslatesAgain) {
  // Three messages, the last client turn at index 2. So a new turn starts at position 2, and the
  // message count that must leave a skip list is 3.
  const std::string three =
      R"({"model":"m","messages":[{"role":"user","content":"q1"},)"
      R"({"role":"assistant","content":"a"},{"role":"user","content":"q2"}]})";
  using Skip = std::vector<std::uint64_t>;
  // Holds the conversation's state before the call, the request and the state expected after it.
  // An empty `want_resume` means that no resume position is known, and an empty `want_skip` that
  // the continuation is gone, which differs from a continuation with an empty list.
  struct Case {
    const char* name;
    bool history = true;
    std::optional<codex_translate::TurnContinuation> continuation;
    std::optional<std::uint64_t> resume;  // resume known at this position
    std::string body;
    std::uint16_t status = 200;
    std::string path = "/v1/messages";
    std::optional<std::uint8_t> remembered = kRouteCodex;  // the dispatch's first route
    // After the call:
    std::optional<std::uint64_t> want_resume;
    std::optional<Skip> want_skip;
  };
  // The resume position only moves back: 1 stays 1, while 5 becomes 2. Where an accepted turn
  // finds a continuation whose second value is 0, the expected position is 0 and not 2. From the
  // skip list {1, 3} the count 3 is taken and {1} stays; from {3} nothing stays, so the
  // continuation goes too.
  const Case cases[] = {
      {"no continuation: the new turn starts where the client's last turn begins",
       true,
       {},
       {},
       three,
       200,
       "/v1/messages",
       kRouteCodex,
       2,
       {}},
      {"an earlier resume position that is smaller stays",
       true,
       {},
       1,
       three,
       200,
       "/v1/messages",
       kRouteCodex,
       1,
       {}},
      {"a later resume position moves back to the turn's start",
       true,
       {},
       5,
       three,
       200,
       "/v1/messages",
       kRouteCodex,
       2,
       {}},
      {"the turn's message count leaves the skip list, and an empty list the continuation",
       true,
       codex_translate::TurnContinuation{{3}, 0},
       {},
       three,
       200,
       "/v1/messages",
       kRouteCodex,
       0,
       {}},
      {"other skip positions stay in order",
       true,
       codex_translate::TurnContinuation{{1, 3}, 0},
       {},
       three,
       200,
       "/v1/messages",
       kRouteCodex,
       0,
       Skip{1}},
      {"an empty history is left alone",
       false,
       codex_translate::TurnContinuation{{1}, 0},
       {},
       three,
       200,
       "/v1/messages",
       kRouteCodex,
       {},
       Skip{1}},
      {"a refused turn changes nothing",
       true,
       codex_translate::TurnContinuation{{1}, 0},
       {},
       three,
       500,
       "/v1/messages",
       kRouteCodex,
       {},
       Skip{1}},
      {"a body the translation refuses changes nothing",
       true,
       codex_translate::TurnContinuation{{1}, 0},
       {},
       R"({"model":"m","messages":[]})",
       200,
       "/v1/messages",
       kRouteCodex,
       {},
       Skip{1}},
      {"the token count is no turn",
       true,
       codex_translate::TurnContinuation{{1}, 0},
       {},
       three,
       200,
       "/v1/messages/count_tokens",
       kRouteCodex,
       {},
       Skip{1}},
      {"a conversation charged to another route loses its Codex history",
       true,
       codex_translate::TurnContinuation{{1}, 0},
       {},
       three,
       200,
       "/v1/messages",
       std::nullopt,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up;
    // Set without the lock, as no request has reached this upstream yet. The list holds one
    // status, for the single call of the case.
    up.statuses = {c.status};
    Front front;
    ConversationStore store(8);
    auto conversation = store.acquire("conv-1");
    ASSERT_TRUE(conversation);
    auto& conv = **conversation;
    conv.route_kind = kRouteCodex;
    if (c.history) {
      // One item is enough to make the history non-empty. Without it the proxied turn must leave
      // the resume position and the continuation as they were, which the case with `history` false
      // checks.
      ASSERT_EQ(append_history(conv, {Json{{"type", "message"}, {"role", "user"}}}, {}), kAccepted);
    }
    // The state is planted before the request is sent, so the proxy finds it as if an earlier
    // Codex turn had left it.
    conv.continuation = c.continuation;
    conv.resume_known = c.resume.has_value();
    conv.resume_position = c.resume.value_or(0);
    front.make = [&] {
      ProxyRequest p;
      p.base_url = up.url();
      p.path = c.path;
      p.body = c.body;
      p.upstream_kind = kRouteDeepSeek;
      // The turn goes to DeepSeek while the conversation is remembered as a Codex one, which keeps
      // the Codex state. With no remembered route, as in the last case, the state is dropped.
      p.conversation_kind = c.remembered;
      p.conversations = &store;
      p.conversation_id = "conv-1";
      return p;
    };
    EXPECT_EQ(front.ask(), c.status);
    // The proxy works on the same conversation from the front server's side, so its fields are
    // read under its mutex.
    std::lock_guard lock(conv.mu);
    EXPECT_EQ(conv.resume_known, c.want_resume.has_value());
    if (c.want_resume) {
      EXPECT_EQ(conv.resume_position, *c.want_resume);
    }
    // Must be an ASSERT: the next check reads through the continuation, which has to exist by
    // then.
    ASSERT_EQ(conv.continuation.has_value(), c.want_skip.has_value());
    if (c.want_skip) {
      EXPECT_EQ(conv.continuation->skip, *c.want_skip);
    }
  }
}

TEST(ApiKeyProxy, RemoveSkipPositionTakesEveryCopyAndKeepsTheOrder) {
  // The 4 stands first and again in the middle, so a removal that stops at the first match, or
  // that fills the gap with the last element, would not give {1, 7}.
  std::vector<std::uint64_t> skip{4, 1, 4, 7};
  remove_skip_position(skip, 4);
  EXPECT_EQ(skip, (std::vector<std::uint64_t>{1, 7}));
  std::vector<std::uint64_t> empty;
  remove_skip_position(empty, 2);
  EXPECT_TRUE(empty.empty());
}

TEST(ApiKeyProxy, TheHeartbeatIsToldOfEachMessagesCall) {
  Upstream up;
  Front front;
  auto beats = std::make_shared<cache_heartbeat::HeartbeatState>();
  std::string path = "/v1/messages";
  std::optional<std::string> key = "ds-key";
  front.make = [&] {
    ProxyRequest p;
    // The base URL ends in a slash and the path begins with one; the stored URL checked below must
    // have just one between them.
    p.base_url = up.url() + "/";
    p.path = path;
    p.body = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
    p.client_headers = {{"anthropic-version", "2023-06-01"},
                        {"User-Agent", "agent/1"},
                        {"x-api-key", "client-key"}};
    p.api_key = key;
    p.upstream_kind = kRouteDeepSeek;
    p.conversation_id = "conv-1";
    p.heartbeat = beats;
    return p;
  };
  // The call is reported done once its answer is out: wait for that, not for the answer alone.
  const auto settled = [&] {
    // The entry must exist and have no call pending. The lock is taken anew for each try, so the
    // proxy can get in between to report the call done.
    return test::eventually(
        [&] {
          std::lock_guard lock(beats->mu);
          auto e = beats->entries.find("conv-1");
          return e != beats->entries.end() && e->second.pending == 0;
        },
        std::chrono::seconds(30));
  };
  EXPECT_EQ(front.ask(), 200);
  ASSERT_TRUE(settled());
  {
    std::lock_guard lock(beats->mu);
    const auto& e = beats->entries.at("conv-1");
    EXPECT_EQ(e.pending, 0u);
    ASSERT_TRUE(e.request);
    EXPECT_EQ(e.request->url, up.url() + "/v1/messages");
    // The replay carries the key that the gateway itself uses, as a bearer token; the client's own
    // `x-api-key` must not travel with it.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"anthropic-version", "2023-06-01"}, {"Authorization", "Bearer ds-key"}};
    EXPECT_EQ(e.request->headers, want) << "no user agent, no client key beside the gateway's";
    // The stored body is the one the upstream received, byte for byte, as a replay can only meet
    // the cached prefix if it repeats it.
    EXPECT_EQ(e.request->body, up.body(0));
  }
  // A refused call keeps the replay of the last good one.
  {
    std::lock_guard lock(up.mu);
    up.statuses = {401};
  }
  // The init capture copies the present function before the assignment replaces it. Captured by
  // reference, `front.make` would call itself without end.
  front.make = [&, base = front.make] {
    ProxyRequest p = base();
    // Differs from the first body, so the check after the refusal can tell a kept replay from one
    // that was overwritten.
    p.body = R"({"model":"other","messages":[]})";
    return p;
  };
  EXPECT_EQ(front.ask(), 401);
  ASSERT_TRUE(settled());
  {
    std::lock_guard lock(beats->mu);
    const auto& e = beats->entries.at("conv-1");
    EXPECT_EQ(e.pending, 0u);
    ASSERT_TRUE(e.request);
    EXPECT_EQ(e.request->body, up.body(0));
  }
  // The token count is never a turn of the conversation.
  path = "/v1/messages/count_tokens";
  front.make = [&, base = front.make] {
    ProxyRequest p = base();
    // A conversation id not used before: an entry under it could only come from the token count
    // call.
    p.conversation_id = "conv-2";
    return p;
  };
  EXPECT_EQ(front.ask(), 200);
  std::lock_guard lock(beats->mu);
  EXPECT_FALSE(beats->entries.contains("conv-2"));
}

TEST(ApiKeyProxy, AnAnswerCutByShutdownIsNeverRestoredAsWhole) {
  // The first half of a Messages answer has arrived when the gateway shuts down.
  std::atomic<bool> down{true};
  // Declared before the server, as is `down`, because the handler holds both by reference and they
  // must outlive it.
  const std::string half(kAnswer.substr(0, kAnswer.size() / 2));
  auto s = http_server::Server::bind_loopback(0, {}, [&](http_server::Request req) {
    ClientConnection client(std::move(req));
    // Gives zero bytes and no error, just like the end of a body. Only the shutdown flag tells the
    // cut answer from a complete one, and the client must get a 502 and not the half as a finished
    // reply.
    const BodyReader more = [](std::span<char>) -> common::Result<std::size_t, RelayReadError> {
      return std::size_t{0};
    };
    (void)restore_client_answer(client, {ClientDialect::chat_completions, "m"},
                                {200, "application/json", {}, {}}, half, more, down, nullptr);
  });
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->start("test-front"));
  test::HttpConnection c((*s)->port());
  c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  const auto reply = c.read();
  EXPECT_EQ(reply.status, 502);
  EXPECT_NE(reply.body.find("gateway shutting down"), std::string::npos) << reply.body;
}

TEST(ApiKeyProxy, PayloadRulesOfTheProviderTheRequestGoesTo) {
  // Written with a size of its own, so the gateway's cached loader sees the change.
  std::ofstream(kRulesFile) << R"({"override":[
      {"models":[{"name":"*","protocol":"deepseek","from-protocol":"claude"}],
       "params":{"temperature":0.25}},
      {"models":[{"name":"*","protocol":"claude"}],"params":{"top_k":3}}]})";
  Upstream up;
  auto config = new_unified_config(std::string("ds-key"), false);
  // Points the DeepSeek route at the test upstream. It has to come before the config is finalised,
  // which takes the config over by move.
  set_base_url_override(config, kRouteDeepSeek, up.url());
  auto finalized = finalize_unified_config(std::move(config), 0);
  ASSERT_TRUE(finalized);
  // The full gateway runs here, not the `Front` helper, so that the rules are loaded from the file
  // and the route is chosen from the request as in real use.
  auto gateway = start_gateway(set_unified_upstreams(GatewayOptions{}, std::move(*finalized)));
  ASSERT_TRUE(gateway);
  test::HttpConnection c((*gateway)->port());
  // The request comes in as a Messages call and leaves for DeepSeek. The first rule fits that pair
  // and sets `temperature`; the second names the protocol the request came from, not the one it
  // goes to, so `top_k` must stay out.
  const std::string body = R"({"model":"deepseek-v4-pro","messages":[]})";
  c.send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nX-Dorv-Gateway-Token: " + (*gateway)->token() +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(c.read().status, 200);
  EXPECT_TRUE((*gateway)->shutdown());
  // Puts the empty rules back after the gateway has shut down, so a test that runs later in this
  // process starts without overrides.
  std::ofstream(kRulesFile) << "{}";
  const Json sent = Json::parse(up.body(0));
  // The default of 0.0 turns a missing field into a failed comparison that prints the body, not
  // into an exception. The value 0.25 is exact in binary, so comparing with equality is sound.
  EXPECT_EQ(sent.value("temperature", 0.0), 0.25) << sent.dump();
  EXPECT_FALSE(sent.contains("top_k")) << "the Messages API's rules are not DeepSeek's";
}

}  // namespace
}  // namespace dorv::codex_bridge
