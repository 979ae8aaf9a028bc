#include "core/provider_catalog.hpp"

#include <gtest/gtest.h>

#include "route/provider_catalog/selection.hpp"
#include "route/route_env.hpp"

namespace dorv::provider_catalog {
namespace {

using E = EffortLevel;
using P = ModelProvider;
using S = ModelSelectionSource;

TEST(Catalog, TableInvariants) {
  ASSERT_EQ(models().size(), 12u);
  for (P p : {P::Codex, P::DeepSeek, P::Kimi, P::OpenRouter}) {
    int n = 0;
    for (const auto& r : models()) n += r.provider == p && r.provider_default;
    EXPECT_EQ(n, 1) << launch_plan::enum_name(p);
  }
  EXPECT_EQ(provider_default_model(P::Claude), nullptr);
  for (const auto& r : models())
    if (!r.accepts_images) {
      EXPECT_NE(provider_default_model(r.provider), nullptr);
    }
}

TEST(Catalog, FindByAnyName) {
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {{"SOL", "codex-sol"},
               {"Opus", "claude-opus"},
               {"dorv-claude-deepseek-v4-pro", "deepseek-v4-pro"},
               {"DORV-CLAUDE-CODEX-SOL", "codex-sol"},
               {"gpt-6.1-terra", "codex-terra-6.1"},
               {"deepseek-v4-flash", "deepseek-flash"}};
  for (const auto& c : cases) {
    const auto* row = find_model(c.name);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->id, c.id) << c.name;
  }
  EXPECT_EQ(find_model(" sol"), nullptr);  // callers trim
  EXPECT_EQ(find_by_id("Codex-Sol"), nullptr);
  EXPECT_NE(find_by_wire_model("kimi-k3[1m]"), nullptr);
  EXPECT_EQ(find_by_wire_model("KIMI-K3[1m]"), nullptr);
}

TEST(Catalog, ProviderInference) {
  EXPECT_EQ(provider_for_model("kimi-k3[1m]@high"), P::Kimi);
  EXPECT_EQ(provider_for_model("openrouter-claude-sonnet"), P::OpenRouter);
  EXPECT_EQ(provider_for_model("~anthropic/claude-sonnet-latest"), std::nullopt);
  EXPECT_EQ(provider_from_model_prefix("gpt-x"), P::Codex);
  EXPECT_EQ(provider_from_model_prefix("gpt-"), P::Codex);
  EXPECT_EQ(provider_from_model_prefix("Deepseek-x"), P::DeepSeek);
  EXPECT_EQ(provider_from_model_prefix("kimi"), std::nullopt);
  EXPECT_EQ(provider_from_model_prefix("zeta"), std::nullopt);
  EXPECT_EQ(provider_from_model_prefix("gpt"), std::nullopt);
}

TEST(Catalog, SplitQualifier) {
  struct Case {
    const char* text;
    const char* base;
    std::optional<std::string> qualifier;
  } cases[] = {{"gpt-6-sol(high)", "gpt-6-sol", "high"},
               {"codex-sol@low", "codex-sol", "low"},
               {"(high)", "(high)", std::nullopt},
               {"a)b(c)", "a)b", "c"},
               {"x()", "x", ""},
               {"@x", "", "x"},
               {"plain", "plain", std::nullopt},
               {"m ( xhigh )", "m", "xhigh"}};
  for (const auto& c : cases) {
    auto q = split_model_qualifier(c.text);
    EXPECT_EQ(q.base, c.base) << c.text;
    EXPECT_EQ(q.qualifier, c.qualifier) << c.text;
  }
}

TEST(Catalog, Efforts) {
  EXPECT_EQ(parse_effort(" XHigh "), E::XHigh);
  EXPECT_EQ(parse_effort(""), std::nullopt);
  EXPECT_EQ(parse_effort("minimal"), std::nullopt);
  EXPECT_EQ(effort_names(), "none, low, medium, high, xhigh, max");
  struct Case {
    const char* q;
    std::optional<E> effort;
  } ok[] = {{"", std::nullopt}, {"auto", std::nullopt}, {"-1", std::nullopt}, {"0", std::nullopt},
            {"1", E::Low},      {"1024", E::Low},       {"1025", E::Medium},  {"8192", E::Medium},
            {"8193", E::High},  {"24577", E::XHigh},    {"49152", E::XHigh},  {"49153", E::Max},
            {" HIGH ", E::High}};
  for (const auto& c : ok) {
    auto r = parse_effort_qualifier(c.q);
    ASSERT_TRUE(r) << c.q;
    EXPECT_EQ(*r, c.effort) << c.q;
  }
  for (const char* bad : {"-2", "lots", "1.5", " 12x "}) {
    auto r = parse_effort_qualifier(bad);
    ASSERT_FALSE(r) << bad;
  }
  EXPECT_EQ(parse_effort_qualifier(" 12x ").error().text, "12x");
}

TEST(Catalog, ContextWindows) {
  auto sol = context_window_for_model("gpt-6-sol");
  ASSERT_TRUE(sol);
  EXPECT_EQ(sol->tokens, 1050000u);
  EXPECT_EQ(sol->origin, ContextOrigin::catalog);
  // Routed models come from the server settings' model_contexts.
  auto routed = builtin_context_window_for_model("z-ai/glm-5.3:batch");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->tokens, 1048575u);
  EXPECT_EQ(routed->origin, ContextOrigin::server_settings);
  EXPECT_EQ(known_context_window("no/such-model"), std::nullopt);
  EXPECT_EQ(context_window_for_model("deepseek-flash[1m]"), std::nullopt);
}

