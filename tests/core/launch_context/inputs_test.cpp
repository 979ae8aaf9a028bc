/*
 * Checks how a launch plan and an environment become a harness, route, wire model and provider,
 * and how those four become a context record whose limits name their source. The first test runs
 * plans through remote_proxy_target. The second hands ready-made inputs to preview_record, so a
 * change in route choice cannot disturb the limit checks. Both draw on a small stub catalog, which
 * fixes the model limits that the expected numbers come from.
 */
#include <gtest/gtest.h>

#include "core/launch_context/inputs.hpp"
#include "core/launch_context/launch_context.hpp"

using namespace dorv::launch_context;
using namespace dorv::launch_plan;

namespace {

// Without a model the plan gets no model selection at all, rather than a selection with an empty
// wire model; members not set here keep their defaults.
LaunchPlan plan(HarnessKind backend, std::optional<ModelProvider> provider,
                std::optional<std::string> model = std::nullopt,
                std::optional<HarnessKind> effective = std::nullopt,
                RoutingMode routing = RoutingMode::Direct) {
  LaunchPlan p;
  p.backend = backend;
  p.model_provider = provider;
  p.effective_harness = effective;
  p.routing_mode = routing;
  if (model) {
    ResolvedModelSelection s;
    s.wire_model = model;
    p.model_selection = s;
  }
  return p;
}

ContextCatalog catalog() {
  ContextCatalog c;
  // The flag in the window decides the source a limit is reported with: true for deepseek-chat
  // gives Source::Catalog, false for served-x gives Source::Served.
  c.context_window_for_model = [](std::string_view m, bool) -> std::optional<ContextWindow> {
    if (m == "deepseek-chat") return ContextWindow{128'000, true};
    if (m == "served-x") return ContextWindow{64'000, false};
    return std::nullopt;
  };
  c.builtin_auto_compact_window = [](std::string_view m) -> std::optional<std::uint64_t> {
    if (m == "deepseek-chat") return 100'000;
    return std::nullopt;
  };
  c.default_model = [](ModelProvider p) -> std::optional<std::string> {
    if (p == ModelProvider::DeepSeek) return "deepseek-chat";
    return std::nullopt;
  };
  return c;
}

}  // namespace

TEST(LaunchInputs, RouteRulesInOrder) {
  auto C = HarnessKind::Claude, X = HarnessKind::Codex, D = HarnessKind::DeepSeek;
  struct Case {
    LaunchPlan plan;
    // Matters in the last two cases only: a lower-case proxy origin name still counts and turns a
    // Native route into Direct, and an empty proxy model falls back to the plan's "opus".
    std::vector<EnvPair> env;
    std::string harness;
    LaunchContextRoute route;
    std::optional<std::string> wire;
    // With no provider in the plan, the name follows the backend and not the effective harness: a
    // Codex backend run under Claude still expects "codex".
    std::string provider;
  } cases[] = {
      {plan(C, ModelProvider::OpenRouter, "m", {}, RoutingMode::Unified),
       {},
       "claude",
       LaunchContextRoute::UnifiedGateway,
       "m",
       "openrouter"},
      {plan(C, ModelProvider::Codex, "gpt"),
       {},
       "claude",
       LaunchContextRoute::CodexBridge,
       "gpt",
       "codex"},
      {plan(X, ModelProvider::Codex, "gpt"),
       {},
       "codex",
       LaunchContextRoute::Native,
       "gpt",
       "codex"},
      {plan(X, std::nullopt, "gpt", C),
       {},
       "claude",
       LaunchContextRoute::CodexBridge,
       "gpt",
       "codex"},
      {plan(D, std::nullopt, std::nullopt, C),
       {},
       "claude",
       LaunchContextRoute::Direct,
       "deepseek-chat",
       "deepseek"},
      {plan(D, std::nullopt), {}, "deepseek", LaunchContextRoute::Native, std::nullopt, "deepseek"},
      {plan(C, ModelProvider::Kimi, "k2"), {}, "claude", LaunchContextRoute::Direct, "k2", "kimi"},
      {plan(X, ModelProvider::Kimi, "k2"), {}, "codex", LaunchContextRoute::Native, "k2", "kimi"},
      {plan(C, ModelProvider::Claude, "opus"),
       {},
       "claude",
       LaunchContextRoute::Native,
       "opus",
       "claude"},
      {plan(C, ModelProvider::Claude, "opus"),
       {{"dorv_remote_proxy_origin", "http://x"}, {"DORV_REMOTE_PROXY_MODEL", "proxied"}},
       "claude",
       LaunchContextRoute::Direct,
       "proxied",
       "claude"},
      {plan(C, std::nullopt, "opus"),
       {{"DORV_REMOTE_PROXY_ORIGIN", "http://x"}, {"DORV_REMOTE_PROXY_MODEL", ""}},
       "claude",
       LaunchContextRoute::Direct,
       "opus",
       "claude"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto in = remote_proxy_target(c.plan, c.env, catalog());
    EXPECT_EQ(in.harness, c.harness) << i;
    EXPECT_EQ(in.route, c.route) << i;
    EXPECT_EQ(in.wire_model, c.wire) << i;
    EXPECT_EQ(in.provider, c.provider) << i;
  }
}

TEST(LaunchInputs, PreviewLimitsAndTheirSources) {
  LaunchInputs bridge{"claude", LaunchContextRoute::CodexBridge, "gpt", "codex"};
  // The stub does not know "gpt", so the bridge limit comes from elsewhere than these lambdas, and
  // it wins over the 5 in the environment.
  auto r = preview_record(bridge, {{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "5"}}, catalog());
  EXPECT_EQ(r.max_context_tokens, (Setting{1'050'000, Source::Catalog}));
  EXPECT_EQ(r.launched_at, 0u);
  EXPECT_FALSE(r.session);

  LaunchInputs direct{"claude", LaunchContextRoute::Direct, "deepseek-chat", "deepseek"};
  r = preview_record(direct, {{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "7"}}, catalog());
  EXPECT_EQ(r.max_context_tokens, (Setting{128'000, Source::Catalog}));
  EXPECT_EQ(r.auto_compact_window, (Setting{100'000, Source::Catalog}));
  direct.wire_model = "served-x";
  // A variable that is present but not a number still claims the source: the value is empty,
  // marked Ambient, and the served 64'000 is not used instead.
  r = preview_record(direct, {{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "junk"}}, catalog());
  EXPECT_EQ(r.max_context_tokens, (Setting{std::nullopt, Source::Ambient}));
  r = preview_record(direct, {}, catalog());
  EXPECT_EQ(r.max_context_tokens, (Setting{64'000, Source::Served}));
  EXPECT_EQ(r.auto_compact_window, (Setting{std::nullopt, Source::Unset}));

  LaunchInputs native{"claude", LaunchContextRoute::Native, std::nullopt, "claude"};
  // No wire model means nothing to look up, so the environment is the one place a limit can come
  // from.
  r = preview_record(native, {{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "9000"}}, catalog());
  EXPECT_EQ(r.max_context_tokens, (Setting{std::nullopt, Source::Unset}));
  EXPECT_EQ(r.auto_compact_window, (Setting{9000, Source::Ambient}));

  // A leading plus is accepted; a minus, a bare sign and empty text give no value rather than
  // zero.
  struct Pct {
    std::string text;
    std::optional<std::uint64_t> value;
  } pcts[] = {
      {"85", 85}, {"+85", 85}, {"-5", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}};
  for (const auto& p : pcts) {
    auto rec = preview_record(native, {{"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", p.text}});
    EXPECT_EQ(rec.autocompact_pct_override, p.value) << p.text;
  }
  auto json = to_json(preview_record(native, {}));
  ASSERT_TRUE(json);
  // Compares the head of the text only, where a missing session must appear as null. The version
  // is spelled out, so it has to change together with the one the library reports.
  EXPECT_TRUE(json->starts_with(R"({"v":1,"session":null,"launched_at":0,"dorv_version":"2.8.78")"))
      << *json;
}
