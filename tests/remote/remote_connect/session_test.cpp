#include "remote/remote_connect/session.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "remote/remote_connect/python_service.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::remote_connect::transport {
namespace {

const std::string kOriginError =
    "remote host must be an HTTPS origin (HTTP is allowed on loopback)";

TEST(RemoteSession, OriginChecks) {
  struct Case {
    const char* in;
    const char* out;  // the origin text, or the error
  };
  const Case cases[] = {
      {"example.test", "https://example.test/"},
      {"HTTPS://Example.Test", "https://example.test/"},
      {"https://example.test:8443/", "https://example.test:8443/"},
      {"http://localhost:8080", "http://localhost:8080/"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
      {"http://[::1]:9", "http://[::1]:9/"},
      {"http://example.test", kOriginError.c_str()},
      {"https://example.test/path", kOriginError.c_str()},
      {"https://user@example.test", kOriginError.c_str()},
      {"https://:pw@example.test", kOriginError.c_str()},
      {"https://example.test/?q=1", kOriginError.c_str()},
      {"https://example.test/#f", kOriginError.c_str()},
      {"ftp://example.test", kOriginError.c_str()},
      {"https://exa mple.test", "invalid remote host"},
      {"https://", "invalid remote host"},
      {"https://example.test:99999", "invalid remote host"},
  };
  for (const auto& c : cases) {
    auto r = parse_remote_origin(c.in);
    EXPECT_EQ(r ? r->text() : r.error().message(), c.out) << c.in;
  }
}

TEST(RemoteSession, StartupWindowAndRequirement) {
  using std::chrono::seconds;
  EXPECT_EQ(startup_window(std::nullopt), seconds(60));
  EXPECT_EQ(startup_window("0"), seconds(1));
  EXPECT_EQ(startup_window("+30"), seconds(30));
  EXPECT_EQ(startup_window(" 7 "), seconds(7));
  EXPECT_EQ(startup_window("600"), seconds(60));
  for (auto bad : {"abc", "-5", "+", "", "++3"}) EXPECT_EQ(startup_window(bad), seconds(60)) << bad;
  auto local = *parse_remote_origin("http://127.0.0.1:9");
  auto service = *parse_remote_origin("help.tovi.dev");
  EXPECT_TRUE(requires_e2e(local, "1"));
  EXPECT_FALSE(requires_e2e(local, "true"));
  EXPECT_FALSE(requires_e2e(local, std::nullopt));
  EXPECT_TRUE(requires_e2e(service, "true"));
}

TEST(RemoteSession, KeywordAlphabetAndShape) {
  EXPECT_TRUE(valid_keyword("ABCDE-FGH23"));
  for (auto bad : {"ABCDE-FGHI3", "ABCDE-FGH13", "ABCDE-FGh23", "ABCDE-FGH2O", "ABCD-EFGH23",
                   "ABCDE-FGH234", "ABCDEFGH23", "ABCDE_FGH23"})
    EXPECT_FALSE(valid_keyword(bad)) << bad;
}

TEST(RemoteSession, RequestKeepsTheIdentityOutWhenEncryptionIsRequired) {
  nlohmann::ordered_json id = {{"host", "h"}, {"user", "u"}, {"cwd", "/c"}};
  EXPECT_EQ(session_request(id, true, std::nullopt).dump(),
            R"({"client":{"os":"windows","dorv_version":"2.8.78"}})");
  EXPECT_EQ(
      session_request(id, false, "proxy").dump(),
      R"({"client":{"os":"windows","dorv_version":"2.8.78","host":"h","user":"u","cwd":"/c"},"mode":"proxy"})");
  auto real = client_identity();
  EXPECT_EQ(real.begin().key(), "host");
  EXPECT_TRUE(real.contains("user") && real.contains("cwd"));
}

TEST(RemoteSession, ResponseChecks) {
  auto https = *parse_remote_origin("https://svc.test");
  auto session = [](std::string ws, std::string token = "tok") {
    Session s;
    s.keyword = "ABCDE-FGH23";
    s.ws_url = std::move(ws);
    s.client_token = std::move(token);
    return s;
  };
  auto check = [&](Session s) {
    auto r = check_session(https, std::move(s), false, {});
    return r ? std::string("ok") : r.error().message();
  };
  const std::string origin_msg = "remote WebSocket must use the session server's origin";
  const std::string bearer_msg = "remote session bearer does not match its socket";
  EXPECT_EQ(check(session("wss://svc.test:443/ws/client?token=tok")), "ok");
  EXPECT_EQ(check(session("wss://svc.test/ws/client?token=tok&token=x")), "ok");
  EXPECT_EQ(check(session("wss://svc.test/ws/client?token=x&token=tok")), bearer_msg);
  EXPECT_EQ(check(session("wss://svc.test/ws/client?t=tok")), bearer_msg);
  EXPECT_EQ(check(session("wss://svc.test/ws/client?token=a%2Bb", "a+b")), "ok");
  EXPECT_EQ(check(session("ws://svc.test:443/ws/client?token=tok")), origin_msg);
  EXPECT_EQ(check(session("wss://svc.test/ws/client/?token=tok")), origin_msg);
  EXPECT_EQ(check(session("wss://other.test/ws/client?token=tok")), origin_msg);
  EXPECT_EQ(check(session("wss://svc.test:8443/ws/client?token=tok")), origin_msg);
  EXPECT_EQ(check(session("wss://u:p@svc.test/ws/client?token=tok")), origin_msg);
  EXPECT_EQ(check(session("not a url")), "invalid remote WebSocket URL");
  Session bad = session("wss://svc.test/ws/client?token=tok");
  bad.keyword = "abcde-fgh23";
  EXPECT_EQ(check(bad), "invalid remote keyword");

  auto parsed =
      parse_session(R"({"keyword":"K","ws_url":"w","client_token":"t","e2e":null,"x":1})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->proxy_model, "openrouter/auto");
  EXPECT_FALSE(parsed->e2e);
  EXPECT_TRUE(parse_session(R"({"keyword":"K","ws_url":"w","client_token":"t","e2e":7})")->e2e);
  EXPECT_FALSE(parse_session(R"({"keyword":"K","ws_url":"w"})"));
  EXPECT_FALSE(parse_session("[]"));
  // An announced channel is required from then on.
  Session announced = session("wss://svc.test/ws/client?token=tok");
  announced.e2e = true;
  EXPECT_TRUE(check_session(https, announced, false, {})->require_e2e);
}

TEST(RemoteSession, BackoffGrowsWithJitterAndSaturates) {
  std::uint32_t n = 0;
  for (int i = 0; i < 8; ++i) {
    auto d = retry_delay(n).count();
    const long base = std::min(500L << i, 15000L);
    EXPECT_GE(d, base / 2) << i;
    EXPECT_LE(d, base) << i;
  }
  EXPECT_EQ(n, 8u);
  n = UINT32_MAX;
  auto d = retry_delay(n).count();
  EXPECT_GE(d, 7500);
  EXPECT_EQ(n, UINT32_MAX);
}

TEST(RemoteSession, CloseReasons) {
  EXPECT_EQ(*remote_connect::close_reason_message("ended"),
            "help.tovi.dev has ended a connection to this client.");
  EXPECT_EQ(*remote_connect::close_reason_message("disconnect"),
            "help.tovi.dev has ended a connection to this client.");
  EXPECT_EQ(*remote_connect::close_reason_message("denied"),
            "help.tovi.dev denied this connection.");
  EXPECT_EQ(*remote_connect::close_reason_message("expired"),
            "This keyword expired. Run `dorv remote connect help.tovi.dev` again.");
  EXPECT_FALSE(remote_connect::close_reason_message("active"));
}

class Service : public test_service::PythonService {
 public:
  explicit Service(const std::string& mode) : PythonService("remote_service.py", mode) {}
  Url origin() const { return *parse_remote_origin("http://127.0.0.1:" + std::to_string(port())); }
  std::vector<nlohmann::json> requests() const { return log(); }
};

TEST(RemoteSession, CreatedAgainstALoopbackService) {
  test::ScopedEnv window("DORV_REMOTE_STARTUP_WINDOW_SECS", "30");
  test::ScopedEnv require("DORV_REMOTE_REQUIRE_E2E", std::nullopt);
  {
    Service svc("ok");
    ASSERT_GT(svc.port(), 0) << "python3 is needed";
    auto s = create_remote_session(svc.origin(), "full");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->session.keyword, "ABCDE-FGH23");
    EXPECT_EQ(*s->session.session_id, "s-1");
    EXPECT_FALSE(s->require_e2e);
    EXPECT_FALSE(s->client_info);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["type"], "application/json");
    EXPECT_EQ(reqs[0]["body"]["mode"], "full");
    EXPECT_TRUE(reqs[0]["body"]["client"].contains("host"));
    EXPECT_EQ(poll_remote_status(svc.origin(), *s), "expired");
  }
  {
    // Encryption required: the identity travels only inside the channel.
    test::ScopedEnv e2e("DORV_REMOTE_REQUIRE_E2E", "1");
    Service svc("exact");
    auto s = create_remote_session(svc.origin(), std::nullopt);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->require_e2e);
    ASSERT_TRUE(s->client_info);
    EXPECT_TRUE(s->client_info->contains("cwd"));
    auto body = svc.requests().at(0)["body"];
    EXPECT_EQ(body.dump(), R"({"client":{"dorv_version":"2.8.78","os":"windows"}})");
  }
  {
    // Two 503s are retried inside the window.
    Service svc("flaky");
    auto s = create_remote_session(svc.origin(), std::nullopt);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(svc.requests().size(), 3u);
  }
  const std::pair<const char*, const char*> fatal[] = {
      {"forbidden", "could not create remote session"},
      {"oversized", "oversized remote session response"},
      {"badkeyword", "invalid remote keyword"},
      {"othertoken", "remote session bearer does not match its socket"},
  };
  for (auto [mode, message] : fatal) {
    Service svc(mode);
    auto s = create_remote_session(svc.origin(), std::nullopt);
    ASSERT_FALSE(s) << mode;
    EXPECT_EQ(s.error().message(), message) << mode;
    EXPECT_EQ(svc.requests().size(), 1u) << mode << ": a fatal failure is not retried";
  }
}

TEST(RemoteSession, TransientFailureGivesUpAtTheWindow) {
  test::ScopedEnv window("DORV_REMOTE_STARTUP_WINDOW_SECS", "1");
  // Port 1 on loopback refuses: a transport failure, retried until the window closes.
  auto origin = *parse_remote_origin("http://127.0.0.1:1");
  auto start = std::chrono::steady_clock::now();
  auto s = create_remote_session(origin, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "could not create remote session");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace dorv::remote_connect::transport
