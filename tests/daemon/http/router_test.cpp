/*
 * Drives the daemon's HTTP router over real loopback connections and checks its replies. Paths
 * under /v1/ need the right Host and the API token as a bearer header, and end in the health
 * reply, a delegate or the API routes. Other paths need the dashboard token, in a cookie or in the
 * query; the query form is answered with a redirect that sets the cookie. The fixture starts a
 * server on a free port and fills the router with small handlers whose bodies show which one ran.
 * The last test covers the JSON body and token comparison helpers without a server.
 */
#include "daemon/http/router.hpp"

#include <gtest/gtest.h>

#include "daemon/http_response/reply.hpp"
#include "test_support/http_client.hpp"

namespace dorv::daemon::http {
namespace {

namespace hr = http_response;
using test::HttpConnection;

// Both tokens are 22 characters long but differ in content, so a mix-up of the two cannot be
// caught by length alone.
constexpr const char* kApi = "api-token-0123456789ab";
constexpr const char* kDash = "dash-token-0123456789a";

// Ties a server to a router. The server's handler looks up the router through this object at each
// request, so a test may replace the router before it sends one, but the fixture must not be
// moved. Members are destroyed in reverse order, so the server goes before the router it calls.
struct Fixture {
  std::unique_ptr<Router> router;
  std::unique_ptr<http_server::Server> server;
  std::uint16_t port = 0;
  std::string host;
  Fixture() {
    // Port 0 lets the system choose a free port. The server must be bound first, because the
    // router's context needs the port that results.
    auto s = http_server::Server::bind_loopback(
        0, {}, [this](http_server::Request req) { router->handle(std::move(req)); });
    server = std::move(*s);
    port = server->port();
    host = "127.0.0.1:" + std::to_string(port);
    RouterContext ctx;
    ctx.port = port;
    ctx.api_token = kApi;
    ctx.dashboard_token = kDash;
    router = std::make_unique<Router>(ctx);
    // A delegate that takes /v1/board/ and gives everything else back.
    router->add_api_delegate(
        [](http_server::Request req, const RequestLine& l) -> std::optional<http_server::Request> {
          // Returning the request tells the router to go on looking. An empty optional says that
          // it was answered, since the request has been moved into the reply.
          if (!l.path.starts_with("/v1/board/")) return req;
          hr::respond_json(std::move(req), 200, R"({"board":true})");
          return std::nullopt;
        });
    router->set_api_routes([](http_server::Request req, const RequestLine& l) {
      // The path comes without its query, so "/v1/sessions?x=1" matches too.
      if (l.path == "/v1/sessions" && l.method == "GET")
        return hr::respond_json(std::move(req), 200, "[]");
      hr::respond_error_json(std::move(req), 404, "not_found", "API route not found");
    });
    // Replies with the path it was given, which shows that a prefix route sees the whole path and
    // not just the part after the prefix.
    router->add_dashboard_prefix_route(
        "GET", "/telemetry/by-pid/", [](http_server::Request req, const RequestLine& l) {
          hr::respond_json(std::move(req), 200, "\"" + l.path + "\"");
        });
    router->add_dashboard_route("GET", "/tools", [](http_server::Request req, const RequestLine&) {
      hr::respond_json(std::move(req), 200, R"({"tools":[]})");
    });
    router->add_dashboard_route("POST", "/gc/purge",
                                [](http_server::Request req, const RequestLine&) {
                                  hr::respond_json(std::move(req), 200, R"({"purged":true})");
                                });
    // Serves GET paths that match no dashboard route. Other methods without a match get a plain
    // text 404 instead.
    router->set_dashboard_page([](http_server::Request req, const RequestLine&) {
      hr::respond_html(std::move(req), 200, "<html>");
    });
    // Comes last, so that no request can arrive while the router is still null or half filled. It
    // is an EXPECT because ASSERT macros return and cannot be used in a constructor.
    EXPECT_TRUE(server->start("router-test").has_value());
  }
};

// One request and the exact reply it must get; type is the full Content-Type value.
struct Case {
  const char* method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // "HOST" stands for the right Host
  int status;
  std::string body;
  const char* type;
};

TEST(DaemonHttpRouter, RoutesChecksAndFixedBodies) {
  Fixture f;
  // The scheme is case-sensitive and takes exactly one space before the token. When a wrong
  // Authorization header comes first, a right one after it does not help. The Host must include
  // the port and may be the loopback address or lowercase "localhost".
  const std::string bearer = std::string("Bearer ") + kApi;
  // Spaces around a cookie pair are ignored. If the name occurs twice, a wrong value first is
  // refused even when the right one follows. A wrong token in the query does not spoil a right
  // cookie, and an empty one does not replace it.
  const std::string cookie = std::string("dorv_dashboard_token=") + kDash;
  const std::string unauthorized(kUnauthorizedBody);
  const std::string forbidden = R"({"error":"dashboard capability required"})";
  const std::string json = "application/json";
  // Only a path that starts with "/v1/", in lower case, belongs to the API side: "/v1", "/v1?x=1"
  // and "/V1/health" get the dashboard page with just the cookie. A request without the right
  // credentials gets 401 on the API side and 403 on the dashboard side. HEAD is not treated as GET
  // and ends in a 404.
  const Case cases[] = {
      {"GET",
       "/v1/health",
       {{"Host", "HOST"}, {"Authorization", bearer}},
       200,
       R"({"status":"ok","api_version":"v1"})",
       "application/json"},
      {"GET", "/v1/health", {{"Host", "HOST"}}, 401, unauthorized, "application/json"},
      {"GET",
       "/v1/health",
       {{"Host", "HOST"}, {"Authorization", "bearer " + std::string(kApi)}},
       401,
       unauthorized,
       "application/json"},
      {"GET",
       "/v1/health",
       {{"Host", "HOST"}, {"Authorization", "Bearer  " + std::string(kApi)}},
       401,
       unauthorized,
       "application/json"},
      {"GET",
       "/v1/health",
       {{"Host", "HOST"}, {"Authorization", bearer + "x"}},
       401,
       unauthorized,
       "application/json"},
      {"GET",
       "/v1/health",
       {{"Host", "HOST"}, {"Authorization", "Bearer wrong"}, {"Authorization", bearer}},
       401,
       unauthorized,
       "application/json"},
      {"GET",
       "/v1/health",
       {{"Host", "127.0.0.1"}, {"Authorization", bearer}},
       401,
       unauthorized,
       "application/json"},
      {"GET",
       "/v1/health",
       {{"Host", "LOCALHOST:PORT"}, {"Authorization", bearer}},
       401,
       unauthorized,
       "application/json"},
      {"GET",
       "/v1/health",
       {{"Host", "localhost:PORT"}, {"Authorization", bearer}},
       200,
       R"({"status":"ok","api_version":"v1"})",
       "application/json"},
      {"PUT",
       "/v1/health",
       {{"Host", "HOST"}, {"Authorization", bearer}},
       404,
       R"({"code":"not_found","message":"API route not found"})",
       "application/json"},
      {"GET",
       "/v1/health/",
       {{"Host", "HOST"}, {"Authorization", bearer}},
       404,
       R"({"code":"not_found","message":"API route not found"})",
       "application/json"},
      {"GET",
       "/v1/board/agents",
       {{"Host", "HOST"}, {"Authorization", bearer}},
       200,
       R"({"board":true})",
       "application/json"},
      {"GET",
       "/v1/sessions?x=1",
       {{"Host", "HOST"}, {"Authorization", bearer}},
       200,
       "[]",
       "application/json"},
      // The dashboard side.
      {"GET",
       "/v1",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       200,
       "<html>",
       "text/html; charset=utf-8"},
      {"GET",
       "/v1?x=1",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       200,
       "<html>",
       "text/html; charset=utf-8"},
      {"GET",
       "/V1/health",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       200,
       "<html>",
       "text/html; charset=utf-8"},
      {"GET",
       "/tools",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       200,
       R"({"tools":[]})",
       "application/json"},
      {"GET", "/tools", {{"Host", "HOST"}}, 403, forbidden, "application/json"},
      {"GET",
       "/tools",
       {{"Host", "127.0.0.1"}, {"Cookie", cookie}},
       403,
       forbidden,
       "application/json"},
      {"GET",
       "/tools",
       {{"Host", "HOST"}, {"Authorization", bearer}},
       403,
       forbidden,
       "application/json"},
      {"GET",
       "/telemetry/by-pid/12",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       200,
       "\"/telemetry/by-pid/12\"",
       "application/json"},
      {"GET", "/tools?token=", {{"Host", "HOST"}}, 403, forbidden, "application/json"},
      {"GET",
       "/tools?token=wrong",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       200,
       R"({"tools":[]})",
       "application/json"},
      {"GET",
       "/",
       {{"Host", "HOST"}, {"Cookie", "a=1; dorv_dashboard_token=x; " + cookie}},
       403,
       forbidden,
       "application/json"},
      {"GET",
       "/",
       {{"Host", "HOST"}, {"Cookie", "a=1;  " + cookie + " ;b=2"}},
       200,
       "<html>",
       "text/html; charset=utf-8"},
      {"HEAD", "/", {{"Host", "HOST"}, {"Cookie", cookie}}, 404, "", "text/plain; charset=utf-8"},
      {"POST",
       "/gc/purge",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       200,
       R"({"purged":true})",
       "application/json"},
      {"POST",
       "/elsewhere",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       404,
       "not found",
       "text/plain; charset=utf-8"},
      {"DELETE",
       "/tools",
       {{"Host", "HOST"}, {"Cookie", cookie}},
       404,
       "not found",
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpConnection conn(f.port);
    std::vector<std::pair<std::string, std::string>> headers;
    // The pair is copied so that the placeholders can be filled in without touching the table.
    // "HOST" must be the whole value, while "PORT" is replaced inside it: with port 4321,
    // "localhost:PORT" becomes "localhost:4321".
    for (auto [k, v] : c.headers) {
      if (v == "HOST") v = f.host;
      if (auto p = v.find("PORT"); p != std::string::npos) v.replace(p, 4, std::to_string(f.port));
      headers.emplace_back(k, v);
    }
    auto r = conn.request(c.method, c.target, headers);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    // Exactly one such header, so a handler's reply and the router must not both add it.
    EXPECT_EQ(r.count("Cache-Control"), 1u);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // Holds for the 401 replies too, so a browser is not prompted to show its own login box.
    EXPECT_FALSE(r.header("WWW-Authenticate").has_value());
  }
  // The table compares the body with the constant itself; this length also fails if the constant
  // changes.
  EXPECT_EQ(unauthorized.size(), 66u);
}

// The right token in the query is enough without a cookie. The reply points to the bare path, so
// the token does not stay in the address, and the other parameters are dropped with it.
TEST(DaemonHttpRouter, TheTokenParameterSetsTheCookieAndRedirectsWithoutTheQuery) {
  Fixture f;
  const std::string token = std::string("token=") + kDash;
  // Each entry holds the method and target, split below at the first space, and the expected
  // Location. The token may come first or last in the query.
  const std::pair<std::string, std::string> cases[] = {
      {"GET /?" + token, "/"},
      {"GET /tools?" + token + "&x=1", "/tools"},
      {"GET /tools?x=1&" + token, "/tools"},
      {"POST /gc/purge?" + token, "/gc/purge"},  // answered with the redirect, nothing purged
  };
  for (const auto& [line, location] : cases) {
    SCOPED_TRACE(line);
    HttpConnection conn(f.port);
    auto sp = line.find(' ');
    auto r = conn.request(line.substr(0, sp), line.substr(sp + 1), {{"Host", f.host}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.reason, "Found");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Location"), location);
    EXPECT_EQ(r.header("Set-Cookie"),
              std::string("dorv_dashboard_token=") + kDash + "; HttpOnly; SameSite=Strict; Path=/");
    ASSERT_FALSE(r.headers.empty());
    // Cache-Control is the last header the router sets (the server's framing may follow).
    std::size_t cc = 0, loc = 0, cookie = 0;
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
      if (r.headers[i].first == "Cache-Control") cc = i;
      if (r.headers[i].first == "Location") loc = i;
      if (r.headers[i].first == "Set-Cookie") cookie = i;
    }
    // The positions start at 0, so these strict comparisons also fail when Set-Cookie or
    // Cache-Control is missing.
    EXPECT_LT(loc, cookie);
    EXPECT_LT(cookie, cc);
  }
}

TEST(DaemonHttpRouter, BodiesReachRoutesCutAtTheLimit) {
  Fixture f;
  f.router = nullptr;  // replaced below before any request
  RouterContext ctx;
  ctx.port = f.port;
  ctx.api_token = kApi;
  // The running server picks up this router at the next request. It needs the same port as before,
  // because the Host header is checked against it.
  f.router = std::make_unique<Router>(ctx);
  f.router->set_api_routes([](http_server::Request req, const RequestLine&) {
    // The body must be read before the request is moved into the reply. A failed read is reported
    // as 0, which the check below would notice.
    auto body = hr::read_body(req);
    hr::respond_json(std::move(req), 200, std::to_string(body ? body->size() : 0));
  });
  HttpConnection conn(f.port);
  auto r = conn.request("POST", "/v1/anything",
                        {{"Host", f.host}, {"Authorization", std::string("Bearer ") + kApi}},
                        std::string(20000, 'x'));
  // Of the 20,000 bytes sent, the route sees the first 16,384 (16 KiB): a longer body is cut, not
  // refused.
  EXPECT_EQ(r.body, "16384");
}

TEST(DaemonHttpReply, JsonBodiesAndTokenComparison) {
  EXPECT_EQ(hr::code_message_body("not_found", "no such agent"),
            R"({"code":"not_found","message":"no such agent"})");
  // Quotes and backslashes in the message are escaped; the expected text is a raw string, so its
  // backslashes are the bytes sent.
  EXPECT_EQ(hr::code_message_body("c", "say \"hi\" \\ now"),
            R"({"code":"c","message":"say \"hi\" \\ now"})");
  EXPECT_EQ(hr::error_body("a \"b\" \\"), R"({"error":"a \"b\" \\"})");
  // The byte FF is never valid UTF-8 and cannot stand in JSON text, so the whole message is
  // replaced by "unknown".
  EXPECT_EQ(hr::error_body("\xff"), R"({"error":"unknown"})");
  EXPECT_TRUE(hr::constant_time_equals("abc", "abc"));
  EXPECT_FALSE(hr::constant_time_equals("abc", "abd"));
  // A matching start is not enough: the lengths must agree as well.
  EXPECT_FALSE(hr::constant_time_equals("abc", "abcd"));
  EXPECT_FALSE(hr::constant_time_equals("", "a"));
  // Two empty strings count as equal, so a caller that must refuse an empty token has to check for
  // that itself.
  EXPECT_TRUE(hr::constant_time_equals("", ""));
}

}  // namespace
}  // namespace dorv::daemon::http
