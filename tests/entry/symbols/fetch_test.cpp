/*
 * Runs the symbol fetcher against a loopback HTTP server and checks how each kind of answer is
 * reported. The handler picks its reply from the request path, so one server covers success, 404,
 * other statuses, redirects and a body that is cut short. A result is one of three alternatives:
 * the bytes, not found, or a failure with a text. A second test covers header removal by name and
 * needs no server.
 */
#include "entry/symbols/fetch.hpp"

#include <gtest/gtest.h>

#include "vantor_api/http.hpp"
#include "vantor_api/loopback_server.hpp"

namespace dorv::symbols {
namespace {

using vantor_test::Reply;
using vantor_test::SeenRequest;

TEST(SymbolsFetch, Outcomes) {
  vantor_test::LoopbackServer server([](const SeenRequest& r) {
    if (r.target == "/missing") return Reply{404, {}, "nope"};
    if (r.target == "/forbidden") return Reply{403, {}, ""};
    if (r.target == "/empty") return Reply{200, {}, ""};
    if (r.target.rfind("/hop", 0) == 0) {
      // `/hopN` redirects to `/hopN-1` until `/hop0` answers, so N is the number of redirects:
      // `/hop5` takes six requests.
      int n = std::stoi(r.target.substr(4));
      if (n == 0) return Reply{200, {}, "end"};
      return Reply{302, {{"Location", "/hop" + std::to_string(n - 1)}}, ""};
    }
    if (r.target == "/broken") {
      Reply rep;
      // A raw reply writes its own bytes to the socket. It promises 100 bytes and sends 7, which
      // must surface as a failure and not as a short body.
      rep.raw = [](int fd) {
        vantor_test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
      };
      return rep;
    }
    return Reply{200, {}, "bytes"};
  });
  auto url = [&](const char* p) { return server.base() + p; };
  EXPECT_TRUE(std::holds_alternative<FetchNotFound>(fetch_url_bytes(url("/missing"))));
  EXPECT_EQ(std::get<FetchFailure>(fetch_url_bytes(url("/forbidden"))).text,
            url("/forbidden") + ": status code 403");
  // An empty body with status 200 is a success with no bytes, distinct from not found.
  EXPECT_EQ(std::get<std::string>(fetch_url_bytes(url("/empty"))), "");
  EXPECT_EQ(std::get<std::string>(default_fetcher()(url("/file"))), "bytes");
  EXPECT_EQ(std::get<std::string>(fetch_url_bytes(url("/hop5"))), "end");
  // Five redirects are followed and the sixth is refused, so these two lines pin the limit from
  // both sides.
  EXPECT_NE(std::get<FetchFailure>(fetch_url_bytes(url("/hop6"))).text.find("too many redirects"),
            std::string::npos);
  EXPECT_TRUE(std::holds_alternative<FetchFailure>(fetch_url_bytes(url("/broken"))));
}

TEST(SymbolsFetch, HeaderRemovalByNames) {
  vantor_api::http::Headers h = {{"Authorization", "a"},
                                 {"Accept", "b"},
                                 {"COOKIE", "c"},
                                 {"cookie2", "d"},
                                 {"AUTHORİZATION", "e"}};
  // Matching ignores case for ASCII letters only and compares whole names: `COOKIE` goes,
  // `cookie2` stays, and the name with the dotted capital İ is not folded into `authorization`.
  // What remains keeps its order.
  std::string_view names[] = {"authorization", "cookie"};
  vantor_api::http::remove_headers(h, names);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].first, "Accept");
  EXPECT_EQ(h[1].first, "cookie2");
  EXPECT_EQ(h[2].first, "AUTHORİZATION");
}

}  // namespace
}  // namespace dorv::symbols
