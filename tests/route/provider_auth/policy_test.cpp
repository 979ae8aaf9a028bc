#include "route/provider_auth/policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using dorv::launch_plan::HarnessKind;
using dorv::launch_plan::ModelProvider;
using namespace dorv::provider_auth;

struct PolicyCase {
  MeteredPolicyInputs in;
  std::vector<ModelProvider> metered;  // on success
  std::string error;                   // empty: success
  bool note = false;
};

TEST(MeteredPolicyEvaluation, TableOfEnvironmentCombinations) {
  using P = ModelProvider;
  const std::vector<PolicyCase> cases = {
      {{}, {}, ""},
      {{{}, {}, "1", "codex"}, {P::Codex}, ""},
      {{{}, {}, {}, "codex"},
       {},
       "DORV_METERED_PROVIDER=codex is set without DORV_ALLOW_METERED=1"},
      {{{}, {}, {}, "deepseek"}, {}, "", true},
      {{{}, {}, "1", {}}, {}, "", true},
      {{{}, "codex", "1", {}}, {}, "DORV_ALLOW_METERED=1 is set without DORV_METERED_PROVIDER"},
      {{{}, {}, "yes", "gemini"}, {}, "DORV_ALLOW_METERED=yes is not valid"},
      {{{}, {}, "1", "codex, ,codex"}, {P::Codex, P::Codex}, ""},
      {{{}, {}, "1", "native"}, {}, "DORV_PROVIDER=claude is a subscription provider"},
      {{{}, "Claude", "1", {}}, {}, "DORV_PROVIDER=claude is a subscription provider"},
      {{{}, "Claude", {}, {}}, {}, ""},
      {{{}, "codex", "1", "codex,deepseek"},
       {},
       "DORV_METERED_PROVIDER=codex,deepseek disagrees with DORV_PROVIDER=codex"},
      {{{}, "kimi", "1", "deepseek"}, {}, "", true},
      {{{}, "kimi", "1", "codex"},
       {},
       "DORV_METERED_PROVIDER=codex disagrees with DORV_PROVIDER=kimi"},
      {{"gemini", {}, {}, {}}, {}, "DORV_SUBSCRIPTION_PROVIDER=gemini is not a known provider"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = evaluate_metered_policy(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << i << ": " << r.error().message();
      EXPECT_EQ(r->metered_providers, c.metered) << i;
      EXPECT_EQ(r->note.has_value(), c.note) << i;
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << i << ": " << r.error().message();
    }
  }
}

TEST(MeteredPolicyEvaluation, TheNoteNamesTheSettingsThatHaveNoEffect) {
  auto r = evaluate_metered_policy({{}, {}, {}, "deepseek"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->note,
            "DORV_METERED_PROVIDER=deepseek has no effect (only Codex's API-key route uses the "
            "metered overrides); unset it to silence this");
  EXPECT_FALSE(r->metered_provider);
}

TEST(MeteredPolicyEvaluation, TheMeteredProviderListAndTheOverrideTexts) {
  using P = ModelProvider;
  EXPECT_EQ(*parse_metered_providers(" codex , ,openrouter,"),
            (std::vector<P>{P::Codex, P::OpenRouter}));
  EXPECT_EQ(*parse_metered_providers("NATIVE"), (std::vector<P>{P::Claude}));
  EXPECT_EQ(*parse_metered_providers("kimi,kimi"), (std::vector<P>{P::Kimi, P::Kimi}));
  EXPECT_TRUE(parse_metered_providers("")->empty());
  const auto bogus = parse_metered_providers("codex,bogus,kimi");
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().kind(), dorv::provider_auth::MeteredPolicyError::Kind::UnknownProvider);
  EXPECT_NE(bogus.error().message().find("bogus"), std::string::npos) << bogus.error().message();
  EXPECT_NE(bogus.error().message().find("DORV_METERED_PROVIDER"), std::string::npos);

  const std::optional<std::string> allow = "1", none, list = "deepseek";
  EXPECT_EQ(set_override_texts({{"DORV_ALLOW_METERED", &allow}, {"DORV_METERED_PROVIDER", &none}}),
            (std::vector<std::string>{"DORV_ALLOW_METERED=1"}));
  EXPECT_EQ(set_override_texts({{"DORV_ALLOW_METERED", &allow}, {"DORV_METERED_PROVIDER", &list}}),
            (std::vector<std::string>{"DORV_ALLOW_METERED=1", "DORV_METERED_PROVIDER=deepseek"}));
  auto both = evaluate_metered_policy({{}, "kimi", "1", "deepseek"});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both->note,
            "DORV_ALLOW_METERED=1 DORV_METERED_PROVIDER=deepseek has no effect (only Codex's "
            "API-key route uses the metered overrides); unset it to silence this");
}

TEST(DetectedHarnessPick, TheDefaultAmongSeveralOrTheFirst) {
  using C = DetectedPick::Count;
  auto none = pick_detected_harness({}, HarnessKind::Claude);
  EXPECT_EQ(none.count, C::None);
  auto one = pick_detected_harness({HarnessKind::Codex}, HarnessKind::Claude);
  EXPECT_EQ(one.count, C::One);
  EXPECT_EQ(one.harness, HarnessKind::Codex);
  auto several =
      pick_detected_harness({HarnessKind::Codex, HarnessKind::Claude}, HarnessKind::Claude);
  EXPECT_EQ(several.count, C::Several);
  EXPECT_EQ(several.harness, HarnessKind::Claude);
  auto not_listed =
      pick_detected_harness({HarnessKind::Codex, HarnessKind::Claude}, HarnessKind::OpenCode);
  EXPECT_EQ(not_listed.harness, HarnessKind::Codex);
}

}  // namespace
