// The specific-prompt rule of the secret prompt and the setup provider names.
#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "core/secret_prompt_text/prompt_text.hpp"
#include "core/settings/harness_name.hpp"

namespace dorv {
namespace {

TEST(PromptTextTest, GenericTextsAreRefused) {
  for (const char* text : {"API key", "api KEY", "Please enter your password", "", "   ", "--- !!!",
                           "token: here", "Enter the auth token for this account now",
                           "API \xE2\x84\xAA"
                           "ey" /* KELVIN SIGN lower-cases to k */}) {
    auto r = secret_prompt_text::validate_prompt_text(text);
    ASSERT_FALSE(r) << "accepted: [" << text << "]";
    EXPECT_EQ(r.error().message(), secret_prompt_text::kGenericPromptMessage);
  }
}

TEST(PromptTextTest, OneSpecificWordIsEnoughAndTheTextIsTrimmed) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"GitHub API key", "GitHub API key"},
      {"  OpenRouter key\t\n", "OpenRouter key"},
      {"key for acme.example", "key for acme.example"},
      {"\xE3\x80\x80"
       "Grafana token"
       "\xE3\x80\x80",
       "Grafana token"},                         // ideographic spaces
      {"Schl\xC3\xBCssel", "Schl\xC3\xBCssel"},  // non-ASCII word
      {"token 2fa", "token 2fa"},
  };
  for (const auto& c : cases) {
    auto r = secret_prompt_text::validate_prompt_text(c.raw);
    ASSERT_TRUE(r) << "refused: [" << c.raw << "]";
    EXPECT_EQ(*r, c.want);
  }
}

TEST(PromptTextTest, MalformedUtf8IsRefusedAsSuch) {
  for (std::string bad : {std::string("GitHub \xFF key"), std::string("\xC0\xAF"),
                          std::string("\xED\xA0\x80"), std::string("abc\xE2\x82")}) {
    auto r = secret_prompt_text::validate_prompt_text(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid UTF-8");
    EXPECT_FALSE(common::utf8::valid(bad));
  }
  EXPECT_TRUE(common::utf8::valid("pask\xE2\x80\x99s"));
}

TEST(HarnessNameTest, SetupProviderNames) {
  using settings::SetupChoice;
  struct Case {
    const char* text;
    std::optional<SetupChoice> want;
  } cases[] = {
      {"agy", SetupChoice::Antigravity},
      {"AGY", SetupChoice::Antigravity},
      {"AntiGravity", SetupChoice::Antigravity},
      {"claude", SetupChoice::Claude},
      {"CODEX", SetupChoice::Codex},
      {"OpenRouter", SetupChoice::Openrouter},
      {"deepseek", std::nullopt},
      {"kimi", std::nullopt},
      {"dsh", std::nullopt},
      {"opencode", std::nullopt},
      {"", std::nullopt},
      {" claude", std::nullopt},
      {"claude ", std::nullopt},
      {"agyy", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings::parse_harness_name(c.text), c.want) << "[" << c.text << "]";
  }
}

}  // namespace
}  // namespace dorv
