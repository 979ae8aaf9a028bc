#include "sessions/meta_auth/meta_auth.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"
#include "test_support/temp_home.hpp"
#include "vantor_api/loopback_server.hpp"

namespace ma = dorv::meta_auth;
using dorv::cli::MetaDeviceLoginArgs;
using dorv::test::ScopedEnv;
using Json = nlohmann::json;
using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

namespace {

constexpr const char* kDca = "dca-SECRET-0123456789";
constexpr const char* kKey = "mk-SECRET-9876543210";

Reply json(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

// A scripted identity server and mint endpoint on one loopback origin.
struct MetaServer {
  Reply device = json(200, R"({"device_code":"dc-1","user_code":"MUSE-0001",
                              "verification_uri":"https://example.test/device","interval":"9"})");
  std::vector<Reply> tokens = {
      json(400, R"({"error":"authorization_pending"})"),
      json(200, std::string(R"({"access_token":")") + kDca +
                    R"(","token_type":"Bearer","expires_in":600,"refresh_token":"r"})")};
  Reply mint = json(200, std::string(R"({"api_key":")") + kKey +
                             R"(","base_url":" ","user_email":"a@example.test",)"
                             R"("user_full_name":"Ada","subs_tier_name":"pro",)"
                             R"("is_subs_active":true,"can_subscribe":"yes"})");
  std::mutex mu;
  std::vector<SeenRequest> polls, mints;
  LoopbackServer server{[this](const SeenRequest& r) {
    std::lock_guard lk(mu);
    if (r.target == "/device") return device;
    if (r.target == "/mint") {
      mints.push_back(r);
      return mint;
    }
    polls.push_back(r);
    return tokens[std::min(polls.size() - 1, tokens.size() - 1)];
  }};
  MetaDeviceLoginArgs args() {
    MetaDeviceLoginArgs a;
    a.device_endpoint = server.base() + "/device";
    a.token_endpoint = server.base() + "/token";
    a.mint_url = server.base() + "/mint";
    a.interval_ms = 1;
    a.max_poll_ms = 20'000;
    return a;
  }
  std::vector<std::string> argv(bool status = false) {
    std::vector<std::string> v = {
        "__meta-device-login",   "--device-endpoint",      server.base() + "/device",
        "--token-endpoint",      server.base() + "/token", "--mint-url",
        server.base() + "/mint", "--interval-ms",          "1"};
    if (status) v.push_back("--status");
    return v;
  }
};

struct Run {
  common::Result<void> result;
  std::vector<Json> lines;
  std::string text;
  std::string error() const { return result ? "<success>" : result.error().message(); }
};

Run run(const MetaDeviceLoginArgs& a) {
  std::FILE* f = std::tmpfile();
  Run r{ma::run_device_login(a, f), {}, {}};
  std::rewind(f);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    r.text += buf;
    r.lines.push_back(Json::parse(buf));
  }
  std::fclose(f);
  return r;
}

// A home without a session bus: the store keeps the entry in its owner-only file.
struct StoreHome {
  dorv::test::TempHome home;
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  std::optional<ma::MetaCredential> stored() {
    auto c = ma::load_credential(ma::open_login_store());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : std::nullopt;
  }
};

}  // namespace