// --- model selection ----------------------------------------------------------------------------

std::optional<std::string> o(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

TEST(ModelSelection, Refusals) {
  struct Case {
    std::optional<P> provider;
    const char *model, *effort, *context;
    const char* message;
  } cases[] = {
      {std::nullopt, "kimi-k3", "medium", nullptr,
       "model 'kimi-k3' does not support effort 'medium'"},
      {P::Kimi, nullptr, "medium", nullptr, "model 'kimi' does not support effort 'medium'"},
      {std::nullopt, "kimi-k3@high", "low", nullptr,
       "model suffix selected effort 'high', but --effort selected 'low'"},
      {std::nullopt, "deepseek-flash[1m]", nullptr, "auto",
       "model suffix selected context window '1m', but --context-window selected 'auto'"},
      {P::DeepSeek, nullptr, nullptr, "auto",
       "provider 'deepseek' requires --model when --context-window is 'auto'"},
      {std::nullopt, "gpt-6-sol[1m]", nullptr, nullptr,
       "model 'codex-sol' does not support context window '1m'"},
      {P::Kimi, "gpt-6-sol", nullptr, nullptr,
       "model 'gpt-6-sol' belongs to provider 'codex', but the explicit provider is 'kimi'"},
      {P::Codex, "zeta", nullptr, nullptr, "unknown model 'zeta'"},
      {std::nullopt, "foo", nullptr, nullptr, "unknown model 'foo'"},
      {std::nullopt, "codex-sol", "extreme", "2m", "invalid reasoning effort 'extreme'"},
      {std::nullopt, "codex-sol", nullptr, "2M",
       "invalid context window '2m'; expected auto or 1m"},
      {std::nullopt, "codex-sol", nullptr, "  ", "invalid context window ''; expected auto or 1m"},
      {std::nullopt, "codex-sol@lots", nullptr, nullptr, "invalid reasoning effort 'lots'"},
  };
  for (const auto& c : cases) {
    auto r = resolve_model_selection(c.provider, o(c.model), o(c.effort), o(c.context));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ModelSelection, Resolutions) {
  auto one = [](std::optional<P> p, const char* m, const char* e, const char* c) {
    auto r = resolve_model_selection(p, o(m), o(e), o(c));
    EXPECT_TRUE(r && *r) << (m ? m : "");
    return r && *r ? **r : ResolvedModelSelection{};
  };
  auto kimi = one(std::nullopt, "kimi-k3@high", "high", nullptr);
  EXPECT_EQ(kimi.effort, E::High);
  EXPECT_EQ(kimi.effort_source, S::Cli);

  EXPECT_EQ(one(std::nullopt, "deepseek-flash[1m]", nullptr, "1M").context_window_source, S::Cli);
  EXPECT_EQ(one(std::nullopt, "deepseek-flash", nullptr, "auto").wire_model, "deepseek-flash");
  EXPECT_EQ(one(std::nullopt, "deepseek-flash", nullptr, "1m").wire_model, "deepseek-flash[1m]");
  EXPECT_EQ(one(std::nullopt, "deepseek-flash", nullptr, nullptr).wire_model, "deepseek-flash[1m]");

  auto codex = one(P::Codex, nullptr, nullptr, "auto");
  EXPECT_EQ(codex.model, std::nullopt);
  EXPECT_EQ(codex.context_window, "auto");

  auto zeta = one(P::Codex, "zeta-2", nullptr, nullptr);
  EXPECT_EQ(zeta.model, "zeta-2");
  EXPECT_EQ(zeta.provider, P::Codex);

  // Offline, the current Sol is the built-in one.
  EXPECT_EQ(one(std::nullopt, "codex-sol", nullptr, nullptr).wire_model, "gpt-6-sol");
  auto typed = one(std::nullopt, "GPT-6-SOL", nullptr, nullptr);
  EXPECT_EQ(typed.model, "codex-sol");
  EXPECT_EQ(typed.wire_model, "GPT-6-SOL");

  auto suffix = one(std::nullopt, "codex-sol(xhigh)", nullptr, nullptr);
  EXPECT_EQ(suffix.effort, E::XHigh);
  EXPECT_EQ(suffix.effort_source, S::LegacyModelSuffix);
  EXPECT_EQ(one(std::nullopt, "codex-sol()", nullptr, nullptr).effort, std::nullopt);

  auto legacy = one(std::nullopt, "kimi-k3[1m]", nullptr, nullptr);
  EXPECT_EQ(legacy.model, "kimi-k3");
  EXPECT_EQ(legacy.context_window_source, S::LegacyModelSuffix);

  EXPECT_FALSE(*resolve_model_selection(std::nullopt, {}, {}, {}));
  EXPECT_FALSE(*resolve_model_selection(P::Kimi, {}, {}, {}));
}

TEST(ModelSelection, LaunchPrecedenceAndDefaults) {
  auto r =
      resolve_launch_model_selection(P::DeepSeek, {}, {}, {}, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->model, "deepseek-flash");
  EXPECT_EQ((*r)->model_source, S::CatalogDefault);
  EXPECT_EQ((*r)->effort, E::Low);
  EXPECT_EQ((*r)->effort_source, S::CatalogDefault);
  EXPECT_EQ((*r)->context_window, "1m");
  EXPECT_EQ((*r)->context_window_source, S::CatalogDefault);

  auto unified =
      resolve_launch_model_selection(P::DeepSeek, {}, {}, {}, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(unified);
  EXPECT_FALSE(*unified);

  ProviderSettings saved{"kimi-k3", "auto", E::Max};
  auto qualified =
      resolve_launch_model_selection(P::Kimi, o("kimi-k3@high"), {}, {}, saved, true, {});
  ASSERT_TRUE(qualified && *qualified);
  EXPECT_EQ((*qualified)->effort, E::High);  // the saved effort is ignored
  EXPECT_EQ((*qualified)->context_window_source, S::ProviderSetting);

  auto legacy = resolve_launch_model_selection(P::Kimi, o("kimi-k3[1m]"), {}, {}, saved, true, {});
  ASSERT_TRUE(legacy && *legacy);
  EXPECT_EQ((*legacy)->context_window, "1m");  // the saved context is ignored
  EXPECT_EQ((*legacy)->effort_source, S::ProviderSetting);

  auto server = resolve_launch_model_selection(P::DeepSeek, {}, {}, {}, std::nullopt, true,
                                               o("deepseek-flash[1m]"));
  ASSERT_TRUE(server && *server);
  EXPECT_EQ((*server)->model_source, S::ServerDefault);
  EXPECT_EQ((*server)->context_window_source, S::ServerDefault);
}

TEST(Allowlist, CleanAndCheck) {
  EXPECT_EQ(clean_model_list(std::nullopt, {" Opus ", "opus", ""}),
            std::vector<std::string>{"Opus"});
  EXPECT_EQ(clean_model_list(o("kimi-k3"), {}), std::vector<std::string>{"kimi-k3"});
  EXPECT_EQ(check_allowed_model({}, o("x")), std::nullopt);
  EXPECT_EQ(check_allowed_model({"opus", "sonnet"}, o("haiku")),
            "model 'haiku' is not allowed by --allow-model; allowed models: opus, sonnet");
  EXPECT_EQ(check_allowed_model({"GPT-6-SOL"}, o("gpt-6-sol")), std::nullopt);
}

}  // namespace
}  // namespace dorv::provider_catalog
