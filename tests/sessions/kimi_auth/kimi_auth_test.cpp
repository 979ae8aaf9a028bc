/*
 * Runs the device-code login and the renewal of a stored login against HTTP servers on the
 * loopback interface, so the answers and their timing are under the tests' control. IdentityServer
 * scripts the replies and keeps each token request, run() collects the result and the JSON lines
 * printed, and StoreHome supplies a temporary credential store and a fixed device id. Tests of the
 * renewal first write an entry whose token endpoint is the local server, because the renewal takes
 * its address from the entry. Fake tokens carry a common marker word, so one search of an error or
 * output shows whether a token got through.
 */
#include "sessions/kimi_auth/kimi_auth.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/run_dorv.hpp"
#include "test_support/temp_home.hpp"
#include "vantor_api/loopback_server.hpp"

namespace ka = dorv::kimi_auth;
using dorv::cli::KimiDeviceLoginArgs;
using dorv::test::ScopedEnv;
using Json = nlohmann::json;
using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

namespace {

// Both values contain SECRET, which the tests search for in place of each token; a new fake token
// needs the same marker to be covered by those checks.
constexpr const char* kToken = "at-SECRET-0123456789";
constexpr const char* kRefresh = "rt-SECRET-9876543210";

Reply json(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body), {}};
}

// A scripted identity server: the device-code answer, then the token answers in order (the last
// repeated), with the time and form of every token request kept.
struct IdentityServer {
  // The answer leaves out the complete URI, the expiry and the interval, which is why the printed
  // event shows null for those three.
  Reply device = json(200, R"({"device_code":"dc-1","user_code":"ABCD-EFGH",
                              "verification_uri":"https://example.test/device"})");
  // Must hold at least one answer before the first token request, since the handler indexes it
  // without checking for an empty list.
  std::vector<Reply> tokens;
  // Guards polls, which the server's handler appends to while a test may be asking for the count.
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, SeenRequest>> polls;
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them; moving it up would let the handler touch members that are not alive.
  LoopbackServer server{[this](const SeenRequest& r) {
    if (r.target == "/device") return device;
    std::lock_guard lk(mu);
    polls.emplace_back(std::chrono::steady_clock::now(), r);
    // The request was just appended, so size minus one is its own index. With four answers the
    // third request gets tokens[2], and a fifth would get tokens[3] again.
    return tokens[std::min(polls.size() - 1, tokens.size() - 1)];
  }};
  std::size_t poll_count() {
    std::lock_guard lk(mu);
    return polls.size();
  }
  // The default interval of 1 ms keeps polling fast; a test that measures the waits passes a
  // larger one.
  KimiDeviceLoginArgs args(std::uint64_t interval_ms = 1) {
    KimiDeviceLoginArgs a;
    a.device_endpoint = server.base() + "/device";
    a.token_endpoint = server.base() + "/token";
    a.interval_ms = interval_ms;
    a.max_poll_ms = 20'000;
    return a;
  }
};

struct Run {
  common::Result<void> result;
  std::vector<Json> lines;
  std::string text;
};

// Hands the login a temporary file as its output and reads it back after the call. Each line must
// be a complete JSON document, since Json::parse throws otherwise, and must fit the 4096-byte
// buffer, or fgets would split it into two unparsable pieces.
Run run(const KimiDeviceLoginArgs& a) {
  std::FILE* f = std::tmpfile();
  Run r{ka::run_device_login(a, f), {}, {}};
  std::rewind(f);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    r.text += buf;
    r.lines.push_back(Json::parse(buf));
  }
  std::fclose(f);
  return r;
}

// error() may be read only on a failed result, so a success becomes a placeholder text that makes
// a message comparison fail readably.
std::string error_of(const Run& r) {
  return r.result ? std::string("<success>") : r.result.error().message();
}

// A home without a session bus, so the store keeps the login in its owner-only file.
struct StoreHome {
  dorv::test::TempHome home;
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  // Differs from the dev-0 that login_for writes, so a test can tell the current device id from
  // the one in the entry.
  ScopedEnv device{"DORV_KIMI_DEVICE_ID", "dev-1"};
  // A failed ASSERT here returns from this helper only; the calling test goes on with whatever the
  // store then holds.
  void store(const std::string& text) {
    ASSERT_TRUE(dorv::credential_store::write(ka::open_login_store(), text));
  }
  // Separates two outcomes: an unreadable store fails the test, while a store without an entry
  // just gives nullopt.
  std::optional<ka::KimiTokens> stored() {
    auto t = ka::load_stored_login(ka::open_login_store());
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? *t : std::nullopt;
  }
  // Gives the entry's exact text for comparing before and after. A read error and an absent entry
  // both come back as an empty string.
  std::string raw() {
    auto t = dorv::credential_store::read(ka::open_login_store());
    return t && *t ? **t : "";
  }
};

