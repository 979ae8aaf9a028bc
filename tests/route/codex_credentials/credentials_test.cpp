// Which credential reaches the Codex backend, the launch check's statuses and refusal texts, and
// the one recovery after a rejected token.
#include "route/codex_credentials/credentials.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/codex_auth/credentials.hpp"
#include "test_support/temp_home.hpp"
#include "vantor_api/loopback_server.hpp"

namespace cc = dorv::codex_credentials;
namespace ca = dorv::codex_auth;
using dorv::test::ScopedEnv;
using S = cc::BridgeCredentialStatus;

namespace {

// Clears the variables that steer provider choice, metered access and the API key, so the
// developer's own settings cannot decide a test. The issuer points at a loopback port, which keeps
// a token refresh on this machine.
struct CodexEnv {
  dorv::test::TempHome home;
  ScopedEnv allow{"DORV_ALLOW_METERED", std::nullopt};
  ScopedEnv metered{"DORV_METERED_PROVIDER", std::nullopt};
  ScopedEnv provider{"DORV_PROVIDER", std::nullopt};
  ScopedEnv key{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv base{"OPENAI_BASE_URL", std::nullopt};
  ScopedEnv issuer{"DORV_CODEX_ISSUER", "http://127.0.0.1:1"};
  ScopedEnv client{"DORV_CODEX_CLIENT_ID", "app_test"};
  // Stores access token "tok" and refresh token "ref" with no expiry time. Tests vary the account
  // and e-mail, the two values that recovery compares, and a second call replaces the stored
  // login.
  void login(std::optional<std::string> account = "acct", std::optional<std::string> email = {}) {
    std::filesystem::create_directories(home.dorv());
    ASSERT_TRUE(ca::write_credentials(home.path(), {"tok", "ref", account, email, std::nullopt}));
  }
};

// A login made of its two tokens alone, without account or e-mail, so it differs from the one
// imported before it.
ca::SubscriptionCredentials login_of(const std::string& token) {
  return {token, "ref", std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

TEST(CodexCredentials, ErrorTextsClassifyIntoStatuses) {
  // The classifier works from the error text, so rewording a message in codex_auth can change the
  // status. A text it does not know becomes Expired, as the last row shows.
  const std::pair<std::string, S> cases[] = {
      {std::string(ca::kNoLogin), S::NotConfigured},
      {std::string(ca::kRefreshRejected), S::RefreshRejected},
      {std::string(ca::kRefreshUnavailable), S::RefreshUnavailable},
      {std::string(ca::kRefreshInvalid), S::RefreshInvalid},
      {std::string(ca::kCorrupted), S::Corrupt},
      {"dorv subscription credentials have no access token", S::Corrupt},
      {"could not lock dorv credentials: held too long", S::Unreadable},
      {"could not read dorv subscription credentials: EIO", S::Unreadable},
      {"something else", S::Expired},
  };
  for (const auto& [text, status] : cases)
    EXPECT_EQ(cc::classify_credential_error(text), status) << text;
  EXPECT_EQ(cc::launch_refusal_message(S::Corrupt),
            "cannot launch Claude with the Codex provider: the dorv-owned Codex bridge credential "
            "is corrupt.\n\nRecover with:\ndorv auth logout codex\ndorv auth login codex "
            "--acknowledge-experimental");
}

TEST(CodexCredentials, SubscriptionFirstThenOnlyAPermittedApiKey) {
  CodexEnv env;
  // With neither a login nor metered permission, the resolver explains that permission is needed,
  // while the probe reports the same state as NotConfigured.
  auto none = cc::resolve_upstream_credential();
  ASSERT_TRUE(std::holds_alternative<cc::UpstreamError>(none));
  EXPECT_EQ(std::get<cc::UpstreamError>(none).text, cc::kNeedsMetered);
  EXPECT_EQ(cc::probe_bridge_credential(), S::NotConfigured);
  {
    // Permission takes the allow flag and the provider name together. It does not supply a key, so
    // the next step can fail for a different reason.
    ScopedEnv allow("DORV_ALLOW_METERED", "1"), metered("DORV_METERED_PROVIDER", "codex");
    // A key of spaces counts as unset. Otherwise a request would go out with an empty bearer
    // token.
    ScopedEnv blank("OPENAI_API_KEY", "  ");
    auto r = cc::resolve_upstream_credential();
    ASSERT_TRUE(std::holds_alternative<cc::UpstreamError>(r));
    EXPECT_EQ(std::get<cc::UpstreamError>(r).text, "OPENAI_API_KEY is not set");
    EXPECT_EQ(cc::probe_bridge_credential(), S::NotConfigured);
    // Surrounding spaces are trimmed: " sk-openai " becomes "Bearer sk-openai". The base URL is
    // the default because CodexEnv cleared OPENAI_BASE_URL.
    ScopedEnv key("OPENAI_API_KEY", " sk-openai ");
    auto m = cc::resolve_upstream_credential();
    ASSERT_TRUE(std::holds_alternative<cc::MeteredUpstream>(m));
    EXPECT_EQ(std::get<cc::MeteredUpstream>(m).config.authorization, "Bearer sk-openai");
    EXPECT_EQ(std::get<cc::MeteredUpstream>(m).config.base_url, "https://api.openai.com/v1");
    EXPECT_EQ(cc::probe_bridge_credential(), S::Usable);

    // The subscription login wins over a permitted key.
    env.login();
    auto s = cc::resolve_upstream_credential();
    ASSERT_TRUE(std::holds_alternative<cc::SubscriptionUpstream>(s));
    const auto& config = std::get<cc::SubscriptionUpstream>(s).config;
    EXPECT_EQ(config.authorization, "Bearer tok");
    EXPECT_EQ(config.account_id, std::optional<std::string>("acct"));
    EXPECT_TRUE(config.chatgpt_backend);

    // A broken login never falls back to the key.
    env.home.write(env.home.dorv() / "codex-auth.json", "{");
    // The permitted key is still set here, so an error proves that the damaged file stops the
    // search. The resolver gives the general expired text, and the probe tells the cause apart as
    // Corrupt.
    auto broken = cc::resolve_upstream_credential();
    ASSERT_TRUE(std::holds_alternative<cc::UpstreamError>(broken));
    EXPECT_EQ(std::get<cc::UpstreamError>(broken).text, cc::kExpired);
    EXPECT_EQ(cc::probe_bridge_credential(), S::Corrupt);
  }
}

TEST(CodexCredentials, RecoveryKeepsToTheSameAccount) {
  CodexEnv env;
  env.login("acct", std::nullopt);
  // This snapshot, with account "acct" and no e-mail, is the identity that later recoveries are
  // measured against. It keeps its values when the file is rewritten below.
  auto current = cc::resolve_upstream_credential();
  ASSERT_TRUE(std::holds_alternative<cc::SubscriptionUpstream>(current));
  // An empty outer optional means recovery does not apply: no token after the scheme, a scheme
  // other than Bearer, or an upstream that uses an API key. Once recovery applies, the inner
  // result holds either a new config or an error.
  EXPECT_FALSE(cc::recover_after_rejection(current, "Bearer"));
  EXPECT_FALSE(cc::recover_after_rejection(current, "Basic tok"));
  EXPECT_FALSE(cc::recover_after_rejection(cc::MeteredUpstream{}, "Bearer tok"));

  // Another holder refreshed already, and the login now names an e-mail there was none of.
  env.login("acct", "other@example.com");
  // The account id is still "acct", yet an e-mail that went from none to a value is enough to
  // refuse. Going on could continue the session under another person's login.
  auto changed = cc::recover_after_rejection(current, "Bearer old-token");
  ASSERT_TRUE(changed);
  ASSERT_FALSE(*changed);
  EXPECT_EQ(changed->error().text, "Codex account changed during credential recovery");

  env.login("acct", std::nullopt);
  // The rejected "old-token" differs from the stored "tok", and the identity matches the snapshot,
  // so the stored token is handed back for the retry.
  auto same = cc::recover_after_rejection(current, "Bearer old-token");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->authorization, "Bearer tok");
}

TEST(CodexCredentials, SessionIdsHaveTheirShape) {
  // Lowercase hex in groups of 8, 4, 4, 4 and 12, which makes 36 characters with the hyphens.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  auto a = cc::new_session_id(), b = cc::new_session_id();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, shape)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(CodexCliLogin, ReadAndImportUnderTheLock) {
  CodexEnv env;
  dorv::test::TempDir codex("dorv-codex-home");
  // Points the reader at an empty folder, so the login of a Codex CLI installed on the machine is
  // not picked up.
  ScopedEnv home_var("CODEX_HOME", codex.path().string());
  auto write = [&](const std::string& text) { env.home.write(codex.path() / "auth.json", text); };
  // Success is returned as "ok", so a document accepted by mistake shows up as a plain text
  // mismatch.
  auto error = [&](const std::string& text) {
    write(text);
    auto r = cc::read_codex_cli_login();
    return r ? std::string("ok") : r.error().text;
  };
  // This has to come before the first write, while auth.json does not exist yet.
  EXPECT_EQ(cc::read_codex_cli_login().error().text, "Codex auth.json is not readable");
  EXPECT_EQ(error("{"), "Codex auth.json is not valid JSON");
  EXPECT_EQ(error(R"({"tokens":{"refresh_token":"r"}})"), "Codex auth.json has no access token");
  // A token of spaces is treated like a missing one.
  EXPECT_EQ(error(R"({"tokens":{"access_token":" ","refresh_token":"r"}})"),
            "Codex auth.json has no access token");
  EXPECT_EQ(error(R"({"tokens":{"access_token":"a"}})"), "Codex auth.json has no refresh token");
  // {"exp":1}: long expired.
  EXPECT_EQ(error(R"({"tokens":{"access_token":"h.eyJleHAiOjF9.s","refresh_token":"r"}})"),
            "the Codex login has expired -- run `codex login`");
  // An access token that does not decode: no expiry test; the e-mail from the id token.
  // id token payload: {"email":"me@example.com"}
  write(R"({"tokens":{"access_token":"not.a*jwt","refresh_token":"r","account_id":"acc",)"
        R"("id_token":"h.eyJlbWFpbCI6Im1lQGV4YW1wbGUuY29tIn0.s"}})");
  auto cli = cc::read_codex_cli_login();
  ASSERT_TRUE(cli) << cli.error().text;
  EXPECT_EQ(cli->email, std::optional<std::string>("me@example.com"));
  EXPECT_EQ(cli->account_id, std::optional<std::string>("acc"));
  // No expiry can be read from a token that does not decode, so the field stays empty and the
  // login is still accepted.
  EXPECT_FALSE(cli->expires_at_unix);

  // CodexEnv creates this folder in login(), which this test does not call.
  std::filesystem::create_directories(env.home.dorv());
  // The second argument is the login the caller saw when it decided to import; nullopt means there
  // was none. An inner true reports that the new login was stored.
  auto imported = ca::import_login(env.home.path(), std::nullopt, *cli);
  ASSERT_TRUE(imported);
  EXPECT_TRUE(*imported);
  // dorv's own login changed since the decision: nothing is overwritten.
  auto again = ca::import_login(env.home.path(), std::nullopt, login_of("other"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto stored = ca::read_credentials(env.home.path());
  ASSERT_TRUE(stored && *stored);
  // Reading the file back shows the first import intact, so the refused second one wrote nothing.
  EXPECT_EQ(**stored, *cli);
}
