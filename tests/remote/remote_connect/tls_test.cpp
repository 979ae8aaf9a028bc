#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "remote/remote_connect/connection.hpp"
#include "remote/remote_connect/loopback_listener.hpp"
#include "remote/remote_connect/python_service.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::remote_connect::transport {
namespace {

using namespace std::chrono_literals;

// A root only this test trusts, and a server certificate for "localhost" signed by it.
struct TestPki {
  test::TempDir dir{"remote-tls"};
  bool ok = false;
  TestPki() {
    const std::string d = dir.path().string();
    test::write_file(dir.path() / "ext.cnf",
                     "subjectAltName=DNS:localhost,DNS:remote-service.invalid\n");
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string cmd =
        "cd " + d + " && openssl req -x509" + key +
        "-keyout ca.key -out ca.pem -days 2 -subj /CN=dorv-test-root >/dev/null 2>&1 && "
        "openssl req" +
        key +
        "-keyout srv.key -out srv.csr -subj /CN=localhost >/dev/null 2>&1 && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
        "-days 2 -extfile ext.cnf >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  std::string file(const char* name) const { return (dir.path() / name).string(); }
};

RemoteSession session_for(const std::string& host, int port) {
  RemoteSession s;
  s.origin = *parse_remote_origin("https://" + host + ":" + std::to_string(port));
  s.session.session_id = "s-1";
  s.session.keyword = "ABCDE-FGH23";
  s.session.client_token = "hc_" + std::string(20, 'a');
  s.session.ws_url =
      "wss://" + host + ":" + std::to_string(port) + "/ws/client?token=" + s.session.client_token;
  return s;
}

std::string transient(const common::Result<std::unique_ptr<RemoteConnection>, ConnectFailure>& c) {
  if (c) return "connected";
  if (auto* t = std::get_if<Transient>(&c.error())) return t->message;
  return "other failure";
}

TEST(RemoteTls, VerifiedAgainstATestOnlyRoot) {
  TestPki pki;
  ASSERT_TRUE(pki.ok) << "openssl is needed";
  test_service::PythonService svc("ws_service.py", "plain",
                                  {pki.file("srv.pem"), pki.file("srv.key")});
  ASSERT_GT(svc.port(), 0);

  // Without the root the service's certificate is not trusted.
  tls::add_test_root_file(std::nullopt);
  EXPECT_EQ(transient(connect_remote(session_for("localhost", svc.port()))),
            "remote TLS handshake failed");

  tls::add_test_root_file(pki.file("ca.pem"));
  {
    auto c = connect_remote(session_for("localhost", svc.port()));
    ASSERT_TRUE(c) << transient(c);
    Message hello;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = receive(**c);
      ASSERT_TRUE(m) << m.error().message();
      if (*m) {
        hello = **m;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(hello.data, R"({"type": "hello"})");
    ASSERT_TRUE(send(**c, Message{Message::Kind::text, "over tls", std::nullopt}));
    std::optional<Message> echo;
    while (!echo && std::chrono::steady_clock::now() < until) {
      auto m = receive(**c);
      ASSERT_TRUE(m) << m.error().message();
      if (*m) echo = **m;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->data, "echo:over tls");
    close_with_budget(**c, 1000, "", 2s);
  }
  // The certificate names "localhost", not the address: host-name verification refuses it.
  EXPECT_EQ(transient(connect_remote(session_for("127.0.0.1", svc.port()))),
            "remote TLS handshake failed");
  tls::add_test_root_file(std::nullopt);
}

// Every racer runs its own handshake: a first candidate that stalls in TLS does not hold up the
// second, a stalled one alone ends at the connect deadline, and a failed handshake's text is kept
// for the caller.
TEST(RemoteTls, EachRacerRunsItsOwnHandshake) {
  TestPki pki;
  ASSERT_TRUE(pki.ok) << "openssl is needed";
  test_service::PythonService svc("ws_service.py", "plain",
                                  {pki.file("srv.pem"), pki.file("srv.key")});
  ASSERT_GT(svc.port(), 0);
  tls::add_test_root_file(pki.file("ca.pem"));
  std::uint16_t silent_port = 0;
  // It completes TCP but never speaks TLS.
  const int silent = test_service::loopback_listener(silent_port);
  auto at = [](int p) { return *SocketAddress::parse("127.0.0.1:" + std::to_string(p)); };
  {
    Race race({at(silent_port), at(svc.port())}, std::chrono::steady_clock::now() + 20s,
              "localhost");
    bool timed_out = true;
    auto w = race.next(20s, timed_out);
    ASSERT_TRUE(w) << race.last_failure();
    EXPECT_EQ(w->address, at(svc.port()));
    EXPECT_TRUE(w->tls);
    w->tls.reset();
    ::close(w->fd);
  }
  {
    Race stalled({at(silent_port)}, std::chrono::steady_clock::now() + 1s, "localhost");
    bool timed_out = true;
    EXPECT_FALSE(stalled.next(30s, timed_out));
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(stalled.last_failure().empty());
  }
  {
    Race wrong({at(svc.port())}, std::chrono::steady_clock::now() + 20s, "127.0.0.1");
    bool timed_out = true;
    EXPECT_FALSE(wrong.next(30s, timed_out));
    EXPECT_EQ(wrong.last_failure(), "remote TLS handshake failed");
  }
  ::close(silent);
  tls::add_test_root_file(std::nullopt);
}

// The service's HTTPS requests are verified against the roots remote connect trusts (here a test
// root) and resolve the service host through the session's resolver: a name no resolver knows is
// reached at the session's pinned peer.
TEST(RemoteTls, ServiceRequestsUseTheSessionsResolverAndRoots) {
  TestPki pki;
  ASSERT_TRUE(pki.ok) << "openssl is needed";
  test_service::PythonService svc("remote_service.py", "ok",
                                  {pki.file("srv.pem"), pki.file("srv.key")});
  ASSERT_GT(svc.port(), 0);
  test::ScopedEnv window("DORV_REMOTE_STARTUP_WINDOW_SECS", "5");
  test::ScopedEnv require("DORV_REMOTE_REQUIRE_E2E", std::nullopt);
  const std::string port = std::to_string(svc.port());
  tls::add_test_root_file(pki.file("ca.pem"));
  auto origin = *parse_remote_origin("https://localhost:" + port);
  auto s = create_remote_session(origin, "full");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->session.ws_url.substr(0, 6), "wss://");
  EXPECT_EQ(poll_remote_status(origin, *s), "expired");

  auto hidden = *parse_remote_origin("https://remote-service.invalid:" + port);
  RemoteSession h = *s;
  h.origin = hidden;
  h.peer_slot = std::make_shared<PeerSlot>();
  h.resolver = std::make_shared<ResolverState>();
  EXPECT_FALSE(poll_remote_status(hidden, h));
  h.peer_slot->set(SocketAddress::parse("127.0.0.1:" + port));
  EXPECT_EQ(poll_remote_status(hidden, h), "expired");

  tls::add_test_root_file(std::nullopt);
  EXPECT_FALSE(poll_remote_status(origin, *s));
  auto untrusted = create_remote_session(origin, "full");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "could not create remote session");
}

}  // namespace
}  // namespace dorv::remote_connect::transport
