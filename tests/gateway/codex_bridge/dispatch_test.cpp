// The unified dispatch's decisions as tables: model to route or refusal, route outcomes in the
// route-state table, refusal classification into route verdicts, the answer start check and the
// clean-up of requests for non-Anthropic upstreams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gateway/codex_bridge/api_key_proxy.hpp"
#include "gateway/codex_bridge/dispatch.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/unified_config.hpp"

namespace dorv::codex_bridge {
namespace {

using namespace std::chrono_literals;

// A DeepSeek key and the Codex switch are set, and nothing else. Tests that need another mix call
// new_unified_config themselves.
UnifiedGatewayConfig codex_and_deepseek() {
  auto c = new_unified_config(std::string("ds-key"), true);
  return c;
}

// The route holds the name to send upstream and the route kind twice: the one serving the request
// and the one whose state is consulted. For a first route both are the same.
TEST(Dispatch, FirstRouteFromTheModel) {
  const auto config = codex_and_deepseek();
  struct Case {
    std::string model;
    std::optional<std::string> upstream_model;
    std::uint8_t kind;
  };
  // Slot names match in any case and are swapped for the upstream name, while a raw name such as
  // GPT-6-SOL keeps its spelling. The @high qualifier is carried along on a Codex model, but on
  // deepseek-v4-pro it makes the name unknown. Kimi gets a route here although the next test shows
  // that this same config does not list it as available.
  const std::vector<Case> cases{
      {"dorv-claude-codex-sol", "gpt-6-sol", kRouteCodex},
      {"DORV-CLAUDE-CODEX-SOL", "gpt-6-sol", kRouteCodex},
      {"codex-sol@high", "gpt-6-sol@high", kRouteCodex},
      {"GPT-6-SOL", "GPT-6-SOL", kRouteCodex},
      {"deepseek-v4-pro", "deepseek-v4-pro[1m]", kRouteDeepSeek},
      {"dorv-claude-kimi-k3", "kimi-k3[1m]", kRouteKimi},
      {"dorv-claude-openrouter-sonnet", "~anthropic/claude-sonnet-latest", kRouteOpenRouter},
      // Claude and OpenRouter catalog names, and names no row knows, go to the Messages API.
      {"claude-opus", std::nullopt, kRouteClaude},
      {"sonnet", std::nullopt, kRouteClaude},
      {"openrouter-claude-sonnet", std::nullopt, kRouteClaude},
      {"deepseek-v4-pro@high", std::nullopt, kRouteClaude},
      {"DORV-CLAUDE-NOPE", std::nullopt, kRouteClaude},
  };
  for (const auto& c : cases) {
    const auto r = first_dispatch_route(config, {}, c.model);
    // The message is printed on failure because it says why a route was refused.
    ASSERT_TRUE(r.route) << c.model << ": " << r.message;
    // An empty upstream model goes with the Claude rows: no replacement name is set for them.
    EXPECT_EQ(r.route->model, c.upstream_model) << c.model;
    EXPECT_EQ(r.route->serving, c.kind) << c.model;
    EXPECT_EQ(r.route->state, c.kind) << c.model;
    EXPECT_FALSE(r.route->spec) << c.model;
  }
}

// A refused model gives no route but a reason and a message that lists what could be used. The
// list depends on the config, so several configs are tried.
TEST(Dispatch, RefusalsAndTheDefaultRoute) {
  // Only Codex is configured, so the list holds nothing but Codex names. The prefix dorv-claude-
  // marks a gateway name, and an unknown one in lower case is refused instead of being passed on
  // to the Messages API.
  auto codex_only = new_unified_config(std::nullopt, true);
  auto r = first_dispatch_route(codex_only, {}, "dorv-claude-nope");
  EXPECT_FALSE(r.route);
  EXPECT_EQ(r.reason, "unknown_model");
  EXPECT_EQ(r.message,
            "unknown dorv gateway model 'dorv-claude-nope'; available IDs: dorv-claude-codex-sol, "
            "dorv-claude-codex-terra, dorv-claude-codex-luna, dorv-claude-codex-sol-6-1, "
            "dorv-claude-codex-terra-6-1");
  // A qualifier works on Codex models only.
  r = first_dispatch_route(codex_and_deepseek(), {}, "dorv-claude-deepseek-flash@high");
  // The list now has both the Codex and the DeepSeek names. Kimi must be missing from it, as it is
  // not configured.
  EXPECT_EQ(r.reason, "unknown_model");
  EXPECT_NE(r.message.find("IDs: dorv-claude-codex-sol, "), std::string::npos);
  EXPECT_NE(r.message.find("dorv-claude-deepseek-flash"), std::string::npos);
  EXPECT_EQ(r.message.find("kimi"), std::string::npos) << r.message;
  // Nothing configured: nothing after "IDs: ".
  r = first_dispatch_route(new_unified_config(std::nullopt, false), {}, "dorv-claude-x-y");
  EXPECT_TRUE(r.message.ends_with("available IDs: ")) << r.message;

  // A launch may limit its models. The Codex name is valid in this config, so the refusal comes
  // from the limit alone, and the message shows the name without the spaces around it.
  const std::vector<std::string> allowed{"deepseek-flash"};
  r = first_dispatch_route(codex_and_deepseek(), allowed, " dorv-claude-codex-sol ");
  EXPECT_EQ(r.reason, "model_not_allowed");
  EXPECT_EQ(r.message,
            "model 'dorv-claude-codex-sol' is not allowed for this launch; allowed models: "
            "deepseek-flash");
  // The first two names are not on the list and pass all the same, in upper or mixed case. Only
  // the third passes because it is listed.
  for (const char* pass : {"MY-HAIKU-5", "Claude-next", "deepseek-flash"}) {
    EXPECT_TRUE(first_dispatch_route(codex_and_deepseek(), allowed, pass).route) << pass;
  }

  // A model equal to the default route's text takes it, slot name or not.
  auto pinned =
      set_default_route(codex_and_deepseek(), kRouteDeepSeek, std::string("dorv-claude-codex-sol"));
  r = first_dispatch_route(pinned, {}, "dorv-claude-codex-sol");
  // The text is also a Codex slot name, so without the default route being looked at first it
  // would go to Codex as gpt-6-sol. Here it keeps its own text as the model, and both kinds are
  // DeepSeek's.
  ASSERT_TRUE(r.route);
  EXPECT_EQ(*r.route, (DispatchRoute{"dorv-claude-codex-sol", "dorv-claude-codex-sol",
                                     kRouteDeepSeek, kRouteDeepSeek}));
}

// The time is handed in as a value, so cool-downs of up to an hour can be checked without waiting.
TEST(Dispatch, RouteOutcomesInTheStateTable) {
  ProviderHealthMap map;
  const auto now = std::chrono::steady_clock::now();
  // The first two throttled outcomes keep the wait they were given, 7 s.
  auto h = record_route_outcome(map, kRouteKimi, RouteState::throttled, 7s, now);
  EXPECT_EQ(h.reason, "throttled");
  EXPECT_EQ(*h.retry_at, now + 7s);
  h = record_route_outcome(map, kRouteKimi, RouteState::throttled, 7s, now);
  EXPECT_EQ(h.reason, "throttled");
  // The third throttled outcome in a row is exhaustion for 900 s.
  h = record_route_outcome(map, kRouteKimi, RouteState::throttled, 7s, now);
  EXPECT_EQ(h.reason, "exhausted");
  EXPECT_EQ(*h.retry_at, now + 900s);
  EXPECT_EQ(h.throttle_count, 3u);
  // An outcome of another kind ends the run of throttles, so the count goes back to 0.
  h = record_route_outcome(map, kRouteKimi, RouteState::exhausted, 60s, now);
  EXPECT_EQ(h.throttle_count, 0u);

  // Drained holds through cool-downs until a success or a clear lifts it.
  h = record_route_outcome(map, kRouteDeepSeek, RouteState::drained, std::nullopt, now);
  EXPECT_TRUE(h.sticky);
  // A fault without a given wait gets 20 s. Reason and retry time are updated, but the sticky mark
  // stays, so the route is still closed an hour later, long after retry_at.
  h = record_route_outcome(map, kRouteDeepSeek, RouteState::provider_fault, std::nullopt, now);
  EXPECT_EQ(h.reason, "provider-fault");
  EXPECT_EQ(*h.retry_at, now + 20s);
  EXPECT_FALSE(route_available(h, now + 1h));
  // While the mark holds, the route is reported as down and not as cooling, since no retry time
  // would be true.
  EXPECT_EQ(upstream_health_at(h, now).kind, HealthKind::down);
  const auto before = h.reason;
  // A fatal request is the request's own failure and says nothing about the route, so the stored
  // reason has to stay as it was.
  h = record_route_outcome(map, kRouteDeepSeek, RouteState::request_fatal, std::nullopt, now);
  EXPECT_EQ(h.reason, before);
  mark_route_available(map, kRouteDeepSeek);
  EXPECT_TRUE(route_available(map.routes[kRouteDeepSeek], now));

  // A cooling route is available again once its time has passed, without a rewrite.
  h = record_route_outcome(map, kRouteClaude, RouteState::policy_rejected, 300s, now);
  EXPECT_FALSE(route_available(h, now + 299s));
  EXPECT_TRUE(route_available(h, now + 300s));
}

// Two steps are tested together. classify_error_response turns status, headers and body into a
// failure class, and route_failure_from_error turns that into a route state with an optional wait.
TEST(Dispatch, RefusalsBecomeRouteVerdicts) {
  struct Case {
    std::uint16_t status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<RouteState> kind;
    std::optional<std::chrono::milliseconds> cool_down;
  };
  // The waits have bounds: a Retry-After of 0 is raised to 1 s, 99999 is cut to 3600 s, and a
  // throttle without a header gets 20 s. Body text outranks the status, so "Daily Limit" makes a
  // 429 exhausted (30 s from its header), and quota_exceeded does the same for a 400, with 120 s
  // from the body. Exhaustion without a hint waits 900 s. States that waiting cannot cure have no
  // wait.
  const std::vector<Case> cases{
      {429,
       {{"Retry-After", "0"}},
       R"({"error":{"type":"rate_limit_error"}})",
       RouteState::throttled,
       1s},
      {429, {}, "slow down", RouteState::throttled, 20s},
      {429, {{"retry-after", "99999"}}, "", RouteState::throttled, 3600s},
      {429, {}, R"({"error":{"code":"insufficient_quota"}})", RouteState::exhausted, 900s},
      {429,
       {{"retry-after", "30"}},
       R"({"error":{"message":"Daily Limit reached"}})",
       RouteState::exhausted,
       30s},
      {400,
       {},
       R"({"error":{"message":"quota_exceeded","resets_in_seconds":120}})",
       RouteState::exhausted,
       120s},
      {403, {}, "guardrail", RouteState::unauthenticated, std::nullopt},
      {401, {}, "", RouteState::unauthenticated, std::nullopt},
      {402, {}, "", RouteState::drained, std::nullopt},
      {400,
       {},
       "No endpoints available matching your data policy",
       RouteState::policy_rejected,
       300s},
      {400,
       {},
       R"({"error":{"type":"invalid_request_error"}})",
       RouteState::request_fatal,
       std::nullopt},
      {500, {}, "upstream overloaded", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument is the upper limit for a Retry-After wait, here one hour.
    const auto failure = classify_error_response(c.status, c.headers, c.body, 3600s);
    const auto verdict = route_failure_from_error(failure);
    ASSERT_EQ(verdict.has_value(), c.kind.has_value()) << c.status << " " << c.body;
    // The 500 gives no verdict, which leaves the route state alone. There is nothing more to
    // compare in that row.
    if (!verdict) continue;
    EXPECT_EQ(verdict->kind, *c.kind) << c.status << " " << c.body;
    EXPECT_EQ(verdict->cool_down, c.cool_down) << c.status << " " << c.body;
  }
}

// Stands in for an upstream body. Text and position are held through a shared pointer, so copies
// of the reader continue from the same place and do not start over.
BodyReader reader_of(std::string bytes) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(bytes), 0);
  return [state](std::span<char> buf) -> common::Result<std::size_t, RelayReadError> {
    auto& [b, at] = *state;
    // Small pieces, so the check has to join lines across reads.
    const std::size_t n = std::min({buf.size(), b.size() - at, std::size_t{7}});
    // Once everything is read, n is 0, which tells the caller that the body has ended.
    std::copy_n(b.data() + at, n, buf.data());
    at += n;
    return n;
  };
}

// The answer is read only as far as needed to tell whether it is a real one. The bytes used up for
// that come back in the result, because the reader cannot give them a second time.
TEST(Dispatch, AnswerStartCheck) {
  struct Case {
    std::string content_type;
    std::string body;
    bool usable;
  };
  const std::string message =
      R"({"type":"message","role":"assistant","content":[],"id":"x","model":"m","usage":{}})";
  // A stream counts once an event other than a ping is complete with its blank line, with LF or
  // CRLF line ends. A single line of 9000 characters runs over the limit. A JSON answer must be an
  // assistant message with usage as an object, so null usage or the role user fails. Other content
  // types pass without a look at the body.
  const std::vector<Case> cases{
      {"text/event-stream",
       "event: ping\n\nevent: message_start\r\ndata: {}\r\n\r\nevent: more\ndata: {}\n\n", true},
      {"Text/Event-Stream; charset=utf-8", "data: {}\n\n", true},
      {"text/event-stream", std::string(9000, ':') + "\n", false},
      {"text/event-stream", "event: ping\n\ndata: {}\n", false},  // ends before the event does
      {"text/event-stream", "", false},
      {"application/json", message, true},
      {"application/json; charset=utf-8",
       R"({"type":"message","role":"assistant","content":[],"id":"x","model":"m","usage":null})",
       false},
      {"application/json",
       R"({"type":"message","role":"user","content":[],"id":"x","model":"m","usage":{}})", false},
      {"application/json", "{not json", false},
      {"text/plain", "anything", true},
  };
  for (const auto& c : cases) {
    const auto start = check_answer_start(reader_of(c.body), c.content_type);
    EXPECT_EQ(start.usable, c.usable) << c.content_type << " " << c.body.substr(0, 60);
    // A JSON answer can only be judged as a whole, so a usable one has been read to its end and
    // all of it must be returned.
    if (c.usable && c.content_type == "application/json") {
      EXPECT_EQ(start.bytes, c.body);
    }
  }
  // Comment lines alone for 8 KiB: not a usable stream.
  std::string comments;
  while (comments.size() < 8300) comments += ": keep-alive\n";
  // A good event follows the comments, so the refusal is due to the limit and not to a missing
  // event.
  EXPECT_FALSE(
      check_answer_start(reader_of(comments + "data: {}\n\n"), "text/event-stream").usable);
  // The bytes read to decide all reach the client, the ping too.
  const auto ping =
      check_answer_start(reader_of("event: ping\n\ndata: {}\n\nrest"), "text/event-stream");
  // The two events take 23 bytes (13 + 10). The reader delivers up to seven at a time and can run
  // on into "rest", so only the beginning is compared.
  EXPECT_TRUE(ping.bytes.starts_with("event: ping\n\ndata: {}\n\n"));
}

// A tool goes when its type starts with "advisor_". If no tool is left, tools and tool_choice both
// go, since a choice without tools has nothing to refer to. If one is left, as bash is below, the
// choice stays.
TEST(Dispatch, AdvisorToolsAndBetasLeaveNonAnthropicRequests) {
  EXPECT_EQ(strip_advisor_tools(
                R"({"tools":[{"type":"advisor_20260301"}],"tool_choice":{"type":"auto"},"x":1})"),
            R"({"x":1})");
  EXPECT_EQ(
      strip_advisor_tools(
          R"({"tools":[{"type":"advisor_1"},{"name":"bash"}],"tool_choice":{"type":"auto"}})"),
      R"({"tools":[{"name":"bash"}],"tool_choice":{"type":"auto"}})");
  // Nothing removed: the bytes as received, spacing and all.
  EXPECT_EQ(strip_advisor_tools(R"({ "tools": [ {"type":"advisor"} ] })"),
            R"({ "tools": [ {"type":"advisor"} ] })");
  EXPECT_EQ(strip_advisor_tools("not json"), "not json");
  // Header names match in any case, and the name keeps its spelling. Entries are trimmed, empty
  // ones dropped and the rest joined by commas, so " a-1 , advisor-tool-2026, ,b-2" becomes
  // "a-1,b-2". A header left with no entry is dropped as a whole, and accept is not touched.
  EXPECT_EQ(strip_advisor_betas({{"ANTHROPIC-BETA", " a-1 , advisor-tool-2026, ,b-2"},
                                 {"anthropic-beta", "advisor-tool-x"},
                                 {"accept", "*/*"}}),
            (std::vector<std::pair<std::string, std::string>>{{"ANTHROPIC-BETA", "a-1,b-2"},
                                                              {"accept", "*/*"}}));
}

}  // namespace
}  // namespace dorv::codex_bridge
