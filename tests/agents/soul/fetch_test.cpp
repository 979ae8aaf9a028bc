#include "agents/soul/fetch.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "agents/soul/loopback_server.hpp"
#include "agents/soul/remote_org.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::soul {
namespace {

namespace fs = std::filesystem;
using test::http_answer;
using test::LoopbackServer;

SoulBinding http_binding(const std::string& url) {
  return SoulBinding{url, SoulSourceKind::http_file, std::nullopt, 1};
}

TEST(SoulHttpFetch, ConditionalRequestsAndNotModified) {
  test::TempHome home;
  std::atomic<int> hits{0};
  LoopbackServer server([&](const test::LoopbackRequest& r) -> std::optional<std::string> {
    ++hits;
    if (r.headers.count("if-none-match") && r.headers.at("if-none-match") == "\"v1\"")
      return std::string("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
    return http_answer(200, "# persona\n", {{"ETag", "\"v1\""}});
  });
  const auto b = http_binding(server.url("/team/SOUL.md"));
  auto first = fetch_soul_source(home.path(), b, false);
  ASSERT_TRUE(first) << first.error().message();
  auto meta = cache::read_cache_meta(home.path(), cache::source_cache_key(b.source));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->etag, "\"v1\"");
  auto again = fetch_soul_source(home.path(), b, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rev, first->rev);  // confirmed, not re-committed
  // A forced fetch sends no validator and commits a new revision.
  auto forced = fetch_soul_source(home.path(), b, true);
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->rev, first->rev);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].headers.count("if-none-match"));
  EXPECT_EQ(reqs[1].headers.at("if-none-match"), "\"v1\"");
  EXPECT_FALSE(reqs[2].headers.count("if-none-match"));

  // A 304 with nothing cached has nothing to confirm.
  test::TempHome other;
  auto orphan = fetch_soul_source(other.path(), b, false);
  ASSERT_TRUE(orphan);  // no cache: no validator is sent, the 200 is taken
  LoopbackServer always304([](const test::LoopbackRequest&) -> std::optional<std::string> {
    return std::string("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
  });
  auto none = fetch_soul_source(other.path(), http_binding(always304.url("/x.md")), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "received 304 Not Modified with no cached snapshot");
}

TEST(SoulHttpFetch, AnswersThatAreRefused) {
  test::TempHome home;
  const std::string limit(cache::kSoulFileLimit, 'a');
  LoopbackServer server([&](const test::LoopbackRequest& r) -> std::optional<std::string> {
    if (r.target == "/404.md") return http_answer(404, "no");
    if (r.target == "/500.md") return http_answer(500, "boom");
    if (r.target == "/html-type.md")
      return http_answer(200, "# x", {{"Content-Type", "Text/HTML; charset=utf-8"}});
    if (r.target == "/html-body.md") return http_answer(200, "  \n<HTML><body>");
    if (r.target == "/bom.md") return http_answer(200, "\xEF\xBB\xBF<html>");
    if (r.target == "/binary.md") return http_answer(200, "\xff\xfe");
    if (r.target == "/exact.md") return http_answer(200, limit);
    if (r.target == "/over.md") return http_answer(200, limit + "a");
    if (r.target == "/empty.md") return http_answer(200, "");
    if (r.target == "/moved.md")
      return std::string(
          "HTTP/1.1 302 Found\r\nLocation: /exact.md\r\nConnection: close\r\n"
          "Content-Length: 0\r\n\r\n");
    if (r.target == "/loop.md")
      return std::string(
          "HTTP/1.1 302 Found\r\nLocation: /loop.md\r\nConnection: close\r\n"
          "Content-Length: 0\r\n\r\n");
    if (r.target == "/slow.md") return std::nullopt;
    return http_answer(200, "# ok");
  });
  auto err = [&](const std::string& path) {
    auto r = fetch_soul_source(
        home.path(), http_binding(server.url(path)), false,
        FetchLimits{std::chrono::milliseconds(700), std::chrono::milliseconds(500), 5});
    return r ? std::string("ok") : r.error().message();
  };
  const auto u = [&](const std::string& p) { return server.url(p); };
  EXPECT_EQ(err("/404.md"), "HTTP 404 fetching `" + u("/404.md") + "`");
  EXPECT_EQ(err("/500.md"), "HTTP 500 fetching `" + u("/500.md") + "`");
  EXPECT_EQ(err("/html-type.md"), "`" + u("/html-type.md") +
                                      "` returned HTML (`text/html; charset=utf-8`), not a SOUL.md "
                                      "file; pass a raw markdown URL or a git repository URL");
  EXPECT_EQ(err("/html-body.md"),
            "`" + u("/html-body.md") + "` appears to be an HTML page, not a SOUL.md file");
  EXPECT_EQ(err("/bom.md"), "ok");
  EXPECT_EQ(err("/binary.md"), "`" + u("/binary.md") + "` is not valid UTF-8 markdown");
  EXPECT_EQ(err("/exact.md"), "ok");
  EXPECT_EQ(err("/over.md"), "`" + u("/over.md") + "` exceeds the 1048576 byte SOUL.md size limit");
  EXPECT_EQ(err("/empty.md"), "ok");
  EXPECT_EQ(err("/moved.md"), "ok");
  EXPECT_TRUE(err("/loop.md").starts_with("HTTP fetch failed for `" + u("/loop.md") + "`: "));
  EXPECT_TRUE(err("/slow.md").starts_with("HTTP fetch failed for `" + u("/slow.md") + "`: "));
  // A failed fetch leaves a good cached copy alone.
  const auto key = cache::source_cache_key(u("/exact.md"));
  auto before = cache::read_cache_meta(home.path(), key);
  ASSERT_TRUE(before);
  EXPECT_EQ(err("/exact.md"), "ok");
}

