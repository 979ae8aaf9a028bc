// API-key rules, the display forms that hide a key, and the online check against a scripted
// loopback provider.
#include "route/provider_auth/api_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support/temp_home.hpp"
#include "vantor_api/loopback_server.hpp"

namespace pa = dorv::provider_auth;
using dorv::launch_plan::ModelProvider;
using dorv::test::ScopedEnv;
using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

namespace {
const std::string kKey = "sk-abcdefghijklmnopq1234";  // well formed, 23 characters
}

TEST(ProviderApiKeys, WellFormedKeysAndTheirDisplayForms) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The shortest accepted key is "sk-" plus 17 characters, 20 in all; 16 is one too few. A
  // trailing space or newline is refused rather than trimmed, and of the punctuation tried only
  // "-" and "_" are allowed.
  const Case cases[] = {
      {"sk-" + std::string(17, 'a'), true},
      {"sk-" + std::string(16, 'a'), false},
      {"sk-" + std::string(17, 'a') + " ", false},
      {"sk-" + std::string(17, 'a') + "\n", false},
      {"sk-" + std::string(10, 'a') + "." + std::string(10, 'a'), false},
      {"sk-" + std::string(10, 'a') + "+" + std::string(10, 'a'), false},
      {"sk-" + std::string(10, 'a') + "-_" + std::string(10, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(pa::is_well_formed_key(c.text), c.ok) << c.text;

  EXPECT_EQ(pa::mask_key(kKey), "****1234");
  EXPECT_EQ(pa::mask_key("ab"), "****ab");
  EXPECT_EQ(pa::mask_key(""), "****");
  // The last four characters are kept, not the last four bytes: each one here is two bytes in
  // UTF-8, so cutting by bytes would keep only two of them.
  EXPECT_EQ(pa::mask_key("x\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "****\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  // The fingerprint is the length and the first 12 hex digits of the SHA-256, enough to compare
  // two keys without showing either.
  EXPECT_EQ(pa::key_fingerprint("abc"), "3 chars, sha256 ba7816bf8f01");
  // Any long enough "sk-" word is hidden along with the known key, and it gets the known key's
  // mask, not one from its own ending. "sk-short" is too short to be taken for a key.
  EXPECT_EQ(pa::scrub_key("bad " + kKey + " and sk-zzzzzzzzzz and sk-short", kKey),
            "bad ****1234 and ****1234 and sk-short");
}

TEST(ProviderApiKeys, DescriptorsAndTheGatewayKeyIsAClosedChoice) {
  dorv::test::TempHome home;
  // Clearing the session bus and runtime directory keeps the desktop session of whoever runs the
  // test from influencing the result. The key variables are then fixed: DeepSeek's is absent, the
  // other two are set.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv deepseek("DEEPSEEK_API_KEY", std::nullopt);
  ScopedEnv kimi("KIMI_API_KEY", "kimi-key-value");
  ScopedEnv openrouter("OPENROUTER_API_KEY", "openrouter-key-value");
  ASSERT_TRUE(pa::key_provider(ModelProvider::OpenRouter));
  EXPECT_EQ(pa::key_provider(ModelProvider::Kimi)->key_variable, "KIMI_API_KEY");
  // Claude has no key descriptor, so callers must be ready for a null pointer.
  EXPECT_EQ(pa::key_provider(ModelProvider::Claude), nullptr);
  EXPECT_EQ(pa::key_check_url(*pa::key_provider(ModelProvider::DeepSeek)),
            "https://api.deepseek.com/user/balance");

  auto k = pa::load_gateway_key(ModelProvider::Kimi);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "kimi-key-value");
  // Never the Kimi key (or any other) for a provider the gateway keeps no key for.
  EXPECT_FALSE(pa::load_gateway_key(ModelProvider::OpenRouter));
  auto d = pa::load_gateway_key(ModelProvider::DeepSeek);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "DeepSeek credentials are missing; run `dorv auth login deepseek`");

  // A key only in the variable: present for launches, not stored for setup.
  ScopedEnv well("DEEPSEEK_API_KEY", kKey);
  const auto& p = *pa::key_provider(ModelProvider::DeepSeek);
  // Each value_or default is the opposite of the expected answer, so a call that returns an error
  // fails the test instead of passing by accident.
  EXPECT_EQ(pa::has_valid_stored_key(p).value_or(false), true);
  EXPECT_EQ(pa::stored_key_status(p).value_or(true), false);
}

TEST(ProviderKeyCheck, AnswersOfTheProvider) {
  // Encodes three outcomes: accepted, rejected with a status, or neither, which means the check
  // could not decide.
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::uint16_t> rejected;  // none: not a rejection
    bool accepted = false;
    std::string message;
  };
  // Holds both the key that was sent and a different one, so the expected message shows that each
  // is masked.
  const std::string json_body =
      R"({"error":{"message":"key )" + kKey + R"( invalid, see sk-OTHERKEY123456"}})";
  // Only 401 and 403 count as a verdict on the key; 500, 429 and a redirect leave it undecided.
  // The message comes from the JSON error if there is one, otherwise from the first line of the
  // body, and an empty body gets a fixed text.
  const Case cases[] = {
      {"200", Reply{200, {}, "{}", {}}, std::nullopt, true, ""},
      {"401 json", Reply{401, {}, json_body, {}}, 401, false, "key ****1234 invalid, see ****1234"},
      {"403 empty", Reply{403, {}, "", {}}, 403, false, "authentication failed"},
      {"401 lines", Reply{401, {}, "first line\r\nsecond", {}}, 401, false, "first line"},
      {"500", Reply{500, {}, "oops", {}}, std::nullopt, false, ""},
      {"429", Reply{429, {}, "", {}}, std::nullopt, false, ""},
      {"302", Reply{302, {{"Location", "http://127.0.0.1:1/"}}, "", {}}, std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request count below starts at zero.
    LoopbackServer server([&](const SeenRequest&) { return c.reply; });
    auto got = pa::check_key_online(server.base() + "/user/balance", kKey);
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<pa::KeyAccepted>(got));
    } else if (c.rejected) {
      auto* r = std::get_if<pa::KeyRejected>(&got);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, *c.rejected);
      EXPECT_EQ(r->message, c.message);
      EXPECT_EQ(r->message.find(kKey), std::string::npos);
    } else {
      EXPECT_TRUE(std::holds_alternative<pa::KeyCheckUnavailable>(got));
    }
    auto seen = server.seen();
    // Exactly one request, so an undecided answer such as 500 or 429 is not retried.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/user/balance");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + kKey);
  }
}