TEST(MetaDeviceLogin, LoginMintsAKeyStoresItAndPrintsNoSecret) {
  StoreHome home;
  MetaServer s;
  auto r = run(s.args());
  ASSERT_TRUE(r.result) << r.error();
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')),
            R"({"event":"device_code","user_code":"MUSE-0001",)"
            R"("verification_uri":"https://example.test/device","verification_uri_complete":null,)"
            R"("expires_in":null,"interval":null})");
  const std::string authorized = r.text.substr(r.text.find('\n') + 1);
  EXPECT_EQ(authorized.substr(0, authorized.find("\"expires_at_unix\"")),
            R"({"event":"authorized","details":{"has_api_key":true,"token_type":"Bearer",)");
  EXPECT_EQ(authorized.substr(authorized.find(",\"account\"")),
            R"(,"account":{"base_url":"https://api.meta.ai/v1","email":"a@example.test",)"
            R"("name":"Ada","subs_tier_name":"pro","subs_active":true,"has_payment_method":false,)"
            R"("require_payment":false,"can_subscribe":false}}})"
            "\n");
  EXPECT_TRUE(r.lines[1]["details"]["expires_at_unix"].is_number());
  EXPECT_EQ(r.text.find("SECRET"), std::string::npos);

  auto c = home.stored();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_token, kKey);
  EXPECT_EQ(c->api_key, kKey);
  EXPECT_EQ(c->dca_token, kDca);
  EXPECT_EQ(c->base_url, "https://api.meta.ai/v1");
  EXPECT_FALSE(c->dca_expires_at_unix);  // a minted key outlives the device token
  EXPECT_EQ(c->name, "Ada");

  ASSERT_EQ(s.mints.size(), 1u);
  EXPECT_EQ(s.mints[0].header("Authorization"), std::string("Bearer ") + kDca);
  EXPECT_EQ(s.mints[0].header("User-Agent"), "muse-code/1.0.2");
  EXPECT_EQ(Json::parse(s.mints[0].body), Json({{"dca_token", kDca}}));
  ASSERT_EQ(s.polls.size(), 2u);
  EXPECT_EQ(s.polls[0].body.rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_"
                                  "code&device_code=dc-1&client_id=",
                                  0),
            0u);

  // The status branch reads the entry back without a request.
  auto a = s.args();
  a.status = true;
  auto st = run(a);
  ASSERT_TRUE(st.result) << st.error();
  EXPECT_EQ(st.text.substr(0, st.text.find("\"last_login_unix\"")),
            R"({"event":"status","details":{"base_url":"https://api.meta.ai/v1",)"
            R"("email":"a@example.test","name":"Ada","has_api_key":true,)"
            R"("dca_expires_at_unix":null,)");
  EXPECT_EQ(s.polls.size(), 2u);
}

TEST(MetaDeviceLogin, AFailedMintKeepsTheDeviceTokenAndEndsAsAFailure) {
  StoreHome home;
  MetaServer s;
  s.mint = json(401, std::string(R"({"error":"no","echo":")") + kDca + R"("})");
  auto r = run(s.args());
  EXPECT_EQ(r.error().rfind("meta mint key failed (HTTP 401): ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1]["details"]["has_api_key"], false);
  EXPECT_EQ(r.lines[1]["details"]["mint_problem"], r.error());
  EXPECT_FALSE(r.lines[1]["details"].contains("account"));
  auto c = home.stored();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->access_token, kDca);
  EXPECT_EQ(c->dca_token, kDca);
  EXPECT_FALSE(c->api_key);
  EXPECT_EQ(c->base_url, "https://api.meta.ai/v1");
  EXPECT_TRUE(c->dca_expires_at_unix);

  // Through the built binary: the exit code says the login did not get its key.
  MetaServer b;
  b.mint = json(200, R"({"api_key":"  "})");
  dorv::test::HookRunner runner;
  runner.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto out = runner.run(b.argv(), std::string());
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err, "meta device login: meta mint response has no api_key\n");
  EXPECT_NE(out.out.find(R"("mint_problem":"meta mint response has no api_key")"),
            std::string::npos)
      << out.out;
  auto status = runner.run(b.argv(true), std::string());
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find(R"("has_api_key":false)"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("SECRET"), std::string::npos);
}

TEST(MetaDeviceLogin, PollFailuresAndTheBound) {
  StoreHome home;
  struct Case {
    Reply answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json(400, R"({"error":"access_denied"})"), "meta device authorization denied"},
      {json(400, R"({"error":"expired_token"})"), "meta device code expired"},
      {json(400, "{}"), "meta token endpoint answered status 400 without an OAuth error: {}"},
      {json(400, R"({"error":"bad","error_description":"why"})"),
       "meta authorization server error: bad: why"},
      {json(200, R"({"access_token":" "})"), "meta token response carries no access token"},
      {Reply{200, {}, "<html>", {}}, "meta token response: parse body (status 200): "},
  };
  for (const auto& c : cases) {
    MetaServer s;
    s.tokens = {c.answer};
    auto r = run(s.args());
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
    EXPECT_EQ(r.lines.size(), 1u);
  }
  EXPECT_FALSE(home.stored());  // no failed login touched the entry

  MetaServer z;
  auto a = z.args();
  a.max_poll_ms = 0;
  auto r = run(a);
  EXPECT_EQ(r.error(), "meta device authorization timed out before approval");
  EXPECT_TRUE(z.polls.empty());

  // A slow_down raises the pause by 5 s: the bound then ends polling after that pause.
  MetaServer slow;
  slow.tokens = {json(400, R"({"error":"slow_down"})")};
  auto b = slow.args();
  b.max_poll_ms = 3000;
  auto sr = run(b);
  EXPECT_EQ(sr.error(), "meta device authorization timed out before approval");
  EXPECT_EQ(slow.polls.size(), 2u);  // the second pause ends past the bound, its poll still goes

  MetaServer dev;
  dev.device = json(201, "{}");
  EXPECT_EQ(run(dev.args()).error(), "meta device code request failed with status 201: {}");
  dev.device = json(200, R"({"user_code":"u"})");
  EXPECT_EQ(run(dev.args()).error(), "meta device code: response has no device_code");
}

