// The unified gateway's configuration: upstream and override bookkeeping, the OpenRouter routing
// body, the per-request redaction decision, the fallback choice and the route log line.
#include "gateway/codex_bridge/unified_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dorv::codex_bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(UnifiedConfig, UpstreamsAndOverrides) {
  // The key given here becomes the one upstream entry, with the provider's own base URL because no
  // override is set.
  auto c = new_unified_config(std::string("ds-1"), false);
  EXPECT_EQ(c.messages_base_url, "https://api.anthropic.com");
  EXPECT_EQ(c.messages_base_url.size(), 25u);
  // 2 is the setting for which the redaction test below expects a decision per route and model.
  EXPECT_EQ(c.redaction_setting, 2);
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.upstreams[0].base_url, provider_base_url(kRouteDeepSeek).value());

  // Adding twice keeps one entry with the later key; no key removes it; routes 0 and 1 take none.
  c = add_api_key_upstream(std::move(c), kRouteDeepSeek, std::string("ds-2"));
  // The function takes the configuration by move and hands it back, so the result has to be
  // assigned to `c` again before it is used.
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_EQ(c.upstreams[0].api_key, "ds-2");
  c = add_api_key_upstream(std::move(c), kRouteCodex, std::string("k"));
  c = add_api_key_upstream(std::move(c), kRouteClaude, std::string("k"));
  // The two calls above leave the list as it was; they neither add an entry nor replace the
  // DeepSeek one.
  EXPECT_EQ(c.upstreams.size(), 1u);
  c = add_api_key_upstream(std::move(c), kRouteDeepSeek, std::nullopt);
  EXPECT_TRUE(c.upstreams.empty());

  // An override set before the provider is its base URL; one set after replaces it.
  set_base_url_override(c, kRouteKimi, "http://127.0.0.1:1/kimi");
  c = add_api_key_upstream(std::move(c), kRouteKimi, std::string("km"));
  EXPECT_EQ(c.upstream(kRouteKimi)->base_url, "http://127.0.0.1:1/kimi");
  set_base_url_override(c, kRouteKimi, "http://127.0.0.1:2/kimi");
  EXPECT_EQ(c.upstream(kRouteKimi)->base_url, "http://127.0.0.1:2/kimi");
  // The second override for the same route replaced the first, so the bookkeeping holds one entry
  // per route.
  EXPECT_EQ(c.base_url_overrides.size(), 1u);

  // Route and model are pinned together. Without a model the call below drops the whole pin and
  // returns to the Claude route, even though it names Kimi.
  c = set_default_route(std::move(c), kRouteKimi, std::string("kimi-k3"));
  EXPECT_EQ(c.pinned_route, kRouteKimi);
  c = set_default_route(std::move(c), kRouteKimi, std::nullopt);
  EXPECT_EQ(c.pinned_route, kRouteClaude);
  EXPECT_FALSE(c.pinned_model);
}

TEST(UnifiedConfig, OpenRouterRoutingBody) {
  auto c = new_unified_config(std::nullopt, false);
  // An empty result means that there is no rewritten body; here it is because no routing has been
  // configured.
  EXPECT_FALSE(openrouter_routing_body(c, kRouteOpenRouter, R"({"model":"m"})"));
  // The four values are, in order, the allowed providers, whether fallbacks are allowed, `zdr`,
  // and the optional data collection setting.
  c.openrouter_routing = launch_plan::ProviderRouting{{"a", "b"}, false, true, std::nullopt};
  // A `provider` that the client sent is replaced where it stands, so the order of the keys
  // survives.
  EXPECT_EQ(openrouter_routing_body(c, kRouteOpenRouter, R"({"provider":1,"model":"m"})"),
            R"({"provider":{"only":["a","b"],"allow_fallbacks":false,"zdr":true},"model":"m"})");
  // With no `provider` in the request the key is added at the end. An empty provider list is still
  // written, while a false `zdr` and an unset data collection are left out.
  c.openrouter_routing = launch_plan::ProviderRouting{{}, true, false, "allow"};
  EXPECT_EQ(openrouter_routing_body(c, kRouteOpenRouter, R"({"model":"m"})"),
            R"({"model":"m","provider":{"only":[],"allow_fallbacks":true,)"
            R"("data_collection":"allow"}})");
  // Only a JSON object bound for OpenRouter is rewritten. An array, text that does not parse, and
  // another route's request give no new body.
  EXPECT_FALSE(openrouter_routing_body(c, kRouteOpenRouter, R"([{"model":"m"}])"));
  EXPECT_FALSE(openrouter_routing_body(c, kRouteOpenRouter, "not json"));
  EXPECT_FALSE(openrouter_routing_body(c, kRouteDeepSeek, R"({"model":"m"})"));
}

