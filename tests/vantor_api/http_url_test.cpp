/*
 * Pins down URL parsing, path normalisation and redirect-target resolution with tables of exact
 * results. Accepted rows compare every parsed field, and refused rows compare the whole message
 * and the error kind. Because texts are compared in full, rewording a parser message breaks these
 * tests.
 */
#include "vantor_api/http_url.hpp"

#include <gtest/gtest.h>

using namespace vantor_api;
using namespace vantor_api::http_url;

namespace {
constexpr const char* kAscii =
    "HTTP URL host must be ASCII; IDNA and percent-encoded hosts are not converted";
constexpr const char* kScheme = "HTTP URL scheme or embedded credentials rejected";
constexpr const char* kInvalid = "invalid HTTP URL";
}  // namespace

TEST(HttpUrl, ParsesAndNormalises) {
  struct Case {
    const char* in;
    const char* host;
    // Expected request target: a missing path becomes "/", a fragment is dropped and a bare "?" is
    // kept. A single quote stays raw in the path but turns into %27 in the query.
    const char* pq;
    uint16_t port;
    bool https, explicit_port;
  } cases[] = {
      {"HTTPS://SomeHost/a b?q=<x>", "somehost", "/a%20b?q=%3Cx%3E", 443, true, false},
      {"http://h:8080", "h", "/", 8080, false, true},
      {"https://h:443/", "h", "/", 443, true, false},
      {"http://h:80/x", "h", "/x", 80, false, false},
      {"http://h/p#frag", "h", "/p", 80, false, false},
      {"http://h/p?", "h", "/p?", 80, false, false},
      {"http://h/a/./b/../c", "h", "/a/c", 80, false, false},
      {"http://h?x=1", "h", "/?x=1", 80, false, false},
      {"http://[::1]:9/q'{}", "[::1]", "/q'%7B%7D", 9, false, true},
      {"http://h/?a'b", "h", "/?a%27b", 80, false, false},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    // ASSERT ends the test here because the checks below dereference u.
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path_and_query, c.pq) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->is_https, c.https) << c.in;
    EXPECT_EQ(u->has_explicit_port, c.explicit_port) << c.in;
  }
}

TEST(HttpUrl, RefusesWithExactMessages) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"http://user:pw@h/", kScheme}, {"https://user@h/", kScheme},
      {"ftp://h/", kScheme},          {"/x", kScheme},
      {"http://bücher.de/", kAscii},  {"http://ex%61mple/", kAscii},
      {"http:///x", kInvalid},        {"http://h:abc/", kInvalid},
      {"http://a b/", kInvalid},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.msg) << c.in;
    EXPECT_EQ(u.error().kind, common::IoKind::InvalidData);
  }
}

TEST(HttpUrl, NormalizePathExamples) {
  // A final "." or ".." leaves a trailing slash, ".." at the root is absorbed, and empty segments
  // survive.
  EXPECT_EQ(normalize_path("/a/./b/../c"), "/a/c");
  EXPECT_EQ(normalize_path("/a/b/.."), "/a/");
  EXPECT_EQ(normalize_path("/.."), "/");
  EXPECT_EQ(normalize_path("/a//b"), "/a//b");
  EXPECT_EQ(normalize_path("/a/."), "/a/");
  EXPECT_EQ(normalize_path("/"), "/");
}

TEST(HttpUrl, ResolveLocation) {
  auto cur = parse("https://h/a/b?x=1");
  ASSERT_TRUE(cur);
  // The reference replaces everything after the last slash of /a/b and drops the old query.
  EXPECT_EQ(resolve_location(*cur, "c"), "https://h/a/c");
  EXPECT_EQ(resolve_location(*cur, "?y=2"), "https://h/a/b?y=2");
  EXPECT_EQ(resolve_location(*cur, "//other/z"), "https://other/z");
  EXPECT_EQ(resolve_location(*cur, ""), "https://h/a/b?x=1");
  EXPECT_EQ(resolve_location(*cur, "/root#f"), "https://h/root");
  // Resolution passes a foreign scheme through unchanged; it is parse, on the next line, that
  // refuses it.
  EXPECT_EQ(resolve_location(*cur, "ftp://h/x"), "ftp://h/x");
  EXPECT_EQ(parse(resolve_location(*cur, "ftp://h/x")).error().message(), kScheme);
  EXPECT_EQ(*to_uri(*parse("http://H:8080/a")), "http://h:8080/a");
}