// Domain, base URL and device id differ from what a new login in these tests would use, so values
// kept from the entry can be told from values filled in afresh.
ka::KimiTokens login_for(const std::string& token_url, std::optional<std::string> refresh) {
  ka::KimiTokens t;
  t.access_token = "old-access";
  t.refresh_token = std::move(refresh);
  t.device_id = "dev-0";
  t.domain = "moonshot.ai";
  t.api_base_url = "https://api.moonshot.ai/coding";
  t.token_endpoint = token_url;
  return t;
}

}  // namespace

TEST(KimiDeviceLogin, PendingAndSlowDownThenAuthorizedPrintsTwoTokenFreeLines) {
  StoreHome home;
  IdentityServer s;
  // Pending is sent once with status 400 and once with 200, so the error field must decide, not
  // the status. The final answer has spaces around the access token and a fractional lifetime,
  // 3600.7, which is reported as 3600.
  s.tokens = {json(400, R"({"error":"authorization_pending"})"),
              json(200, R"({"error":"authorization_pending"})"),
              json(400, R"({"error":"slow_down"})"),
              json(200, std::string(R"({"access_token":" )") + kToken + R"( ","refresh_token":")" +
                            kRefresh + R"(","expires_in":3600.7,"token_type":"Bearer"})")};
  auto r = run(s.args(30));
  ASSERT_TRUE(r.result) << error_of(r);
  ASSERT_EQ(r.lines.size(), 2u);
  // Compared as raw text rather than parsed JSON, which also fixes the field order and the
  // explicit nulls.
  EXPECT_EQ(r.text.substr(0, r.text.find('\n')),
            R"({"event":"device_code","domain":"kimi.com","user_code":"ABCD-EFGH",)"
            R"("verification_uri":"https://example.test/device","verification_uri_complete":null,)"
            R"("expires_in":null,"interval":null})");
  EXPECT_EQ(r.lines[1]["event"], "authorized");
  EXPECT_EQ(r.lines[1]["details"]["expires_in"], 3600);
  EXPECT_EQ(r.lines[1]["details"]["has_refresh_token"], true);
  EXPECT_EQ(r.lines[1]["details"]["device_id"], "dev-1");
  EXPECT_EQ(r.text.find("SECRET"), std::string::npos);
  // The login is reported, not stored.
  EXPECT_EQ(home.raw(), "");

  // Four scripted answers mean four requests; the ASSERT also protects the indexing of polls
  // below.
  ASSERT_EQ(s.poll_count(), 4u);
  // Reading polls without the lock relies on run() having returned, when no token request is in
  // progress.
  const auto& form = s.polls[0].second;
  EXPECT_EQ(form.body.find("client_id="), 0u);
  EXPECT_NE(
      form.body.find("&device_code=dc-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3A"
                     "device_code"),
      std::string::npos);
  EXPECT_EQ(form.header("X-Msh-Device-Id"), "dev-1");
  EXPECT_EQ(form.header("X-Msh-Platform"), "DORV");
  // Milliseconds between the arrival of request i and the one before it. Only lower bounds are
  // checked, because a busy machine can lengthen a wait.
  auto gap = [&](int i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(s.polls[i].first -
                                                                 s.polls[i - 1].first)
        .count();
  };
  EXPECT_GE(gap(1), 30);
  EXPECT_GE(gap(2), 30);
  EXPECT_GE(gap(3), 60);  // slow_down added one interval
}

