/*
 * Checks the server settings document from three sides: parsing and section checks on literal
 * text, the cache-aware load with a scripted fetch, and an HTTP fetch from a loopback server. The
 * load tests share a fixture that keeps a cache file and an attempt marker in a temporary
 * directory and counts fetches. Such a test first sets the file ages, then calls
 * load_with_refresh, and joins the returned thread before it reads what a refresh left behind.
 */
#include "common/error.hpp"
#include "route/server_settings/load.hpp"

#include <utime.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "route/route_env.hpp"
#include "test_support/temp_dir.hpp"
#include "vantor_api/loopback_server.hpp"

namespace dorv::server_settings {
namespace {

using Json = nlohmann::ordered_json;

// A negative age stamps the file in the future: -30 sets a time thirty seconds ahead of the clock.
void set_mtime(const std::filesystem::path& p, std::int64_t seconds_ago) {
  struct utimbuf t;
  t.actime = t.modtime = static_cast<time_t>(::time(nullptr) - seconds_ago);
  ::utime(p.c_str(), &t);
}
using dorv::test::slurp;

TEST(ServerSettingsDocument, BuiltInCopyPassesEveryCheck) {
  auto sections = parse_document(builtin_document());
  ASSERT_TRUE(sections) << sections.error().message();
  // A check returns nullopt when the section is acceptable, and the ASSERT keeps a missing section
  // from being dereferenced.
  for (const auto& c : section_checks()) {
    auto it = sections->find(std::string(c.name));
    ASSERT_NE(it, sections->end()) << c.name;
    EXPECT_EQ(c.check(*it), std::nullopt) << c.name;
  }
  EXPECT_EQ(builtin_model_contexts().at("qwen/qwen3-32b"), 40960u);
  EXPECT_TRUE(builtin_document().ends_with("}\n"));
}

TEST(ServerSettingsDocument, Frame) {
  EXPECT_EQ(parse_document("[]").error().message(), "the document root is not an object");
  // 1.0 equals an integer but is stored as a floating-point JSON number, so it is refused like the
  // string and the negative value.
  for (const char* bad : {R"({"schema_version":1.0})", R"({"schema_version":"1"})",
                          R"({"schema_version":-1})", R"({})"})
    EXPECT_EQ(parse_document(bad).error().message(),
              "schema_version is missing or not a non-negative integer")
        << bad;
  EXPECT_EQ(parse_document(R"({"schema_version":2,"sections":{}})").error().message(),
            "unsupported schema_version 2; this build supports 1..=1");
  EXPECT_EQ(parse_document(R"({"schema_version":1,"sections":[]})").error().message(),
            "sections is missing or not an object");
  // One byte over the limit. Blanks are no JSON either, so the message also shows that the size is
  // judged before the text is parsed.
  EXPECT_EQ(parse_document(std::string(65537, ' ')).error().message(),
            "document is 65537 bytes; the limit is 65536");
}

TEST(ServerSettingsDocument, SectionChecks) {
  for (const char* ok : {"0.171.0", "65535.0.0"})
    EXPECT_TRUE(read_codex_compatibility(Json{{"client_version", ok}})) << ok;
  // In turn: two parts, four parts, a leading zero, a suffix, a sign, an empty part, and a first
  // part one above 65535.
  for (const char* bad :
       {"0.171", "0.171.0.1", "00.171.0", "0.171.0-beta", "+1.2.3", "1..3", "65536.0.0"})
    EXPECT_EQ(read_codex_compatibility(Json{{"client_version", bad}}).error().message(),
              "expected a numeric Codex CLI release version")
        << bad;
  EXPECT_TRUE(read_deepseek(Json::array({"deepseek-flash", "deepseek-v4-pro[1m]"})));
  EXPECT_FALSE(read_deepseek(Json::array({"deepseek-flash"})));
  EXPECT_EQ(
      read_deepseek(Json{{"default_model", "claude-sonnet"}, {"subagent_model", "deepseek-x"}})
          .error()
          .message(),
      "default_model is not a DeepSeek model ID");
  // The [1m] suffix is accepted after a model ID, as in the array above, but is no ID by itself.
  EXPECT_EQ(read_deepseek(Json{{"default_model", "deepseek-x"}, {"subagent_model", "[1m]"}})
                .error()
                .message(),
            "subagent_model is not a DeepSeek model ID");
  // The prefix has 9 characters, so this ID is 9 + 56 = 65 characters long and is refused for its
  // length alone.
  EXPECT_FALSE(read_deepseek(Json{{"default_model", "deepseek-" + std::string(56, 'a')},
                                  {"subagent_model", "deepseek-x"}}));
  EXPECT_EQ(read_model_contexts(Json{{"a b", 5000}}).error().message(),
            "model id \"a b\" contains characters outside the wire-ID charset");
  EXPECT_EQ(read_model_contexts(Json{{"x/y", 999}}).error().message(),
            "x/y: context window 999 outside 1000..=10000000");
  EXPECT_TRUE(read_model_contexts(Json{{"x/y", 10000000}}));
  // 1.5e6 lies inside the allowed range; it fails because it is a floating-point number.
  EXPECT_FALSE(read_model_contexts(Json{{"x/y", 1.5e6}}));
  EXPECT_FALSE(read_model_contexts(Json{{"x/y", -5}}));
}

TEST(ServerSettingsMerge, SectionBySection) {
  Json last = {{"deepseek", {{"default_model", "deepseek-a"}, {"subagent_model", "deepseek-b"}}},
               {"model_contexts", {{"x/y", 5000}}}};
  Json served = {{"codex_compatibility", {{"client_version", "1.2.3"}}},
                 {"deepseek", {{"default_model", "claude-x"}, {"subagent_model", "deepseek-b"}}},
                 {"per_turn_effort", nullptr},
                 {"extra", 5}};
  // A served section that fails its check is replaced whole by the last good one: subagent_model
  // was fine, yet deepseek-a returns with it. A null section is dropped without being reported, an
  // unknown one passes through, and model_contexts is not carried over because the served document
  // lacks it.
  auto [merged, rejected] = merge_with_last_good(served, last);
  EXPECT_EQ(
      merged.dump(),
      R"({"codex_compatibility":{"client_version":"1.2.3"},"deepseek":{"default_model":"deepseek-a","subagent_model":"deepseek-b"},"extra":5})");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].section, "deepseek");
  EXPECT_NE(encode_document(merged).find("\n  \"sections\": {"), std::string::npos);
  EXPECT_FALSE(encode_document(merged).ends_with("\n"));
}

