/*
 * Fixes which spellings the name parsers and the model catalog accept, with no files involved.
 * Most lookups answer an unknown name with an empty result, while parse_metered_provider returns
 * an error with a message. The accepted sets differ from parser to parser, so one cannot simply
 * replace another.
 */
#include <gtest/gtest.h>

#include "core/provider_catalog.hpp"
#include "core/settings/names.hpp"

using namespace dorv::settings;

TEST(SettingsNames, ProviderAndHarnessParsers) {
  EXPECT_EQ(parse_model_provider("CLAUDE"), ModelProvider::Claude);
  EXPECT_EQ(parse_model_provider("OpenRouter"), ModelProvider::OpenRouter);
  // Case is ignored but space is not trimmed, so " claude" fails.
  for (const char* bad : {" claude", "claude-code", "", "native"})
    EXPECT_FALSE(parse_model_provider(bad)) << bad;
  EXPECT_EQ(parse_harness_name_lowercase("DSH"), HarnessChoice::DeepSeek);
  EXPECT_EQ(parse_harness_name_lowercase("Default"), HarnessChoice::Default);
  EXPECT_EQ(parse_harness_name_lowercase("agy"), HarnessChoice::Antigravity);
  EXPECT_EQ(parse_harness_kind("DSH"), HarnessKind::DeepSeek);
  // "default" is a HarnessChoice but no actual harness, so the parser for kinds refuses it.
  EXPECT_FALSE(parse_harness_kind("default"));
  EXPECT_EQ(parse_agent_kind("DeepSeek"), HarnessKind::DeepSeek);
  EXPECT_FALSE(parse_agent_kind("kimi"));
}

TEST(SettingsNames, SetupProviderNames) {
  // This parser takes a smaller set: deepseek, kimi and dsh are refused here though other parsers
  // accept them.
  struct Case {
    const char* text;
    std::optional<SetupChoice> expected;
  } cases[] = {{"AgY", SetupChoice::Antigravity},
               {"ANTIGRAVITY", SetupChoice::Antigravity},
               {"OpenRouter", SetupChoice::Openrouter},
               {"codex", SetupChoice::Codex},
               {"deepseek", std::nullopt},
               {"kimi", std::nullopt},
               {"dsh", std::nullopt},
               {"opencode", std::nullopt},
               {"", std::nullopt},
               {" claude", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_harness_name(c.text), c.expected) << c.text;
}

TEST(SettingsNames, MeteredProvider) {
  EXPECT_EQ(*parse_metered_provider("DORV_PROVIDER", "Native"), ModelProvider::Claude);
  EXPECT_EQ(*parse_metered_provider("DORV_PROVIDER", "kimi"), ModelProvider::Kimi);
  // The variable's name is passed in so that the message can repeat it.
  auto bad = parse_metered_provider("DORV_METERED_PROVIDER", "anthropic");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "DORV_METERED_PROVIDER=anthropic is not a known provider; use claude (alias native), "
            "codex, deepseek, kimi or openrouter");
}

TEST(ProviderCatalogSeam, LookupsAndQualifiers) {
  namespace pc = dorv::provider_catalog;
  // find_model ignores case and accepts short names and a dorv-claude- prefix; find_by_id needs
  // the exact ID.
  EXPECT_EQ(pc::find_model("SOL")->id, "codex-sol");
  EXPECT_EQ(pc::find_model("Opus")->id, "claude-opus");
  EXPECT_EQ(pc::find_model("dorv-claude-deepseek-v4-pro")->id, "deepseek-v4-pro");
  EXPECT_EQ(pc::find_by_id("Codex-Sol"), nullptr);
  // Only the closing group counts, so the earlier bracket stays in the base. "x()" has a qualifier
  // that is present but empty, while "(high)" has no base before it and is left whole.
  auto q = pc::split_model_qualifier("a)b(c)");
  EXPECT_EQ(q.base, "a)b");
  EXPECT_EQ(q.qualifier, "c");
  q = pc::split_model_qualifier("x()");
  EXPECT_EQ(q.qualifier, "");
  q = pc::split_model_qualifier("(high)");
  EXPECT_EQ(q.base, "(high)");
  EXPECT_FALSE(q.qualifier);
  EXPECT_EQ(pc::provider_from_model_prefix("gpt-x"), ModelProvider::Codex);
  EXPECT_FALSE(pc::provider_from_model_prefix("kimi"));
  EXPECT_EQ(pc::parse_effort(" XHigh "), EffortLevel::XHigh);
  EXPECT_FALSE(pc::parse_effort("minimal"));
}