TEST(UnifiedConfig, RedactionDecision) {
  // Two providers with keys give the redactor two secrets to know. The same base is finalized
  // three times below, once for each setting.
  auto base = add_api_key_upstream(new_unified_config(std::string("ds"), false), kRouteOpenRouter,
                                   std::string("or"));
  // Setting 0 builds no redactor at all, so even a free model, which the automatic setting would
  // cover, gets none.
  auto off = finalize_unified_config(base, 0);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->redactor);
  EXPECT_FALSE(redactor_for_request(*off, kRouteOpenRouter, std::string("x:free")));

  // Setting 1 redacts whatever the route, and also when the request names no model.
  auto on = finalize_unified_config(base, 1);
  ASSERT_TRUE(on && on->redactor);
  EXPECT_EQ(on->redactor->secrets, (std::vector<std::string>{"ds", "or"}));
  EXPECT_TRUE(redactor_for_request(*on, kRouteDeepSeek, std::nullopt));

  // Setting 2 builds the redactor but applies it request by request: for OpenRouter the `:free`
  // ending of the model name switches it on, and the same name on the DeepSeek route does not.
  auto autom = finalize_unified_config(base, 2);
  ASSERT_TRUE(autom && autom->redactor);
  EXPECT_TRUE(redactor_for_request(*autom, kRouteOpenRouter, std::string("vendor/model:free")));
  EXPECT_FALSE(redactor_for_request(*autom, kRouteOpenRouter, std::string("vendor/model")));
  EXPECT_FALSE(redactor_for_request(*autom, kRouteDeepSeek, std::string("vendor/model:free")));
  // Allowing data collection extends redaction to OpenRouter models without the `:free` ending;
  // other routes stay as they were.
  autom->openrouter_routing = launch_plan::ProviderRouting{{}, false, false, "allow"};
  EXPECT_TRUE(redactor_for_request(*autom, kRouteOpenRouter, std::string("vendor/model")));
  EXPECT_FALSE(redactor_for_request(*autom, kRouteKimi, std::string("vendor/model")));
}

