/*
 * Builds the server and router in the order they depend on each other, then sends each test
 * request over its own connection with the Host and Authorization headers filled in.
 */
#pragma once
// A router on a real loopback server with a bearer token, for the API-session route tests.
#include <functional>
#include <memory>
#include <string>

#include "daemon/http/router.hpp"
#include "test_support/http_client.hpp"

namespace dorv::daemon::api_session_http {

struct RouteFixture {
  // Declared before server, so it is destroyed after it; the server's handler uses this pointer.
  std::unique_ptr<http::Router> router;
  std::unique_ptr<http_server::Server> server;
  std::string host;
  explicit RouteFixture(const std::function<void(http::Router&)>& install) {
    // Port 0 lets the system pick a free port. The handler reads router only when a request
    // arrives, so router must be set before start.
    auto s = http_server::Server::bind_loopback(
        0, {}, [this](http_server::Request r) { router->handle(std::move(r)); });
    server = std::move(*s);
    http::RouterContext ctx;
    ctx.port = server->port();
    ctx.api_token = "tok";
    host = "127.0.0.1:" + std::to_string(ctx.port);
    router = std::make_unique<http::Router>(ctx);
    install(*router);
    (void)server->start("api-route-test");
  }
  test::HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    test::HttpConnection c(server->port());
    extra.emplace_back("Host", host);
    extra.emplace_back("Authorization", "Bearer tok");
    return c.request(method, target, extra, body);
  }
};

}  // namespace dorv::daemon::api_session_http