// home has to be declared before cache and marker, whose initializers read its path.
struct LoadFixture : ::testing::Test {
  test::TempDir home;
  std::filesystem::path cache = home.path() / "server-settings.json";
  std::filesystem::path marker = home.path() / "server-settings.json.last-attempt";
  std::string served =
      R"({"schema_version":1,"sections":{"deepseek":{"default_model":"deepseek-s","subagent_model":"deepseek-s"}},"other":1})";
  int fetches = 0;
  // The callback captures the fixture and reads served when it runs, so a test can still change
  // the text after building the config. The fetch can run on the returned thread and fetches is a
  // plain int, so join before reading the counter.
  LoadConfig config(std::chrono::milliseconds wait = std::chrono::milliseconds(750)) {
    LoadConfig c;
    c.cache_path = cache;
    c.now_seconds = ::time(nullptr);
    c.url = "u";
    c.fetch = [this](const std::string&) -> common::Result<std::string> {
      ++fetches;
      return served;
    };
    c.refresh_wait = wait;
    return c;
  }
  // The cache names deepseek-c and the served text deepseek-s, which tells a test whose content it
  // is looking at.
  void write_cache(std::int64_t age) {
    std::ofstream(cache)
        << R"({"schema_version":1,"sections":{"deepseek":{"default_model":"deepseek-c","subagent_model":"deepseek-c"}}})";
    set_mtime(cache, age);
  }
  static void join(std::optional<std::jthread>& t) {
    if (t) t->join();
  }
};

TEST_F(LoadFixture, FreshCacheAndRecentAttemptMakeNoFetch) {
  // At 600 seconds the cache is still fresh, so no attempt is made and no marker appears.
  write_cache(600);
  auto [doc, t] = load_with_refresh(config());
  EXPECT_EQ(doc.source, ServerSettingsSource::Cached);
  EXPECT_FALSE(t);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // At 1200 seconds the cache is stale, but the attempt marked 300 seconds ago holds back another
  // fetch.
  write_cache(1200);
  std::ofstream(marker).close();
  set_mtime(marker, 300);
  auto [doc2, t2] = load_with_refresh(config());
  EXPECT_EQ(doc2.source, ServerSettingsSource::Cached);
  EXPECT_EQ(fetches, 0);
}

