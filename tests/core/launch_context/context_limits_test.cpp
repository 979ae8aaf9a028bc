// The context limits a launch records once the final child environment is known.
#include <gtest/gtest.h>

#include "core/launch_context/inputs.hpp"

namespace lc = dorv::launch_context;
using dorv::launch_plan::LaunchContextRoute;
using dorv::launch_plan::Setting;
using dorv::launch_plan::Source;
using Env = std::vector<dorv::launch_plan::EnvPair>;

TEST(ContextLimits, NumberRule) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // Spaces around the number and a leading plus are allowed; a minus, an exponent or a sign alone
  // is not. The 25-digit text exceeds the 64-bit maximum of 20 digits and must give no value
  // instead of wrapping round.
  for (const auto& c : std::vector<Case>{{"+200000 ", 200000},
                                         {" 85", 85},
                                         {"-5", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"1e6", std::nullopt},
                                         {"1234567890123456789012345", std::nullopt}})
    EXPECT_EQ(lc::parse_limit_number(c.text), c.value) << c.text;
}

TEST(ContextLimits, FinalEnvironmentReconciles) {
  lc::LaunchInputs bridge{"claude", LaunchContextRoute::CodexBridge, "gpt", "codex"};
  auto r =
      lc::resolve_context_limits(bridge, {}, Env{{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "1050000"}});
  EXPECT_EQ(r.max_context_tokens, (Setting{1050000, Source::Catalog}));
  // Close to the value above but not attributed to the catalog: the number is kept and its source
  // becomes Unknown.
  r = lc::resolve_context_limits(bridge, {}, Env{{"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "1048576"}});
  EXPECT_EQ(r.max_context_tokens, (Setting{1048576, Source::Unknown}));
  // With no value at all the bridge route still answers Unknown, while the direct launch below
  // answers Unset.
  r = lc::resolve_context_limits(bridge, {}, {});
  EXPECT_EQ(r.max_context_tokens, (Setting{std::nullopt, Source::Unknown}));

  // A direct launch of a model no catalog knows, nothing in the child environment.
  lc::LaunchInputs direct{"claude", LaunchContextRoute::Direct, "mystery", "claude"};
  r = lc::resolve_context_limits(direct, {}, {});
  EXPECT_EQ(r.max_context_tokens, (Setting{std::nullopt, Source::Unset}));
  EXPECT_EQ(r.auto_compact_window, (Setting{std::nullopt, Source::Unset}));

  // Ambient on the gateway road; an invalid final value keeps an expectation without a value.
  lc::LaunchInputs gateway{"claude", LaunchContextRoute::UnifiedGateway, std::nullopt, "claude"};
  // The text differs from the final "200000" but the number is the same, and the source still
  // counts as Ambient.
  Env pre = {{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "+200000 "}};
  r = lc::resolve_context_limits(gateway, pre,
                                 Env{{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "200000"},
                                     {"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "70"}});
  EXPECT_EQ(r.auto_compact_window, (Setting{200000, Source::Ambient}));
  EXPECT_EQ(r.autocompact_pct_override, 70u);
  // Unreadable both before and after: Ambient is kept, so the record says where the setting came
  // from though it has no number.
  pre = {{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "bad"}};
  r = lc::resolve_context_limits(gateway, pre, Env{{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "bad"}});
  EXPECT_EQ(r.auto_compact_window, (Setting{std::nullopt, Source::Ambient}));
  // The same bad value without an earlier one cannot be traced to the ambient environment, so its
  // source is Unknown.
  r = lc::resolve_context_limits(gateway, {}, Env{{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "bad"}});
  EXPECT_EQ(r.auto_compact_window, (Setting{std::nullopt, Source::Unknown}));
}
