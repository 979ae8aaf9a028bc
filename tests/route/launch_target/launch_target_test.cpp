/*
 * Checks how a launch is settled and described, without starting anything. resolve_launch_target
 * takes the unified flag, then the command-line provider and harness, then the saved provider and
 * harness, and returns a target with the source of its choices or a numbered refusal. The later
 * tests cover the metered-access texts a user sees and the Gemini model paths and documents. Most
 * comparisons are on exact text, so changed wording has to be changed here too.
 */
#include "route/launch_target/launch_target.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "route/gemini_models/gemini_models.hpp"
#include "route/provider_auth/key_store.hpp"
#include "route/route_env.hpp"

namespace dorv::launch_target {
namespace {

using H = HarnessChoice;
using K = HarnessKind;
using P = ModelProvider;
using S = SettingSource;

TEST(LaunchTarget, Direct) {
  auto none = resolve_launch_target(false, {}, {}, {}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (LaunchTarget{RoutingMode::Direct, P::Claude, S::BuiltInDefault, K::Claude,
                                 S::BuiltInDefault, H::Default}));
  // Without a harness choice the provider decides: Codex brings its own harness.
  EXPECT_EQ(resolve_launch_target(false, P::Codex, {}, {}, {})->effective_harness, K::Codex);
  auto from_settings = resolve_launch_target(false, {}, {}, P::Kimi, H::OpenCode);
  EXPECT_EQ(from_settings->provider_source, S::GlobalSetting);
  EXPECT_EQ(from_settings->harness_source, S::GlobalSetting);
  EXPECT_EQ(from_settings->effective_harness, K::OpenCode);
  // The two choices are settled separately, so a command-line harness can be joined with a saved
  // provider.
  EXPECT_EQ(resolve_launch_target(false, {}, H::Antigravity, P::DeepSeek, {})->effective_harness,
            K::Antigravity);
}

TEST(LaunchTarget, Refusals) {
  struct Case {
    bool unified;
    std::optional<P> provider;
    std::optional<H> harness;
    int code;
  } cases[] = {{false, P::Kimi, H::Codex, 4},        {false, P::Claude, H::Codex, 2},
               {false, P::DeepSeek, H::Codex, 3},    {false, P::OpenRouter, H::Codex, 5},
               {false, P::Codex, H::OpenCode, 1},    {false, P::DeepSeek, H::Antigravity, 9},
               {true, std::nullopt, H::DeepSeek, 7}, {true, std::nullopt, H::OpenCode, 0},
               {true, std::nullopt, H::Codex, 6},    {true, std::nullopt, H::Antigravity, 8}};
  // The saved settings stay empty, so a refusal can come from nothing but the flag and the
  // command-line values in the row.
  for (const auto& c : cases) {
    auto r = resolve_launch_target(c.unified, c.provider, c.harness, {}, {});
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_EQ(LaunchTargetError{4}.message(),
            "unsupported launch target: Kimi provider cannot use the Codex harness");
  // Codes 7 and 0 stay distinct for callers although the user reads the same text.
  EXPECT_EQ(LaunchTargetError{7}.message(), LaunchTargetError{0}.message());
}

TEST(LaunchTarget, Unified) {
  // Unified mode passes over saved choices. A saved Codex harness does not lead to refusal 6,
  // which the same harness gets on the command line, and the saved Kimi provider gives way to
  // Claude.
  auto u = resolve_launch_target(true, {}, {}, P::Kimi, H::Codex);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->provider, P::Claude);
  EXPECT_EQ(u->routing_mode, RoutingMode::Unified);
  EXPECT_EQ(u->harness_source, S::BuiltInDefault);
  EXPECT_EQ(resolve_launch_target(true, P::Codex, H::Claude, {}, {})->harness_source, S::Cli);
}

TEST(MeteredMessages, BannersAndErrors) {
  using provider_auth::MeteredPolicyError;
  EXPECT_EQ(MeteredPolicyError(MeteredPolicyError::Kind::InvalidAllowValue, "yes").message(),
            "DORV_ALLOW_METERED=yes is not valid; the only accepted value is 1");
  EXPECT_NE(MeteredPolicyError(MeteredPolicyError::Kind::AllowWithoutProvider)
                .message()
                .find("metered access needs both"),
            std::string::npos);
  // The general explanation is left out here, since a contradiction is not cured by setting the
  // two variables.
  EXPECT_EQ(MeteredPolicyError(MeteredPolicyError::Kind::SubscriptionContradiction, "codex")
                .message()
                .find("metered access needs both"),
            std::string::npos);
  // With no command-line provider recorded, the banner puts the choice down to configuration. Once
  // the same provider is recorded, it names the flag instead.
  provider_auth::MeteredBannerInputs in{P::Kimi};
  auto config = provider_auth::metered_banners(in, {});
  EXPECT_TRUE(
      config.ends_with("[dorv] WARNING: selected by your configuration (saved setting, --model or "
                       "DORV_PROVIDER).\n"));
  in.command_line_provider = P::Kimi;
  EXPECT_TRUE(provider_auth::metered_banners(in, {}).ends_with(
      "[dorv] WARNING: selected explicitly with --kimi.\n"));
  // Failover permission silences the banner even though the command-line choice is still set.
  in.failover_allow_metered = true;
  EXPECT_EQ(provider_auth::metered_banners(in, {}), "");
  P both[] = {P::Claude, P::Codex};
  provider_auth::MeteredBannerInputs unified{P::Claude, true};
  auto two = provider_auth::metered_banners(unified, both);
  // Banners follow the order of the list passed in.
  EXPECT_LT(two.find("IN USE: claude"), two.find("IN USE: codex"));
  unified.antigravity = true;
  EXPECT_EQ(provider_auth::metered_banners(unified, both), "");
  // The lookup matches the service name exactly, including case, and gives nothing for a pair it
  // does not know.
  EXPECT_EQ(provider_auth::provider_key_variable("dorv.kimi", "api-key-v1"), "KIMI_API_KEY");
  EXPECT_FALSE(provider_auth::provider_key_variable("dorv.Kimi", "api-key-v1"));
  EXPECT_FALSE(provider_auth::provider_key_variable("dorv.openrouter", "api-key-v2"));
}

TEST(GeminiModels, PathsAndDocuments) {
  using namespace gemini_models;
  EXPECT_TRUE(std::holds_alternative<List>(parse_models_path("/v1beta/models")));
  // Slashes alone leave no name. One after a name is dropped, while one inside it is kept, as in
  // "a/b".
  EXPECT_TRUE(std::holds_alternative<MissingName>(parse_models_path("/v1beta/models///")));
  EXPECT_EQ(std::get<OneModel>(parse_models_path("/v1beta/models/x/")).name, "x");
  EXPECT_EQ(std::get<OneModel>(parse_models_path("/v1beta/models/a/b")).name, "a/b");
  // The prefix must end at a path boundary and match in case, so "modelsx" is not read as a model
  // called "x".
  for (const char* p : {"/v1beta/modelsx", "/v1/models", "/V1beta/models"})
    EXPECT_TRUE(std::holds_alternative<Other>(parse_models_path(p))) << p;
  auto sol = model_entry_json(*provider_catalog::find_by_id("codex-sol"));
  const std::string want =
      R"x({"name":"models/dorv-claude-codex-sol","displayName":"Codex Sol (OpenAI)","description":"Codex Sol (OpenAI)","supportedGenerationMethods":["generateContent","streamGenerateContent"],"inputTokenLimit":1050000})x";
  // The comparison covers field order as well as values, and the catalog id gets the
  // "models/dorv-claude-" prefix.
  EXPECT_EQ(sol->dump(), want);
  EXPECT_FALSE(model_entry_json(*provider_catalog::find_by_id("claude-opus")));
  // A model without an input limit omits the field instead of giving zero or null.
  EXPECT_EQ(model_entry_json(*provider_catalog::find_by_id("kimi-k3"))->count("inputTokenLimit"),
            0u);
  EXPECT_EQ(models_list_json({}), R"({"models":[]})");
}

}  // namespace
}  // namespace dorv::launch_target
