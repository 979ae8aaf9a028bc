/*
 * Runs the client against a local TLS server to check that an unknown certificate fails, that a
 * configured anchor makes it pass, and that a redirect from HTTPS to HTTP is refused. The anchor
 * is set through a free function rather than on a client, so teardown resets it before deleting
 * the directory that holds the PEM file.
 */
#include <gtest/gtest.h>

#include "tls_server.hpp"
#include "vantor_api/http.hpp"

using namespace vantor_api;
using namespace vantor_api::http;
using vantor_test::Reply;

namespace {

struct Https : ::testing::Test {
  std::filesystem::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-https-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    set_trust_anchor_file(std::nullopt);
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

TEST_F(Https, TrustSeamAndUntrustedCertificate) {
  vantor_test::TlsServer tls([](const std::string&) { return Reply{200, {}, "secure", {}}; }, dir);
  auto untrusted = execute_blocking(default_get_request(tls.base() + "/"));
  ASSERT_FALSE(untrusted);
  ASSERT_NE(untrusted.error().transport_error(), nullptr);

  set_trust_anchor_file(tls.cert_file().string());
  auto r = execute_blocking(default_get_request(tls.base() + "/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->into_string(), "secure");
}

TEST_F(Https, RedirectToHttpIsRefused) {
  vantor_test::LoopbackServer plain([](const vantor_test::SeenRequest&) {
    return Reply{200, {}, "plain", {}};
  });
  // Declared before tls, whose handler captures it by reference, so the server thread is joined
  // before this string dies.
  std::string target = plain.base() + "/";
  vantor_test::TlsServer tls(
      [&](const std::string&) {
        return Reply{302, {{"Location", target}}, "", {}};
      },
      dir);
  set_trust_anchor_file(tls.cert_file().string());
  auto r = execute_blocking(default_get_request(tls.base() + "/start"));
  ASSERT_FALSE(r);
  // execute_blocking puts the requested URL before the message; send below returns the bare text.
  EXPECT_EQ(r.error().message(), tls.base() + "/start: HTTP redirect would downgrade HTTPS");

  HttpTransportConfig cfg;
  cfg.max_redirects = 2;
  auto c = TransportClient::create(async_engine::shared_engine(), cfg);
  auto t = c->send({tls.base() + "/start", {}, "", HttpMethod::Get});
  EXPECT_EQ(t.error().message(), "HTTP redirect would downgrade HTTPS");
  // The refusal came before any request reached the redirect target.
  EXPECT_TRUE(plain.seen().empty());
}