TEST(ProviderKeyCheck, AssessmentWarnsOfflineAndNeverAsksAboutAMalformedKey) {
  std::vector<std::string> warnings;
  // Shared by the three blocks below and compared once at the end, so a warning from the wrong
  // block would show up there.
  auto warn = [&](std::string_view w) { warnings.emplace_back(w); };
  {
    LoopbackServer server([](const SeenRequest&) { return Reply{200, {}, "", {}}; });
    // The trailing space alone makes the key malformed, and the check must stop there: the server
    // sees no request.
    auto a = pa::assess_key(kKey + " ", server.base() + "/x", warn);
    ASSERT_TRUE(std::holds_alternative<pa::KeyMalformed>(a));
    EXPECT_EQ(server.seen().size(), 0u);
  }
  {
    // A provider that never answers: the check ends at its deadline with the offline warning.
    LoopbackServer server([](const SeenRequest&) {
      Reply r;
      r.raw = [](int) { std::this_thread::sleep_for(std::chrono::seconds(6)); };
      return r;
    });
    const auto start = std::chrono::steady_clock::now();
    auto a = pa::assess_key(kKey, server.base() + "/x", warn);
    // A check that cannot be completed still lets the key through; the warning is the only sign
    // that it was not confirmed.
    EXPECT_TRUE(std::holds_alternative<pa::KeyValid>(a));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }
  {
    LoopbackServer server([](const SeenRequest&) { return Reply{401, {}, "no", {}}; });
    auto a = pa::assess_key(kKey, server.base() + "/x", warn);
    auto* r = std::get_if<pa::KeyRefused>(&a);
    ASSERT_TRUE(r);
    // A refused key is reported by mask and fingerprint, so the user can recognise it without the
    // key being printed.
    EXPECT_EQ(r->mask, "****1234");
    EXPECT_EQ(r->fingerprint, pa::key_fingerprint(kKey));
  }
  // One warning in total, from the stalled server; a malformed or refused key adds none.
  EXPECT_EQ(warnings, std::vector<std::string>{std::string(pa::kOfflineWarning)});
}