TEST(KimiDeviceLogin, FailuresEndTheRunWithTheirMessageAndNoToken) {
  StoreHome home;
  // Holds one token under a telling field name and a key-shaped string under a plain one, so
  // scrubbing by field name alone would not pass.
  const std::string leaky = std::string(R"({"message":"oops","access_token":")") + kToken +
                            R"(","note":"sk-abcdefghijkl"})";
  struct Case {
    Reply answer;
    std::string message;
  };
  // Messages are compared as prefixes, since some go on with details of the answer. The 503 with
  // an HTML body is reported as a parse failure, whereas the 500 with a JSON body is reported by
  // its status.
  const std::vector<Case> cases = {
      {json(400, R"({"error":"access_denied"})"), "kimi device authorization denied"},
      {json(400, R"({"error":"expired_token"})"), "kimi device code expired"},
      {json(400, R"({"error":"invalid_grant"})"), "kimi oauth error invalid_grant: "},
      {json(401, "{}"), "kimi token request rejected (status 401)"},
      {json(200, R"({"access_token":"  "})"), "kimi token response carries no access token"},
      {Reply{503, {{"Content-Type", "text/html"}}, "<html>down</html>", {}},
       "kimi token response: parse body (status 503): "},
      {json(500, leaky), "kimi token request failed with status 500: "},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with no recorded requests and only that case's answer.
    IdentityServer s;
    s.tokens = {c.answer};
    auto r = run(s.args());
    const std::string e = error_of(r);
    EXPECT_EQ(e.rfind(c.message, 0), 0u) << e;
    EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    EXPECT_EQ(e.find("sk-abcdefghijkl"), std::string::npos) << e;
    ASSERT_EQ(r.lines.size(), 1u) << e;  // the device-code event stays the last line
  }
  // The device-code request's own failure quotes its body scrubbed too.
  IdentityServer s;
  s.device = json(500, leaky);
  auto r = run(s.args());
  EXPECT_EQ(error_of(r).rfind("kimi device code request failed with status 500: ", 0), 0u);
  EXPECT_EQ(error_of(r).find("SECRET"), std::string::npos) << error_of(r);
  EXPECT_TRUE(r.lines.empty());
}

TEST(KimiDeviceLogin, DeadlineEndsPollingBeforeAnyTokenRequest) {
  StoreHome home;
  IdentityServer s;
  s.tokens = {json(400, R"({"error":"authorization_pending"})")};
  auto a = s.args(5);
  // With no time allowed for polling, the device code is still requested, but the run ends with
  // the expiry message before its first token request.
  a.max_poll_ms = 0;
  auto r = run(a);
  EXPECT_EQ(error_of(r), "kimi device code expired");
  EXPECT_EQ(s.poll_count(), 0u);
}

TEST(KimiDeviceLogin, ConnectionDroppedIsAFailedRequest) {
  StoreHome home;
  IdentityServer s;
  // The callback receives the connection's descriptor and shuts down both directions, so the
  // client is cut off while asking for a device code.
  s.device = Reply{200, {}, "", [](int fd) { ::shutdown(fd, SHUT_RDWR); }};
  auto r = run(s.args());
  EXPECT_EQ(error_of(r).rfind("kimi oauth", 0), 0u) << error_of(r);
}

TEST(KimiDeviceLogin, OptionChecks) {
  StoreHome home;
  EXPECT_EQ(ka::parse_domain(" AI ").value(), ka::Domain::Ai);
  EXPECT_EQ(ka::parse_domain("org").error().message(), "kimi domain must be com or ai, not org");
  struct Case {
    const char* url;
    bool ok;
  };
  // Plain http passes only for a loopback host and https only for the service's own hosts. Host
  // case is ignored but scheme case is not. The name must match as whole labels at the end of the
  // real host, so evilkimi.com fails, as does kimi.com placed before an @.
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:8080/api/token", true},
                                         {"http://LOCALHOST/x", true},
                                         {"https://127.0.0.1:8080/api/token", false},
                                         {"http://localhost.evil.test/x", false},
                                         {"https://Auth.KIMI.com/api", true},
                                         {"HTTPS://auth.kimi.com/api", false},
                                         {"https://kimi.com@evil.test/api", false},
                                         {"https://evilkimi.com/api", false}}) {
    auto r = ka::check_endpoint_override(c.url, "token");
    EXPECT_EQ(bool(r), c.ok) << c.url;
  }
  EXPECT_EQ(ka::check_endpoint_override("  ", "device_authorization").error().message(),
            "kimi endpoint device_authorization is empty");

  // Blank values count as unset: the device name falls back to dorv even though COMPUTERNAME is
  // box, and the device id is generated as 16 hex digits that a second call repeats.
  ScopedEnv blank_id("DORV_KIMI_DEVICE_ID", "   ");
  ScopedEnv host("HOSTNAME", "  ");
  ScopedEnv computer("COMPUTERNAME", "box");
  EXPECT_EQ(ka::device_name(), "dorv");
  const std::string id = ka::device_id();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ka::device_id(), id);
  ScopedEnv set_id("DORV_KIMI_DEVICE_ID", " mine ");
  EXPECT_EQ(ka::device_id(), "mine");

  // A space becomes a plus and the tilde stays, while the star and slash are percent-encoded. The
  // accented letter is encoded byte by byte from its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(ka::encode_form({{"a b", "x~y*z/é"}}), "a+b=x~y%2Az%2F%C3%A9");
}

