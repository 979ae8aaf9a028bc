#include "route/provider_auth/xai_login.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"
#include "vantor_api/loopback_server.hpp"

namespace pa = dorv::provider_auth;
using dorv::cli::InternalXaiDeviceLoginArgs;
using Json = nlohmann::json;
using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

namespace {

constexpr const char* kToken = "xat-SECRET-0123456789";
constexpr const char* kRefresh = "xrt-SECRET-9876543210";

Reply json(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

std::string b64url(std::string_view s) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlpha[(acc >> bits) & 63];
    }
  }
  if (bits) out += kAlpha[(acc << (6 - bits)) & 63];
  return out;
}

// A scripted xAI identity server: discovery, the device answer, then the token answers in
// order (the last repeated), with every token request kept.
struct XaiServer {
  Reply device = json(200, R"({"device_code":" dc-1 ","user_code":"WXYZ-1234",
                              "verification_uri":"https://accounts.x.ai/device","interval":0})");
  std::vector<Reply> tokens;
  std::mutex mu;
  std::vector<SeenRequest> polls, devices;
  LoopbackServer server{[this](const SeenRequest& r) {
    if (r.target == "/.well-known/openid-configuration")
      return json(200, R"({"device_authorization_endpoint":")" + server.base() +
                           R"(/device","token_endpoint":")" + server.base() + R"(/token"})");
    std::lock_guard lk(mu);
    if (r.target == "/device") {
      devices.push_back(r);
      return device;
    }
    polls.push_back(r);
    return tokens[std::min(polls.size() - 1, tokens.size() - 1)];
  }};
  InternalXaiDeviceLoginArgs args() {
    InternalXaiDeviceLoginArgs a;
    a.device_endpoint = server.base() + "/device";
    a.token_endpoint = server.base() + "/token";
    a.interval_ms = 1;
    a.max_poll_ms = 20'000;
    return a;
  }
};

struct Run {
  common::Result<void> result;
  std::vector<Json> lines;
  std::string text;
  std::string error() const { return result ? "<success>" : result.error().message(); }
};

Run run(const InternalXaiDeviceLoginArgs& a) {
  std::FILE* f = std::tmpfile();
  Run r{pa::run_xai_device_login(a, f), {}, {}};
  std::rewind(f);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    r.text += buf;
    r.lines.push_back(Json::parse(buf));
  }
  std::fclose(f);
  return r;
}

std::string grant(const std::string& id_token) {
  return std::string(R"({"access_token":" )") + kToken + R"( ","refresh_token":")" + kRefresh +
         R"(","id_token":")" + id_token + R"(","expires_in":3600,"token_type":"Bearer"})";
}

}  // namespace

TEST(XaiDeviceLogin, DiscoveryPendingSlowDownThenAuthorizedPrintsTwoSecretFreeLines) {
  XaiServer s;
  const std::string id_token =
      "h." + b64url(R"({"email":" dev@example.test ","sub":"user-7"})") + ".sig";
  s.tokens = {json(400, R"({"error":"authorization_pending"})"),
              json(400, R"({"error":"slow_down"})"), json(200, grant(id_token))};
  InternalXaiDeviceLoginArgs a;
  a.discovery_url = s.server.base() + "/.well-known/openid-configuration";
  a.interval_ms = 1;
  auto r = run(a);
  ASSERT_TRUE(r.result) << r.error();
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')),
            R"({"event":"device_code","user_code":"WXYZ-1234",)"
            R"("verification_uri":"https://accounts.x.ai/device",)"
            R"("verification_uri_complete":null,"expires_in":null,"interval":0})");
  EXPECT_EQ(r.text.substr(r.text.find('\n') + 1),
            R"({"event":"authorized","email":"dev@example.test","subject":"user-7",)"
            R"("expires_in":3600,"has_refresh_token":true,"api_base_url":"https://api.x.ai/v1"})"
            "\n");
  EXPECT_EQ(r.text.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.text.find("dc-1"), std::string::npos);  // the polling credential stays hidden
  ASSERT_EQ(s.polls.size(), 3u);
  EXPECT_EQ(s.devices[0].body.rfind("client_id=", 0), 0u);
  EXPECT_NE(s.devices[0].body.find("&scope=openid+profile+email+offline_access+grok-cli%3Aaccess"),
            std::string::npos);
  EXPECT_EQ(s.polls[0].body.rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_"
                                  "code&device_code=dc-1&client_id=",
                                  0),
            0u)
      << s.polls[0].body;
}

