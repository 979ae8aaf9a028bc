#include "core/secret_redaction/logging/redact.hpp"
#include "core/secret_redaction/mask.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

using namespace dorv::secret_redaction;

namespace {
const std::string k40 = "Ab3dEf6hIj9kLm2oPq5sTu8wXy1zAb4dEf7hIj0k";  // 40 key characters
}

TEST(SecretPatterns, HitsAndNearMissesPerPattern) {
  struct Case {
    std::string text;
    const char* pattern;  // nullptr: no secret
  } cases[] = {
      {"key sk-or-v1-" + std::string(64, 'a') + " end", "openrouter"},
      {"sk-ant-api03-" + k40, "anthropic"},
      {"sk-ant-short", nullptr},
      {"sk-proj-" + k40, "openai"},
      {"sk-" + k40.substr(0, 24), "openai"},
      {"sk-" + k40.substr(0, 10), nullptr},
      {"risk-" + k40, nullptr},  // no word boundary before "sk-"
      {"ghp_" + std::string(36, 'Z'), "github"},
      {"ghp_" + std::string(20, 'Z'), nullptr},
      {"github_pat_" + std::string(30, 'x'), "github"},
      {"AKIAIOSFODNN7EXAMPLE", "aws"},
      {"AKIAIOSFODNN7EXAMPL", nullptr},
      {"xoxb-1234567890-abcdef", "slack"},
      {"xoxz-1234567890-abcdef", nullptr},
      {"AIza" + std::string(35, 'Q'), "google"},
      {"AIza" + std::string(20, 'Q'), nullptr},
      {"sk_live_" + std::string(24, '9'), "stripe"},
      {"sk_fake_" + std::string(24, '9'), nullptr},
      {"eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f", "jwt"},
      {"eyJhbGciOiJIUzI1.notjwt.x", nullptr},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----", "pem"},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", nullptr},
      {"hvs." + std::string(30, 'v'), "vault"},
      {"hvs.short", nullptr},
  };
  for (const auto& c : cases) {
    auto found = find_secrets(c.text);
    if (!c.pattern) {
      EXPECT_TRUE(found.empty()) << c.text << " -> " << found.front().pattern;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(found[0].pattern, c.pattern) << c.text;
    EXPECT_EQ(
        redact_text(c.text).find(c.text.substr(found[0].begin, found[0].end - found[0].begin)),
        std::string::npos);
  }
}

TEST(SecretPatterns, MaskApiKeysKeepsTheLastFour) {
  EXPECT_EQ(mask_api_keys("model sk-abcdefghijklmnopq done"), "model ****nopq done");
  EXPECT_EQ(mask_api_keys("sk-abcdefghijklmnop"), "sk-abcdefghijklmnop");  // 16 characters
  EXPECT_EQ(mask_api_keys("a sk-aaaaaaaaaaaaaaaaaaaa1234 b sk-bbbbbbbbbbbbbbbbbbbb5678"),
            "a ****1234 b ****5678");
  EXPECT_EQ(mask_api_keys("plain text"), "plain text");
}

TEST(SecretPatterns, SecretEnvNames) {
  for (const char* yes : {"OPENAI_API_KEY", "gh_token", "MY_SECRET", "db_password",
                          "AWS_CREDENTIAL_FILE", "SSH_PRIVATE_KEY"})
    EXPECT_TRUE(is_secret_env_name(yes)) << yes;
  for (const char* no : {"PATH", "HOME", "PASSWD_FILE", "APIKEY", "KEY"})
    EXPECT_FALSE(is_secret_env_name(no)) << no;
}

TEST(SecretPatterns, AssignmentsInFreeText) {
  EXPECT_EQ(redact_text("export GITHUB_TOKEN=abc123def and more"),
            "export GITHUB_TOKEN=<redacted> and more");
  EXPECT_EQ(redact_text("password: 'hunter2'"), "password: '<redacted>'");
  EXPECT_EQ(redact_text("Authorization: Bearer abc.def.ghi"), "Authorization: Bearer <redacted>");
  EXPECT_EQ(redact_text("max_tokens=4096"), "max_tokens=4096");
  EXPECT_EQ(redact_text("nothing secret here"), "nothing secret here");
}