TEST(KimiStoredLogin, RecordReadRules) {
  // Fields may come in any order, an unknown one is skipped and a null refresh token reads as
  // absent. Writing uses a fixed order and leaves the absent token out instead of writing null.
  auto ok = ka::tokens_from_json(
      R"({"token_endpoint":"t","api_base_url":"b","domain":"d","device_id":"i",)"
      R"("access_token":"a","refresh_token":null,"other":[1]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->refresh_token);
  EXPECT_EQ(ka::tokens_to_json(*ok),
            R"({"access_token":"a","device_id":"i","domain":"d","api_base_url":"b",)"
            R"("token_endpoint":"t"})");
  auto missing = ka::tokens_from_json(R"({"access_token":"a","device_id":"i","domain":"d",)"
                                      R"("api_base_url":"b"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("token_endpoint"), std::string::npos);
  // A repeated field is an error, so neither of the two access tokens is silently chosen.
  auto twice =
      ka::tokens_from_json(R"({"access_token":"a","access_token":"b","device_id":"i","domain":"d",)"
                           R"("api_base_url":"b","token_endpoint":"t"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field"), std::string::npos);
}

TEST(KimiStoredLogin, RefreshRenewsWhereTheEntryWasWrittenAndKeepsTheOldRefreshToken) {
  StoreHome home;
  IdentityServer s;
  // The answer carries no refresh token, which is the case where the stored one must be kept.
  s.tokens = {json(200, R"({"access_token":"new-access","expires_in":60})")};
  home.store(ka::tokens_to_json(login_for(s.server.base() + "/token", std::string(kRefresh))));
  KimiDeviceLoginArgs a;
  a.refresh_stored = true;
  // Taken before the run so that it can serve as a lower bound for the expiry time.
  const auto before = std::chrono::system_clock::now();
  auto r = run(a);
  ASSERT_TRUE(r.result) << error_of(r);
  ASSERT_EQ(s.poll_count(), 1u);
  // The first 10 characters are the client_id= prefix and the next 36 are the id, copied from the
  // body itself. The comparison therefore pins the id's length and all other fields, but not the
  // id's value.
  EXPECT_EQ(s.polls[0].second.body, "client_id=" + s.polls[0].second.body.substr(10, 36) +
                                        "&grant_type=refresh_token&refresh_token=" + kRefresh);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0]["event"], "refreshed");
  EXPECT_EQ(r.lines[0]["details"]["has_refresh_token"], true);
  EXPECT_EQ(r.lines[0]["details"]["domain"], "moonshot.ai");
  EXPECT_EQ(r.text.find("SECRET"), std::string::npos);
  auto t = home.stored();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "new-access");
  EXPECT_EQ(t->refresh_token, kRefresh);
  EXPECT_EQ(t->domain, "moonshot.ai");
  EXPECT_EQ(t->api_base_url, "https://api.moonshot.ai/coding");
  EXPECT_EQ(t->token_endpoint, s.server.base() + "/token");
  // The entry was written with dev-0; the renewal replaces it with the current id, while domain
  // and URLs stay as stored.
  EXPECT_EQ(t->device_id, "dev-1");
  // Truncated to whole seconds, so the stored expiry, counted from a later moment with a lifetime
  // of 60, cannot fall below this sum.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch());
  EXPECT_GE(*t->expires_at_unix, static_cast<std::uint64_t>(secs.count()) + 60);
}