TEST(XaiDeviceLogin, GrantReadingKeepsTheLoginWhenTheIdTokenIsUnreadable) {
  for (const std::string& id :
       {std::string("h.***.s"), "h." + b64url("not json") + ".s", std::string("nodot")}) {
    XaiServer s;
    s.tokens = {json(200, R"({"id_token":")" + id +
                              R"(","access_token":"a","expires_in":0,"refresh_token":" "})")};
    auto r = run(s.args());
    ASSERT_TRUE(r.result) << r.error();
    EXPECT_TRUE(r.lines[1]["email"].is_null());
    EXPECT_TRUE(r.lines[1]["subject"].is_null());
    EXPECT_TRUE(r.lines[1]["expires_in"].is_null());
    EXPECT_EQ(r.lines[1]["has_refresh_token"], false);
  }
}

TEST(XaiDeviceLogin, FailuresEndTheRunWithTheirMessageAndNoToken) {
  const std::string leaky = std::string(R"({"message":"oops","access_token":")") + kToken +
                            R"(","note":"sk-abcdefghijkl"})";
  struct Case {
    Reply answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json(400, R"({"error":"access_denied"})"), "xai device authorization denied"},
      {json(200, R"({"error":"access_denied"})"), "xai device authorization denied"},
      {json(400, R"({"error":"expired_token"})"), "xai device code expired"},
      {json(400, R"({"error":"invalid_grant","error_description":"bad"})"),
       "xai device token error: invalid_grant: bad"},
      {json(400, R"({"error":"invalid_grant"})"), "xai device token error: invalid_grant"},
      {json(400, "{}"), "xai device token request failed with status 400: {}"},
      {json(500, leaky), "xai device token request failed with status 500: "},
      {json(200, R"({"access_token":"  "})"), "xai device token response missing access_token"},
      {json(200, R"({"access_token":"a","access_token":"b"})"),
       "xai device token: duplicate field `access_token`"},
      {Reply{503, {}, "<html>down</html>", {}}, "xai device token: "},
  };
  for (const auto& c : cases) {
    XaiServer s;
    s.tokens = {c.answer};
    auto r = run(s.args());
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("sk-abcdefghijkl"), std::string::npos) << r.error();
    EXPECT_EQ(r.lines.size(), 1u) << r.error();
  }
  struct DeviceCase {
    std::string body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<DeviceCase>{
           {leaky, 500, "xai device code request failed with status 500: "},
           {R"({"device_code":"d","verification_uri":"v"})", 200,
            "xai device code: response missing user_code"},
           {R"({"device_code":" ","user_code":"u","verification_uri":"v"})", 200,
            "xai device code: response missing device_code"},
           {R"({"device_code":"d","user_code":"u"})", 200,
            "xai device code: response missing verification URI"},
           {R"({"device_code":"d","user_code":"u","verification_uri":"v","interval":-1})", 200,
            "xai device code: invalid value for `interval`"}}) {
    XaiServer s;
    s.device = json(c.status, c.body);
    auto r = run(s.args());
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST(XaiDeviceLogin, ScheduleFollowsTheServerAndTheBound) {
  // Only the complete URI: accepted, the plain one printed empty.
  XaiServer s;
  s.device = json(200, R"({"device_code":"d","user_code":"u","verification_uri_complete":"c",
                           "interval":1,"expires_in":60})");
  s.tokens = {json(400, R"({"error":"authorization_pending"})"), json(200, grant("x"))};
  const auto start = std::chrono::steady_clock::now();
  auto r = run(s.args());
  ASSERT_TRUE(r.result) << r.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(r.lines[0]["verification_uri"], "");
  EXPECT_EQ(r.lines[0]["verification_uri_complete"], "c");

  // A bound of 0: the first poll goes out at once, then the run ends without sleeping.
  XaiServer z;
  z.tokens = {json(400, R"({"error":"authorization_pending"})")};
  auto a = z.args();
  a.interval_ms = 60'000;
  a.max_poll_ms = 0;
  auto e = run(a);
  EXPECT_EQ(e.error(), "xai device code expired");
  EXPECT_EQ(z.polls.size(), 1u);
}