TEST_F(LoadFixture, StaleCacheIsRefreshedAndRewritten) {
  write_cache(1200);
  auto [doc, t] = load_with_refresh(config());
  join(t);
  EXPECT_EQ(doc.source, ServerSettingsSource::Served);
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(std::filesystem::exists(marker));
  auto text = slurp(cache);
  EXPECT_NE(text.find("deepseek-s"), std::string::npos);
  // Only the known frame is written back: the top-level member beside sections does not reach the
  // cache.
  EXPECT_EQ(text.find("other"), std::string::npos);
  auto again = parse_document(text);
  ASSERT_TRUE(again);
}

TEST_F(LoadFixture, FutureModificationTimes) {
  // A time 30 seconds ahead passes as fresh, while 120 seconds ahead counts as stale; otherwise a
  // wrong clock could hold off refreshes for long.
  write_cache(-30);
  EXPECT_EQ(load_with_refresh(config()).first.source, ServerSettingsSource::Cached);
  EXPECT_EQ(fetches, 0);
  write_cache(-120);
  auto [doc, t] = load_with_refresh(config());
  join(t);
  EXPECT_EQ(fetches, 1);
}

TEST_F(LoadFixture, RejectedDocumentKeepsTheCache) {
  write_cache(1200);
  served = R"({"schema_version":2,"sections":{}})";
  auto before = slurp(cache);
  auto [doc, t] = load_with_refresh(config());
  join(t);
  EXPECT_EQ(doc.source, ServerSettingsSource::Cached);
  EXPECT_EQ(slurp(cache), before);
}

TEST_F(LoadFixture, CorruptCacheAndSlowRefresh) {
  // 70000 blanks are over the size limit and no JSON, so the built-in copy is the only source
  // left. The load waits 50 ms for a fetch that takes 400 ms; the 350 ms bound lies between the
  // two and fails if the load waits for the fetch.
  std::ofstream(cache) << std::string(70000, ' ');
  auto cfg = config(std::chrono::milliseconds(50));
  cfg.fetch = [](const std::string&) -> common::Result<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return common::fail("late");
  };
  auto start = std::chrono::steady_clock::now();
  auto [doc, t] = load_with_refresh(cfg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  EXPECT_EQ(doc.source, ServerSettingsSource::BuiltIn);
  join(t);
}

TEST(ServerSettingsFetch, LoopbackServerAndCaps) {
  using vantor_test::Reply;
  std::string body =
      R"({"schema_version":1,"sections":{"codex_compatibility":{"client_version":"9.8.7"}}})";
  vantor_test::LoopbackServer server([&](const vantor_test::SeenRequest& r) {
    if (r.target == "/big") return Reply{200, {}, std::string(200000, 'x')};
    return Reply{200, {}, body};
  });
  // The included route environment switches the feature off for the process, so the variable is
  // cleared before fetching.
  test::ScopedEnv on("DORV_SERVER_SETTINGS", std::nullopt);
  test::ScopedEnv url("DORV_SERVER_SETTINGS_URL", server.base() + "/doc");
  EXPECT_EQ(fetch_codex_client_version(), "9.8.7");
  // The read stops one byte past the 65536 limit, which is enough for parse_document to recognise
  // an oversized body.
  EXPECT_EQ(fetch_url_text(server.base() + "/big")->size(), 65537u);
  // Blanks and letter case are ignored in the off value, while a word such as "disabled" leaves
  // the feature on.
  test::ScopedEnv off("DORV_SERVER_SETTINGS", " OFF ");
  EXPECT_FALSE(feature_enabled());
  EXPECT_EQ(fetch_codex_client_version(), std::nullopt);
  test::ScopedEnv yes("DORV_SERVER_SETTINGS", "disabled");
  EXPECT_TRUE(feature_enabled());
  // A blank URL counts as unset, so an https address is used in its place.
  test::ScopedEnv blank("DORV_SERVER_SETTINGS_URL", "   ");
  EXPECT_EQ(settings_url().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace dorv::server_settings