TEST(MetaDeviceLogin, OptionsAndRecordRules) {
  StoreHome home;
  struct Case {
    const char* url;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:8080/t", true},
                                         {"http://[::1]:1/t", true},
                                         {"http://LOCALHOST:9/t", true},
                                         {"http://localhost/t", false},
                                         {"HTTPS://Auth.Example/T", true},
                                         {"ftp://x/t", false}}) {
    auto r = ma::validate_endpoint(std::string("  ") + c.url + " ", "token");
    EXPECT_EQ(bool(r), c.ok) << c.url;
    if (r) {
      EXPECT_EQ(*r, c.url);
    }
  }
  EXPECT_EQ(ma::validate_endpoint("http://localhost/t", "token").error().message(),
            "meta token endpoint must be an https URL (loopback http is allowed for tests): "
            "http://localhost/t");
  MetaDeviceLoginArgs a;
  a.token_endpoint = "https://x/t";
  EXPECT_EQ(run(a).error(), "both --device-endpoint and --token-endpoint are required");
  MetaDeviceLoginArgs m;
  m.mint_url = "   ";
  m.status = true;
  EXPECT_EQ(run(m).error(), "meta mint endpoint is empty");
  m.mint_url.reset();
  auto none = run(m);
  ASSERT_TRUE(none.result) << none.error();
  EXPECT_EQ(none.text, "{\"event\":\"status\",\"details\":null}\n");

  ma::MetaCredential bare{"tok", {}, {}, {}, "https://b", {}, {}, {}, 7};
  EXPECT_EQ(ma::credential_to_json(bare),
            R"({"access_token":"tok","base_url":"https://b","last_login_unix":7})");
  EXPECT_EQ(ma::credential_from_json(ma::credential_to_json(bare)).value(), bare);
  EXPECT_TRUE(ma::credential_from_json(
      R"({"last_login_unix":7,"extra":1,"base_url":"b","access_token":"t"}  )"));
  EXPECT_NE(ma::credential_from_json(R"({"access_token":"t","last_login_unix":7})")
                .error()
                .message()
                .find("missing field `base_url`"),
            std::string::npos);
  EXPECT_FALSE(ma::credential_from_json(R"({"access_token":"t","access_token":"u"})"));
  EXPECT_FALSE(ma::credential_from_json(R"({"access_token":"t","base_url":"b",
                                            "last_login_unix":7} x)"));
  ASSERT_TRUE(dorv::credential_store::write(ma::open_login_store(), R"({"access_token":"t"})"));
  EXPECT_EQ(ma::load_credential(ma::open_login_store())
                .error()
                .message()
                .rfind("meta credential store: unreadable entry: ", 0),
            0u);
}