TEST(XaiDeviceLogin, EndpointChecks) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"https://auth.x.ai/oauth2/token", nullptr},
      {"https://X.AI/token", nullptr},
      {"https://127.0.0.1:8443/t", nullptr},
      {"http://localhost:8080/t", nullptr},
      {"http://[::1]:9000/t", nullptr},
      {"http://LOCALHOST:8080/t", "xai discovery token_endpoint must use https: "},
      {"http://auth.x.ai/t", "xai discovery token_endpoint must use https: "},
      {"https://evil.test/t", "xai discovery token_endpoint host evil.test is not on x.ai"},
      {"https://evil.test?.x.ai/t", "xai discovery token_endpoint host evil.test is not on x.ai"},
      {"https://evil.test#.x.ai", "xai discovery token_endpoint host evil.test is not on x.ai"},
      {"https://evilx.ai/t", "xai discovery token_endpoint host evilx.ai is not on x.ai"},
      {"ftp://x.ai/t", "xai discovery token_endpoint is invalid: ftp://x.ai/t"},
      {"HTTPS://x.ai/t", "xai discovery token_endpoint is invalid: "},
      {"   ", "xai discovery token_endpoint is empty"},
  };
  for (const auto& c : cases) {
    auto r = pa::check_xai_endpoint(c.url, "token_endpoint");
    if (!c.error)
      EXPECT_TRUE(r) << c.url << ": " << r.error().message();
    else
      EXPECT_EQ(r ? std::string("<ok>") : r.error().message().substr(0, std::strlen(c.error)),
                c.error)
          << c.url;
  }
  InternalXaiDeviceLoginArgs only;
  only.device_endpoint = "http://127.0.0.1:1/device";
  EXPECT_EQ(run(only).error(), "both --device-endpoint and --token-endpoint are required");
  // A discovery document naming a foreign host is refused before any device request.
  LoopbackServer bad{[](const SeenRequest&) {
    return json(200, R"({"device_authorization_endpoint":"https://evil.test/d",
                         "token_endpoint":"https://auth.x.ai/t"})");
  }};
  InternalXaiDeviceLoginArgs d;
  d.discovery_url = bad.base() + "/.well-known/openid-configuration";
  EXPECT_EQ(run(d).error(),
            "xai discovery device_authorization_endpoint host evil.test is not on x.ai");
  LoopbackServer down{[](const SeenRequest&) { return json(500, R"({"error":"x"})"); }};
  d.discovery_url = down.base() + "/c";
  EXPECT_EQ(run(d).error(), R"(xai discovery failed with status 500: {"error":"x"})");
}

TEST(XaiDeviceLoginBinary, SuccessAndFailureExitCodesWithTheirLines) {
  XaiServer s;
  s.tokens = {json(200, grant("x"))};
  dorv::test::HookRunner runner;
  auto ok = runner.run({"__xai-device-login", "--device-endpoint", s.server.base() + "/device",
                        "--token-endpoint", s.server.base() + "/token", "--interval-ms", "1"},
                       std::string());
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find(R"("event":"authorized")"), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("SECRET"), std::string::npos);

  s.tokens = {json(400, R"({"error":"access_denied"})")};
  s.polls.clear();
  auto bad = runner.run({"__xai-device-login", "--device-endpoint", s.server.base() + "/device",
                         "--token-endpoint", s.server.base() + "/token", "--interval-ms", "1"},
                        std::string());
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "xai device login: xai device authorization denied\n");
}
