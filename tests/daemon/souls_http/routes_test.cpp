/*
 * Drives the soul routes through a route fixture over a temporary home directory. Each test first
 * puts state on disk, such as a saved configuration, a committed cache entry or files written over
 * them, then sends requests and checks status, headers and JSON. Resolve reports the configured
 * souls, content serves single cached files under an allow list, and refresh selects souls to
 * fetch. One fixture outlives the changes made within a test, so later calls also show that the
 * routes pick up new files without being rebuilt.
 */
#include "daemon/souls_http/routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/soul/cache.hpp"
#include "daemon/api_session_http/route_fixture.hpp"
#include "test_support/temp_home.hpp"

namespace dorv::daemon::souls_http {
namespace {

namespace fs = std::filesystem;
using api_session_http::RouteFixture;
using Json = nlohmann::json;

const auto put = dorv::test::write_file;

// Members are built in declaration order and destroyed in reverse. home has to come before fx,
// because the delegate is given its path, and the directory then also outlasts the routes that
// read it.
struct SoulsRoutes : ::testing::Test {
  test::TempHome home;
  RouteFixture fx{[this](http::Router& r) { r.add_api_delegate(souls_delegate(home.path())); }};
};

TEST_F(SoulsRoutes, ResolveReadsTheCacheOnly) {
  // With nothing configured the answer is still a 200, holding an empty list and a null directive.
  auto none = fx.call("GET", "/v1/souls/resolve?cwd=" + home.path().string());
  ASSERT_EQ(none.status, 200) << none.body;
  auto j = Json::parse(none.body);
  EXPECT_TRUE(j["souls"].empty());
  EXPECT_TRUE(j["directive"].is_null());
  EXPECT_EQ(none.header("Cache-Control"), "no-store");
  EXPECT_EQ(fx.call("POST", "/v1/souls/resolve").status, 405);

  test::TempDir mine;
  put(mine.path() / "SOUL.md", "# mine");
  put(mine.path() / "skills" / "review" / "SKILL.md", "---\nname: Review\n---\n");
  soul::SoulsConfig c;
  // A local_dir soul needs no refresh first: the next call resolves it straight after the
  // configuration is saved.
  c.default_binding =
      soul::SoulBinding{mine.path().string(), soul::SoulSourceKind::local_dir, std::nullopt, 1};
  ASSERT_TRUE(soul::save_souls_config(home.path(), c));
  auto got = fx.call("GET", "/v1/souls/resolve?cwd=" + home.path().string());
  ASSERT_EQ(got.status, 200);
  j = Json::parse(got.body);
  ASSERT_EQ(j["souls"].size(), 1u);
  EXPECT_EQ(j["souls"][0]["scope"], "default");
  EXPECT_EQ(j["souls"][0]["kind"], "local_dir");
  EXPECT_EQ(j["souls"][0]["skills"][0]["slug"], "review");
  EXPECT_TRUE(j["directive"].get<std::string>().starts_with("Active soul: read "));

  // A broken souls.json is dropped for the default configuration (and named in the log).
  put(home.path() / ".dorv" / "souls.json", "{\"version\": ");
  // The truncated text has replaced the configuration saved above, so the soul that resolved a
  // moment ago is gone.
  auto broken = fx.call("GET", "/v1/souls/resolve?cwd=" + home.path().string());
  ASSERT_EQ(broken.status, 200) << broken.body;
  EXPECT_TRUE(Json::parse(broken.body)["souls"].empty());
}

TEST_F(SoulsRoutes, ContentIsConfinedToTheAllowList) {
  soul::SoulBinding b{"https://h/soul.md", soul::SoulSourceKind::http_file, std::nullopt, 1};
  // Fills the cache as though the body had been downloaded, so no server is needed. The key it
  // returns is the one the content URLs carry.
  auto loaded = soul::cache::commit_fetched_body(home.path(), b, "# served\n", std::nullopt);
  ASSERT_TRUE(loaded);
  const auto key = loaded->key;
  auto ok = fx.call("GET", "/v1/souls/content/" + key + "/SOUL.md");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "# served\n");
  // The relative path is percent-decoded as the board decodes path segments.
  EXPECT_EQ(fx.call("GET", "/v1/souls/content/" + key + "/SOUL%2emd").body, "# served\n");
  EXPECT_EQ(ok.header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(ok.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(ok.header("Cache-Control"));

  // Files the meta allows but that break the rules on disk.
  auto meta = *soul::cache::read_cache_meta(home.path(), key);
  // The files go into the current revision's directory and the meta is rewritten to list them,
  // which takes a request past the allow list and on to the size and file type checks. unlisted.md
  // stays off the list to show that being on disk is not enough.
  const auto content =
      soul::cache::souls_cache_root(home.path()) / key / "revs" / meta.current_rev / "content";
  // The limit is inclusive: kSoulFileLimit bytes are served, one more gives a 404.
  put(content / "big.md", std::string(soul::cache::kSoulFileLimit + 1, 'x'));
  put(content / "exact.md", std::string(soul::cache::kSoulFileLimit, 'x'));
  // The target is an allowed regular file in the same directory, so the refusal has to come from
  // looking at the link itself.
  fs::create_symlink(content / "SOUL.md", content / "link.md");
  put(content / "unlisted.md", "x");
  meta.allowed_relpaths = {"SOUL.md", "big.md", "exact.md", "link.md"};
  put(soul::cache::meta_json_path(home.path(), key), soul::cache::serialize_meta(meta));

  struct Row {
    std::string path;
    int status;
    std::string message;
  };
  // Malformed requests get 400, well-formed ones that cannot be served get 404. Percent-encoding
  // does not hide a step upwards: ..%2FSOUL.md stands for ../SOUL.md. Thirty-two capital A's are
  // no valid key, while thirty-two c's are valid but have no entry.
  const std::vector<Row> rows = {
      {"/v1/souls/content/" + key + "/big.md", 404, "file exceeds size limit"},
      {"/v1/souls/content/" + key + "/link.md", 404, "not a regular file"},
      {"/v1/souls/content/" + key + "/unlisted.md", 404, "path not in soul manifest allowlist"},
      {"/v1/souls/content/" + key + "/..%2FSOUL.md", 400, "invalid relative path"},
      {"/v1/souls/content/" + key + "/a//b", 400, "invalid relative path"},
      {"/v1/souls/content/" + std::string(32, 'A') + "/SOUL.md", 400, "invalid cache key"},
      {"/v1/souls/content/" + std::string(32, 'c') + "/SOUL.md", 404, "soul not cached"},
      {"/v1/souls/content/" + key, 400, "expected /v1/souls/content/<key>/<relpath>"},
      {"/v1/souls/content/", 400, "expected /v1/souls/content/<key>/<relpath>"},
  };
  for (const auto& r : rows) {
    auto got = fx.call("GET", r.path);
    EXPECT_EQ(got.status, r.status) << r.path;
    EXPECT_EQ(Json::parse(got.body)["message"], r.message) << r.path;
  }
  EXPECT_EQ(fx.call("GET", "/v1/souls/content/" + key + "/exact.md").body.size(),
            soul::cache::kSoulFileLimit);
  EXPECT_EQ(fx.call("GET", "/v1/souls/other").status, 404);
}

TEST_F(SoulsRoutes, RefreshSelectsAndWaits) {
  EXPECT_EQ(fx.call("GET", "/v1/souls/refresh").status, 405);
  // A body of white space is read as a request without filters, not as bad JSON; it fails only
  // because nothing is configured yet.
  auto none = fx.call("POST", "/v1/souls/refresh", "  \n");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Json::parse(none.body)["message"], "no configured soul matches refresh request");
  auto bad = fx.call("POST", "/v1/souls/refresh", R"({"force":true,"extra":1})");
  EXPECT_EQ(bad.status, 400);
  auto msg = Json::parse(bad.body)["message"].get<std::string>();
  EXPECT_TRUE(msg.starts_with("invalid refresh payload: ")) << msg;
  EXPECT_NE(msg.find("extra"), std::string::npos);
  // Shorter white space gave a 404 above, so the 413 for these 1,048,586 bytes shows that the size
  // is checked before the content is.
  auto huge = fx.call("POST", "/v1/souls/refresh", std::string((1 << 20) + 10, ' '));
  EXPECT_EQ(huge.status, 413);

  test::TempDir mine;
  put(mine.path() / "SOUL.md", "# mine");
  soul::SoulsConfig c;
  c.default_binding =
      soul::SoulBinding{mine.path().string(), soul::SoulSourceKind::local_dir, std::nullopt, 1};
  // Nothing is expected to listen on this loopback port, so the fetch fails without leaving the
  // machine.
  c.orgs["acme"] = soul::SoulBinding{"http://127.0.0.1:1/acme.md", soul::SoulSourceKind::http_file,
                                     std::nullopt, 1};
  ASSERT_TRUE(soul::save_souls_config(home.path(), c));
  // The value of wait is matched without regard to case, and a null key selects as if it were
  // absent, so both souls run. The default comes first in the results, and the failed fetch of the
  // second leaves the overall status at "ok".
  auto waited = fx.call("POST", "/v1/souls/refresh?wait=TRUE", R"({"key":null})");
  ASSERT_EQ(waited.status, 200) << waited.body;
  auto j = Json::parse(waited.body);
  EXPECT_EQ(j["status"], "ok");
  ASSERT_EQ(j["results"].size(), 2u);
  EXPECT_TRUE(j["results"][0]["ok"]);
  EXPECT_EQ(j["results"][0]["soul_path"], (mine.path() / "SOUL.md").string());
  EXPECT_FALSE(j["results"][1]["ok"]);
  EXPECT_TRUE(j["results"][1]["error"].get<std::string>().starts_with("HTTP fetch failed"));
  // Without wait the reply is a 202 that lists what was scheduled, not how it went. The name is
  // trimmed and matched without regard to case, so "  ACME " finds "acme".
  auto by_org = fx.call("POST", "/v1/souls/refresh", R"({"org":"  ACME "})");
  ASSERT_EQ(by_org.status, 202);
  j = Json::parse(by_org.body);
  ASSERT_EQ(j["scheduled"].size(), 1u);
  EXPECT_EQ(j["scheduled"][0]["key"], soul::cache::source_cache_key(c.orgs["acme"].source));
}

}  // namespace
}  // namespace dorv::daemon::souls_http