// The quick word check in front of the assignment patterns must let through every spelling the
// case-insensitive patterns take, the non-ASCII letters they fold included (U+212A KELVIN SIGN is
// a "k", U+017F LONG S an "s").
TEST(SecretPatterns, AssignmentsInAnyCase) {
  struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"ApI-KeY=abc123", "ApI-KeY=<redacted>"},
      {"SSH_PRIVATE_KEY: hunter2", "SSH_PRIVATE_KEY: <redacted>"},
      {"Passwd=hunter2", "Passwd=<redacted>"},
      {"{\"SeCrEt\": \"x1\"}", "{\"SeCrEt\": \"<redacted>\"}"},
      {"DB_CREDENTIALS=abc", "DB_CREDENTIALS=<redacted>"},
      {"AUTHORIZATION: Basic dXNlcg", "AUTHORIZATION: Basic <redacted>"},
      {"to\xE2\x84\xAA"
       "en=abc",
       "to\xE2\x84\xAA"
       "en=<redacted>"},
      {"\xC5\xBF"
       "ecret=abc",
       "\xC5\xBF"
       "ecret=<redacted>"},
      {"the token is in the vault", "the token is in the vault"},  // no assignment sign
      {"key points: none", "key points: none"},                    // the word is not assigned
      // The word check follows the name to its sign: the rest of the name, a closing quote and
      // white space may stand between.
      {"my_token_value=abc", "my_token_value=<redacted>"},
      {"\"api_key\"\t:\n\"v1\"", "\"api_key\"\t:\n\"<redacted>\""},
      {"find / -name secrets", "find / -name secrets"},
      {"Blocked: a secret stays; token=abc", "Blocked: a secret stays; token=<redacted>"},
      {"secret.file-name =x", "secret.file-name =<redacted>"},
      {"key \"x\": y", "key \"x\": y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.redacted) << c.text;
}

TEST(RedactForLog, JsonStaysValidJson) {
  std::string key = "sk-ant-api03-" + k40;
  std::string in = R"({"api_key":")" + key + R"(","msg":"use \"quotes\" and )" + key +
                   R"(","n":3,"list":["GH_TOKEN=xyz",{"Authorization":"Bearer q"}],"ok":null})";
  std::string out = logging::redact_for_log(in);
  auto j = nlohmann::ordered_json::parse(out);  // throws if invalid
  EXPECT_EQ(j["api_key"], "<redacted>");
  EXPECT_EQ(j["msg"], "use \"quotes\" and [REDACTED:anthropic]");
  EXPECT_EQ(j["n"], 3);
  EXPECT_EQ(j["list"][0], "GH_TOKEN=<redacted>");
  EXPECT_EQ(j["list"][1]["Authorization"], "<redacted>");
  EXPECT_EQ(out.find(key), std::string::npos);
  // Not JSON, or broken JSON: the text patterns.
  EXPECT_EQ(logging::redact_for_log("{not json token=abc"), "{not json token=<redacted>");
}

TEST(RedactForLog, JsonStringsMembers) {
  nlohmann::ordered_json o = {{"argv", {"--api-key", "x", "TOKEN=abc"}},
                              {"cmd", "SECRET=zz"},
                              {"n", 1},
                              {"other", "TOKEN=keep"}};
  logging::redact_json_strings(o, {"argv", "cmd", "n", "absent"});
  EXPECT_EQ(o["argv"][2], "TOKEN=<redacted>");
  EXPECT_EQ(o["cmd"], "SECRET=<redacted>");
  EXPECT_EQ(o["n"], 1);
  EXPECT_EQ(o["other"], "TOKEN=keep");
}

TEST(SecretPatterns, RedactArgs) {
  std::string gh = "ghp_" + std::string(36, 'A');
  EXPECT_EQ(
      redact_args({"--token=x", "--model", "x: sk-abcdefghijklmnopqrstu", "auth " + gh}),
      (std::vector<std::string>{"<redacted>", "--model", "x: ****rstu", "auth [REDACTED:github]"}));
}