TEST(KimiStoredLogin, RefreshFailuresLeaveTheEntryAndNeverQuoteATokenOrAskTwice) {
  StoreHome home;
  KimiDeviceLoginArgs a;
  a.refresh_stored = true;
  EXPECT_EQ(error_of(run(a)), "kimi credential store: no device-grant login to refresh");

  IdentityServer s;
  const std::string url = s.server.base() + "/token";
  // An absent refresh token and a blank one give different messages, and the count below shows
  // that neither reaches the server.
  home.store(ka::tokens_to_json(login_for(url, std::nullopt)));
  EXPECT_EQ(error_of(run(a)), "kimi stored login has no refresh token");
  home.store(ka::tokens_to_json(login_for(url, std::string("   "))));
  EXPECT_EQ(error_of(run(a)), "kimi token refresh: refresh token is required");
  EXPECT_EQ(s.poll_count(), 0u);

  const std::string good = ka::tokens_to_json(login_for(url, std::string(kRefresh)));
  home.store(good);
  struct Case {
    Reply answer;
    std::string message;
  };
  // The 400 answer repeats the refresh token under the unrelated name hint, so the value itself
  // has to be scrubbed wherever it appears.
  const std::vector<Case> cases = {
      {json(401, "{}"), "kimi refresh token rejected (status 401)"},
      {json(400, std::string(R"({"error":"invalid_grant","refresh_token":")") + kRefresh +
                     R"(","hint":")" + kRefresh + R"("})"),
       "kimi token refresh failed with status 400: "},
      {json(200, "not json"), "kimi refresh response: parse body: "},
      {json(200, R"({"access_token":""})"), "kimi token response carries no access token"},
  };
  for (const auto& c : cases) {
    // The server is shared, so its request count keeps growing, but a one-element list always
    // yields index 0 and hence this case's answer.
    s.tokens = {c.answer};
    auto r = run(a);
    const std::string e = error_of(r);
    EXPECT_EQ(e.rfind(c.message, 0), 0u) << e;
    EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    EXPECT_TRUE(r.lines.empty());
    // The entry was stored once before the loop, so each failed renewal must leave it unchanged
    // byte for byte for the next case.
    EXPECT_EQ(home.raw(), good);
  }

  // An entry pointing its renewal at a host outside the allowed ones is refused, not asked.
  const std::size_t asked = s.poll_count();
  home.store(ka::tokens_to_json(login_for("https://evil.test/token", std::string(kRefresh))));
  EXPECT_EQ(error_of(run(a)).rfind("kimi credential store: kimi endpoint token must be", 0), 0u);
  EXPECT_EQ(s.poll_count(), asked);
}

TEST(KimiStoredLogin, ConcurrentRefreshesTakeTurnsSoARotatedTokenIsNeverReused) {
  StoreHome home;
  std::mutex mu;
  std::string current = "rt-0";
  int issued = 0, reused = 0;
  // Accepts only the newest refresh token as current and replaces it on every request. The pause
  // comes before the lock, so renewals that overlapped would arrive with the same token and the
  // later ones would be counted as reused.
  LoopbackServer server{[&](const SeenRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(mu);
    if (r.body.find("refresh_token=" + current) == std::string::npos) ++reused;
    current = "rt-" + std::to_string(++issued);
    return json(200, R"({"access_token":"a","refresh_token":")" + current + "\"}");
  }};
  home.store(ka::tokens_to_json(login_for(server.base() + "/token", std::string("rt-0"))));
  KimiDeviceLoginArgs a;
  a.refresh_stored = true;
  std::vector<std::thread> runs;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    runs.emplace_back([&] {
      // Each thread writes to its own file, and results are checked only after all threads are
      // joined.
      std::FILE* f = std::tmpfile();
      if (ka::run_device_login(a, f)) ++ok;
      std::fclose(f);
    });
  for (auto& t : runs) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(reused, 0);
  // Three renewals in turn move the token from rt-0 through rt-1 and rt-2 to rt-3, so the last one
  // issued must be what is stored.
  EXPECT_EQ(home.stored()->refresh_token, "rt-3");
}

TEST(KimiDeviceLoginBinary, FailureExitsOneWithThePrefixAndNoTokenInAnyOutput) {
  IdentityServer s;
  // Here the token sits under id_token, a field the other cases do not use.
  s.tokens = {json(502, std::string(R"({"id_token":")") + kToken + R"("})")};
  dorv::test::HookRunner runner;
  runner.set_env("DORV_KIMI_DEVICE_ID", "dev-bin");
  // Runs the real command, so exit code, message prefix and both output streams are checked
  // together. The device-code event must still be on standard output although the token request
  // fails afterwards.
  auto out = runner.run({"__kimi-device-login", "--device-endpoint", s.server.base() + "/device",
                         "--token-endpoint", s.server.base() + "/token", "--interval-ms", "1"},
                        std::string());
  EXPECT_EQ(out.code, 1);
  EXPECT_EQ(out.err.rfind("kimi device login: kimi token request failed with status 502: ", 0), 0u)
      << out.err;
  EXPECT_EQ(out.err.find("SECRET"), std::string::npos) << out.err;
  EXPECT_EQ(out.out.find("SECRET"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find(R"("event":"device_code")"), std::string::npos) << out.out;
}
