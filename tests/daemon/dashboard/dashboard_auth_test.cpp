// The checks in front of every route of the dashboard port, and the small pieces around them.
#include <gtest/gtest.h>

#include <set>

#include "daemon/api_session_http/daemon_env.hpp"
#include "daemon/dashboard_auth/capability_token.hpp"
#include "daemon/http/ui.hpp"
#include "daemon/http_response/reply.hpp"

namespace hr = dorv::daemon::http_response;

// Both length and alphabet are pinned, since the token travels in URLs, cookies and headers, where
// characters such as `+`, `/` or `=` could need escaping.
TEST(DashboardAuth, TokensAre22UrlSafeCharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto made = dorv::daemon::dashboard_auth::new_capability_token();
    ASSERT_TRUE(made);
    const std::string t = *made;
    ASSERT_EQ(t.size(), 22u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(t);
  }
  // The set drops duplicates, so 50 entries means that no two of the 50 tokens were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(DashboardAuth, HostCheck) {
  struct Case {
    std::optional<std::string_view> host;
    bool ok;
  };
  for (auto [host, ok] :
       {Case{"127.0.0.1:4242", true}, Case{"localhost:4242", true}, Case{"[::1]:4242", false},
        Case{"127.0.0.1", false}, Case{"localhost:4243", false}, Case{"localhost:04242", false},
        Case{"LOCALHOST:4242", false}, Case{"localhost.:4242", false},
        Case{"localhost:4242 ", false}, Case{"evil.test:4242", false}, Case{std::nullopt, false}})
    EXPECT_EQ(hr::is_local_host(host, 4242), ok) << host.value_or("<none>");
}

// The scheme is case-sensitive and exactly one space precedes the token. Dropping the first
// character (21 left) or appending one (23) must fail, so neither a partial match nor a prefix
// match is enough.
TEST(DashboardAuth, BearerCheck) {
  const std::string token = "abcdefghijklmnopqrstuv";
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  for (const auto& [header, ok] :
       {Case{"Bearer " + token, true}, Case{"bearer " + token, false},
        Case{"Bearer  " + token, false}, Case{"Bearer " + token + " ", false},
        Case{"Bearer " + token.substr(1), false}, Case{"Bearer " + token + "w", false},
        Case{"Bearer ", false}, Case{std::nullopt, false}})
    EXPECT_EQ(hr::has_bearer_token(header, token), ok) << header.value_or("<none>");
}

// Either source is enough: a wrong query value doesn't veto a right cookie. Among cookies of this
// name only the first counts, so WRONG followed by TOKEN fails. Blanks around a cookie are
// trimmed, but values aren't percent-decoded, so `TOKE%4E` doesn't match although it decodes to
// TOKEN.
TEST(DashboardAuth, CapabilityFromQueryOrFirstCookie) {
  const std::string t = "TOKEN";
  struct Case {
    std::optional<std::string_view> query;
    std::optional<std::string_view> cookie;
    bool ok;
  };
  for (auto [query, cookie, ok] : {
           Case{"TOKEN", std::nullopt, true},
           Case{"WRONG", "dorv_dashboard_token=TOKEN", true},
           Case{std::nullopt, "a=1; dorv_dashboard_token=TOKEN ;b=2", true},
           Case{std::nullopt, "dorv_dashboard_token=WRONG; dorv_dashboard_token=TOKEN", false},
           Case{std::nullopt, "xdorv_dashboard_token=TOKEN", false},
           Case{std::nullopt, "dorv_dashboard_token", false},
           Case{"", std::nullopt, false},
           Case{"TOKE%4E", std::nullopt, false},
           Case{std::nullopt, std::nullopt, false},
       })
    EXPECT_EQ(hr::has_dashboard_capability(t, query, cookie), ok)
        << query.value_or("-") << " / " << cookie.value_or("-");
}

// Names are compared with case, so the lower-case variant stays, and the remaining variables keep
// their order.
TEST(DashboardAuth, DaemonHttpVariablesAreStrippedExactly) {
  auto kept =
      dorv::daemon::api_session_http::strip_daemon_http_env({{"DORV_DAEMON_HTTP_SERVER", "x"},
                                                             {"PATH", "/bin"},
                                                             {"DORV_DAEMON_HTTP_TOKEN", "t"},
                                                             {"dorv_daemon_http_token", "kept"}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first, "PATH");
  EXPECT_EQ(kept[1].first, "dorv_daemon_http_token");
}

// The result is the offset just past the blank line, where the body starts: 15 characters of
// status line plus 4 of line ends give 19. Bare newlines work too, while a single line break gives
// no result.
TEST(DashboardAuth, FindHeadEnd) {
  EXPECT_EQ(dorv::daemon::http::find_head_end("HTTP/1.1 200 OK\r\n\r\n{}"), 19u);
  EXPECT_EQ(dorv::daemon::http::find_head_end("a\n\nb"), 3u);
  EXPECT_FALSE(dorv::daemon::http::find_head_end("a\r\nb"));
}