TEST(SoulHttpFetch, PasswordInAStoredSourceIsRefused) {
  test::TempHome home;
  auto r = fetch_soul_source(home.path(), http_binding("http://u:secret@127.0.0.1:1/x.md"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

TEST(SoulOrgProbe, OnlyADefiniteAbsenceIsRemembered) {
  test::TempHome home;
  std::string mode;
  LoopbackServer server([&](const test::LoopbackRequest&) -> std::optional<std::string> {
    if (mode == "404") return http_answer(404, "");
    if (mode == "500") return http_answer(500, "");
    if (mode == "slow") return std::nullopt;
    if (mode == "empty") return http_answer(200, "");
    return http_answer(200, "# Acme soul\n", {{"ETag", "\"a\""}});
  });
  const auto source = *remote_org::default_org_git_url("acme");
  const auto key = cache::source_cache_key(source);
  const FetchLimits fast{std::chrono::milliseconds(500), std::chrono::milliseconds(300),
                                     3, std::chrono::seconds(4)};
  auto probe = [&](const std::string& m) {
    mode = m;
    return remote_org::probe_org_soul(home.path(), "acme", server.url("/acme/.github/HEAD/SOUL.md"),
                                      std::nullopt, fast);
  };
  EXPECT_FALSE(probe("500"));
  EXPECT_FALSE(cache::read_cache_meta(home.path(), key));
  EXPECT_FALSE(probe("404"));
  auto marked = cache::read_cache_meta(home.path(), key);
  ASSERT_TRUE(marked);
  EXPECT_NE(marked->not_found_at_unix, 0u);
  // Within six hours of the marker no request is made.
  const auto before = server.requests().size();
  EXPECT_FALSE(probe("200"));
  EXPECT_EQ(server.requests().size(), before);

  test::TempHome fresh;
  mode = "empty";
  EXPECT_FALSE(
      remote_org::probe_org_soul(fresh.path(), "acme", server.url("/x"), std::nullopt, fast));
  EXPECT_NE(cache::read_cache_meta(fresh.path(), key)->not_found_at_unix, 0u);

  // A probe that timed out is not a definite absence, but the next launches skip it for a while
  // instead of waiting for the same time-out each.
  test::TempHome offline;
  mode = "slow";
  const auto slow_start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      remote_org::probe_org_soul(offline.path(), "acme", server.url("/x"), std::nullopt, fast));
  EXPECT_GE(std::chrono::steady_clock::now() - slow_start, std::chrono::milliseconds(400));
  EXPECT_FALSE(cache::read_cache_meta(offline.path(), key));
  const auto asked = server.requests().size();
  mode = "200";
  EXPECT_FALSE(
      remote_org::probe_org_soul(offline.path(), "acme", server.url("/x"), std::nullopt, fast));
  EXPECT_EQ(server.requests().size(), asked);

  // A found soul whose git clone fails is committed from the raw file.
  test::TempHome third;
  mode = "200";
  auto got = remote_org::probe_org_soul(third.path(), "Acme", server.url("/x"),
                                        std::string("http://127.0.0.1:1/acme/.github"), fast);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, source);
  EXPECT_EQ(test::slurp(got->soul_path), "# Acme soul\n");
}

}  // namespace
}  // namespace dorv::soul