TEST(UnifiedConfig, FallbackChoiceAndHealth) {
  auto c = new_unified_config(std::nullopt, true);
  // The order of the chain is the order of preference. The third value marks a metered target,
  // which is passed over until metered fallback is allowed.
  c.fallback_chain = {{"codex-sub", "m1", false, 0, kRouteCodex},
                      {"deepseek-key", "m2", true, 0, kRouteDeepSeek},
                      {"kimi-key", "m3", false, 0, kRouteKimi}};
  const auto now = Clock::now();
  // Claude is not in the chain and no current target is named, so the search starts at the first
  // entry.
  EXPECT_EQ(next_fallback_target(c, std::nullopt, kRouteClaude, now)->name, "codex-sub");
  // The failed route is never its own fallback, and the DeepSeek entry is metered, which leaves
  // the third one.
  EXPECT_EQ(next_fallback_target(c, std::nullopt, kRouteCodex, now)->name, "kimi-key");
  // A named target sets the starting point: the search goes on behind "codex-sub" instead of from
  // the top.
  EXPECT_EQ(next_fallback_target(c, std::string("codex-sub"), 5, now)->name, "kimi-key");
  c.allow_metered_fallback = true;
  EXPECT_EQ(next_fallback_target(c, std::string("codex-sub"), 5, now)->name, "deepseek-key");
  // A name that the chain does not hold gives no starting point, so the search begins at the first
  // entry.
  EXPECT_EQ(next_fallback_target(c, std::string("unknown"), kRouteClaude, now)->name, "codex-sub");

  // A cooling route is skipped until its retry instant; a down route for good; a copy of the
  // configuration sees the same health.
  const auto copy = c;
  {
    // The lock is held just for these two writes and released at the end of the block, before the
    // lookups below need the health data.
    std::lock_guard lock(c.provider_health->mu);
    c.provider_health->routes[kRouteCodex] = {RouteState::throttled, "429", now + 10s};
    c.provider_health->routes[kRouteDeepSeek] = {RouteState::unauthenticated, "401", {}};
  }
  // Codex is cooling and DeepSeek is unauthenticated, so the third entry wins even though metered
  // targets are now allowed.
  EXPECT_EQ(next_fallback_target(copy, std::nullopt, kRouteClaude, now)->name, "kimi-key");
  // The retry instant is 10 seconds after `now`, so 11 seconds later Codex counts as usable again
  // without anyone clearing it.
  EXPECT_EQ(next_fallback_target(copy, std::nullopt, kRouteClaude, now + 11s)->name, "codex-sub");
  // The last target has nothing behind it, and the search does not wrap around to the start.
  EXPECT_FALSE(next_fallback_target(copy, std::string("kimi-key"), kRouteClaude, now));

  // The remaining 12.7 seconds are cut to whole seconds, giving 12. Passing the instant in,
  // instead of reading the clock, keeps this result exact.
  const RouteHealth cooling{RouteState::throttled, "rate limited", now + 12700ms};
  EXPECT_EQ(upstream_health_json(upstream_health_at(cooling, now)).dump(),
            R"({"status":"cooling","reason":"rate limited","retry_in_seconds":12})");
  // A bad state without a retry instant is reported as down and carries no wait; a
  // default-constructed health, below, counts as available.
  EXPECT_EQ(upstream_health_json(upstream_health_at({RouteState::drained, "gone", {}}, now)).dump(),
            R"({"status":"down","reason":"gone"})");
  EXPECT_EQ(upstream_health_json(upstream_health_at({}, now)).dump(), R"({"status":"available"})");

  // Clearing through the copy removes the entry that the original sees too, and leaves the other
  // route's entry alone.
  clear_route_health(copy, kRouteCodex);
  std::lock_guard lock(c.provider_health->mu);
  EXPECT_EQ(c.provider_health->routes.count(kRouteCodex), 0u);
  EXPECT_EQ(c.provider_health->routes.count(kRouteDeepSeek), 1u);
}

TEST(UnifiedConfig, RouteLogLine) {
  // The wait is cut to whole seconds, 90.7 to 90, and the line says so plainly when there is no
  // target to continue on.
  EXPECT_EQ(
      route_failover_line(kRouteOpenRouter, RouteState::throttled, 90.7s, std::nullopt),
      "[dorv] route: openrouter throttled (retry in 90s); no configured fallback is available");
  // With no wait the parenthesis is left out. The word at the end comes from the target's metered
  // flag: false gives "subscription", true gives "metered".
  EXPECT_EQ(route_failover_line(kRouteClaude, RouteState::policy_rejected, std::nullopt,
                                FallbackTarget{"codex", "m", false, 0, kRouteCodex}),
            "[dorv] route: claude policy-rejected -> continuing on codex (subscription)");
  EXPECT_EQ(
      route_failover_line(kRouteKimi, RouteState::provider_fault, 2s,
                          FallbackTarget{"openrouter", "m", true, 0, kRouteOpenRouter}),
      "[dorv] route: kimi provider-fault (retry in 2s) -> continuing on openrouter (metered)");
  // Names match exactly, including case, so the capital letter makes this one unknown.
  EXPECT_EQ(route_from_name("Kimi"), std::nullopt);
  EXPECT_EQ(route_from_name("openrouter"), kRouteOpenRouter);
}

}  // namespace
}  // namespace dorv::codex_bridge
