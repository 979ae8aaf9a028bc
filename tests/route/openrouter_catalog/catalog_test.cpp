/*
 * Tests the OpenRouter catalog from raw JSON limits through validation, loading and refresh to the
 * model notes and the cheapest listing built on it. row() makes one valid model record and doc()
 * wraps records into a catalog document, so a test can spoil one field and compare the exact
 * error. Tests that load or refresh point DORV_DAEMON_STATE_DIR at a temporary directory, which
 * keeps the cache private to them. Refresh and probe tests also redirect an origin to a loopback
 * server and must put it back. The expected fallback is a fresh cache, then a download, then the
 * stale cache, then the embedded copy.
 */
#include "route/openrouter_catalog/catalog.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/download/bounded_json.hpp"
#include "route/openrouter_catalog/notes.hpp"
#include "route/route_env.hpp"
#include "test_support/temp_dir.hpp"
#include "vantor_api/loopback_server.hpp"

namespace dorv::openrouter_catalog {
namespace {

using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

// The defaults must pass validation as they stand, so that a test changing one field sees only
// that field's error. The provider is the part before the slash; without a slash find() gives npos
// and the whole ID is used, so the provider stays non-empty and the bad ID is what gets reported.
nlohmann::ordered_json row(std::string id, double in, double out, bool eligible = true) {
  return {{"id", id},
          {"name", "N " + id},
          {"provider", id.substr(0, id.find('/'))},
          {"context_length", 32000},
          {"input_price_per_token", in},
          {"output_price_per_token", out},
          {"supports_tools", true},
          {"supports_text_input", true},
          {"supports_text_output", true},
          {"supports_reasoning", false},
          {"supports_vision", false},
          {"eligible_for_coding", eligible},
          {"ineligibility_reasons", nlohmann::ordered_json::array()}};
}

std::string doc(std::vector<nlohmann::ordered_json> rows, int schema = 1) {
  nlohmann::ordered_json d = {{"schema_version", schema},
                              {"generated_at", "2027-01-01T00:00:00Z"},
                              {"source", "https://openrouter.ai/api/v1/models"},
                              {"models", rows}};
  return d.dump();
}

// Backdates a file relative to the current time, so cache age can be tested without waiting.
void set_mtime(const std::filesystem::path& p, std::int64_t seconds_ago) {
  struct utimbuf t;
  t.actime = t.modtime = static_cast<time_t>(::time(nullptr) - seconds_ago);
  ::utime(p.c_str(), &t);
}

TEST(BoundedJson, LimitsAndShape) {
  // The limit is inclusive and counts raw bytes: "[1]" fits in 3, while the trailing space in the
  // next case makes 4 and fails even though it is only whitespace.
  EXPECT_EQ(dorv::download::parse_bounded_json("[1]", 3)->dump(), "[1]");
  EXPECT_EQ(dorv::download::parse_bounded_json("[1] ", 3).error().message(),
            "document is 4 bytes; the limit is 3");
  // A byte order mark is dropped at the start only; after the document, as in the next check, it
  // makes the parse fail.
  EXPECT_EQ(dorv::download::parse_bounded_json("\xEF\xBB\xBF{}", 100)->dump(), "{}");
  EXPECT_FALSE(dorv::download::parse_bounded_json("{}\xEF\xBB\xBF", 100));
  EXPECT_TRUE(dorv::download::parse_bounded_json("{}\r\n", 100));
  EXPECT_NE(
      dorv::download::parse_bounded_json("{} x", 100).error().message().find("trailing characters"),
      std::string::npos);
  // rfind with position 0 matches only at the very start, so this is a prefix test and 0 means it
  // matched.
  EXPECT_EQ(
      dorv::download::parse_bounded_json("{}\xff", 100).error().message().rfind("not UTF-8: ", 0),
      0u);
  EXPECT_NE(dorv::download::parse_bounded_json("", 100).error().message().find("EOF"),
            std::string::npos);
  // 129 opening and 129 closing brackets are 258 bytes, far below the 1000-byte limit, so nesting
  // depth is the only thing that can fail here.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_NE(
      dorv::download::parse_bounded_json(deep, 1000).error().message().find("recursion limit"),
      std::string::npos);
}

TEST(CatalogValidation, Rules) {
  EXPECT_TRUE(validate_catalog(doc({row("a/b", 0, 0)})));
  // Each row has one fault, and the whole message is compared, so the cases also pin which rule
  // reports it.
  struct Case {
    nlohmann::ordered_json r;
    std::string error;
  } cases[] = {
      {row("a b", 0, 0), "invalid OpenRouter wire ID \"a b\""},
      {row(std::string(129, 'a'), 0, 0),
       "invalid OpenRouter wire ID \"" + std::string(129, 'a') + "\""},
      {[] {
         auto r = row("x/y", 0, 0);
         // 999 fails the check on the context length itself. The next case, 15999, passes that
         // check but is too short for a row marked eligible for coding, so it fails as a
         // contradiction instead.
         r["context_length"] = 999;
         return r;
       }(),
       "x/y has invalid name, provider, or context length"},
      {[] {
         auto r = row("x/y", 0, 0);
         r["context_length"] = 15999;
         return r;
       }(),
       "x/y has inconsistent coding eligibility"},
      {[] {
         auto r = row("x/y", 0, 0);
         // A null price means unknown, not zero: a price of 0 is accepted for an eligible row,
         // null is not.
         r["output_price_per_token"] = nullptr;
         return r;
       }(),
       "x/y is eligible without known input and output prices"},
      {row("x/y", -1e-9, 0), "x/y has invalid input price"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_catalog(doc({c.r})).error().message(), c.error);
  // Negative zero is not less than zero, so it passes where -1e-9 is refused.
  auto neg_zero = row("x/y", -0.0, 0);
  EXPECT_TRUE(validate_catalog(doc({neg_zero})));
  // The same short context and unknown price that fail above are accepted once the row no longer
  // claims to be eligible.
  auto uneligible = row("x/y", 0, 0, false);
  uneligible["context_length"] = 15999;
  uneligible["output_price_per_token"] = nullptr;
  EXPECT_TRUE(validate_catalog(doc({uneligible})));
  EXPECT_EQ(validate_catalog(doc({row("a/b", 0, 0)}, 2)).error().message(),
            "unsupported catalog schema_version 2");
  EXPECT_EQ(validate_catalog(doc({})).error().message(), "catalog has no model rows");
  // One byte over the limit. The text is all spaces and would not parse either, so the message
  // shows that size is checked before parsing.
  EXPECT_EQ(validate_catalog(std::string(kCatalogLimit + 1, ' ')).error().message(),
            "catalog exceeds 4194304 bytes");
  // A missing required key is an error that names the key; it is not read as false.
  auto no_vision = row("a/b", 0, 0);
  no_vision.erase("supports_vision");
  EXPECT_NE(validate_catalog(doc({no_vision})).error().message().find("supports_vision"),
            std::string::npos);

  // Models come out sorted by ID, and duplicate IDs are kept. Both a/1 rows precede z/1, and the
  // one priced 0 stays first because it came first in the input.
  auto sorted = validate_catalog(doc({row("z/1", 0, 0), row("a/1", 0, 0), row("a/1", 1e-9, 0)}));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->models[0].id, "a/1");
  EXPECT_EQ(sorted->models[0].input_price_per_token, 0.0);  // stable
  EXPECT_EQ(sorted->models[2].id, "z/1");
  // row() writes neither of these keys, so this shows that they are optional and what their
  // absence reads as.
  EXPECT_FALSE(sorted->models[0].supports_reasoning_effort);
  EXPECT_FALSE(sorted->models[0].reasoning);
}

TEST(CatalogLoad, EmbeddedCopyAndCache) {
  test::TempDir state;
  test::ScopedEnv env("DORV_DAEMON_STATE_DIR", state.path().string());
  // The temporary state directory is still empty, so this load can only come from the embedded
  // copy.
  Catalog embedded = load_catalog();
  EXPECT_EQ(embedded.generated_at, "2026-11-30T16:05:27Z");
  ASSERT_NE(embedded.find("aion-labs/aion-3.5"), nullptr);
  EXPECT_EQ(embedded.find("aion-labs/aion-3.5")->reasoning->default_effort, "high");
  EXPECT_FALSE(embedded.find("nvidia/switchyard")->eligible_for_coding);

  auto path = *cache_path();
  std::filesystem::create_directories(path.parent_path());
  // A cache with an unsupported schema is passed over for the embedded copy. The temporary stream
  // closes at the end of the statement, so the text is on disk before the load reads it.
  std::ofstream(path) << doc({row("c/d", 0, 0)}, 2);
  EXPECT_EQ(load_catalog().generated_at, "2026-11-30T16:05:27Z");
  std::ofstream(path) << doc({row("c/d", 0, 0)});
  // Loading applies no age limit; only refreshing treats an old cache as stale.
  set_mtime(path, 100 * 86400);  // however old
  EXPECT_EQ(load_catalog().models.at(0).id, "c/d");
}

// Member order matters: env needs state's path, the server's handler calls answer, and url needs
// the server's address. Destruction runs in reverse, so the server goes before the function it
// calls. The handler looks up answer on each request, which lets a test assign a new reply after
// the server has started.
struct RefreshFixture : ::testing::Test {
  test::TempDir state;
  test::ScopedEnv env{"DORV_DAEMON_STATE_DIR", state.path().string()};
  std::function<Reply(const SeenRequest&)> answer = [](const SeenRequest&) { return Reply{}; };
  LoopbackServer server{[this](const SeenRequest& r) { return answer(r); }};
  std::string url =
      server.base() + "/harvelo/dorv/main/crates/dorv-bin/assets/openrouter-catalog.json";
  void SetUp() override { set_origins_for_tests(std::nullopt, url); }
  // The URL set in SetUp is not held by the fixture, so it has to be put back or later code would
  // be sent to a loopback server that is gone.
  void TearDown() override {
    set_origins_for_tests(std::nullopt,
                          "https://raw.githubusercontent.com/harvelo/dorv/main/crates/dorv-bin/"
                          "assets/openrouter-catalog.json");
  }
  std::filesystem::path path() { return *cache_path(); }
  // The time is set after the stream has closed, since writing the text would bring the
  // modification time back to now.
  void write_cache(const std::string& text, std::int64_t age) {
    std::filesystem::create_directories(path().parent_path());
    std::ofstream(path()) << text;
    set_mtime(path(), age);
  }
};

TEST_F(RefreshFixture, FreshCacheSkipsTheNetwork) {
  // 21599 seconds, one short of six hours, is still fresh. The next test uses exactly six hours,
  // which already counts as stale.
  write_cache(doc({row("c/d", 0, 0)}), 5 * 3600 + 59 * 60 + 59);
  EXPECT_EQ(refresh_catalog().models.at(0).id, "c/d");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(RefreshFixture, StaleCacheIsReplacedByTheDownloadAsReceived) {
  write_cache(doc({row("c/d", 0, 0)}), 6 * 3600);
  // The extra newline would be lost if the catalog were parsed and written out again, so comparing
  // the file with body proves the received bytes are stored.
  std::string body = doc({row("n/e", 0, 0)}) + "\n";
  answer = [&](const SeenRequest&) { return Reply{200, {}, body}; };
  EXPECT_EQ(refresh_catalog().models.at(0).id, "n/e");
  EXPECT_EQ(server.seen().size(), 1u);
  std::ifstream in(path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  // The catalog must be the only entry in its directory, so a refresh may leave no temporary file
  // beside it.
  for (auto& e : std::filesystem::directory_iterator(path().parent_path()))
    EXPECT_EQ(e.path().filename(), "openrouter-catalog.json");
}

TEST_F(RefreshFixture, FailuresFallBackWithoutTouchingTheCache) {
  const std::string stale = doc({row("c/d", 0, 0)});
  // The 404 reply carries a valid catalog on purpose: if the status were ignored, n/e would be
  // returned. The 200 replies fail on content instead, one by schema and one by size.
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"404", Reply{404, {}, doc({row("n/e", 0, 0)})}},
      {"redirect", Reply{302, {{"Location", "/elsewhere"}}, ""}},
      {"invalid", Reply{200, {}, doc({row("n/e", 0, 0)}, 2)}},
      {"oversized", Reply{200, {}, std::string(kCatalogLimit + 10, ' ')}},
  };
  for (const auto& c : cases) {
    // Rewritten for each case so that every refresh starts from a stale, seven-hour-old cache and
    // has to try the network.
    write_cache(stale, 7 * 3600);
    answer = [&](const SeenRequest&) { return c.reply; };
    EXPECT_EQ(refresh_catalog().models.at(0).id, "c/d") << c.what;
    std::ifstream in(path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stale) << c.what;
  }
  // With no cache left, a failed download ends at the embedded copy, and that copy is not written
  // out as a cache.
  std::filesystem::remove(path());
  answer = [](const SeenRequest&) { return Reply{500, {}, ""}; };
  EXPECT_EQ(refresh_catalog().generated_at, "2026-11-30T16:05:27Z");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(RefreshFixture, StalledServerIsCutAtTheDeadline) {
  write_cache(doc({row("c/d", 0, 0)}), 7 * 3600);
  answer = [](const SeenRequest&) {
    Reply r;
    // The server holds the connection for 5 seconds, and the refresh must be back within 4.5, so
    // it cannot have waited for the server to finish.
    r.raw = [](int) { std::this_thread::sleep_for(std::chrono::seconds(5)); };
    return r;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refresh_catalog().models.at(0).id, "c/d");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
}

// --- notes and the cheapest listing -------------------------------------------------------------

Catalog cat(std::vector<nlohmann::ordered_json> rows) {
  // Dereferences the result unchecked, so rows must be valid. The catalog goes through the real
  // validation and is therefore sorted by ID.
  return *validate_catalog(doc(std::move(rows)));
}

TEST(ModelNotes, FreeChecksAndTexts) {
  // Prices are per token and shown per million: 2e-7 becomes $0.20. m/a:free costs nothing for
  // input, but its output price alone makes it count as priced.
  Catalog c = cat({row("m/a:free", 0, 2e-7), row("m/b", 1e-6, 2e-6), row("m/z:free", 0, 0),
                   row("q/f:free", 0, 0)});
  auto priced = check_free_model("m/a:free", c);
  EXPECT_EQ(priced.kind, FreeModelCheck::Kind::priced);
  EXPECT_EQ(*free_tier_notice("m/a:free", priced, c),
            "`m/a:free` is priced at $0.00/$0.20 per million input/output tokens on OpenRouter, "
            "but :free asks for a free model; refusing.");
  // m/b:free is not in the catalog but m/b is, so the notice can quote the paid price, 1e-6 and
  // 2e-6 per token as $1.00/$2.00. For x/y neither form is listed, and the notice says the price
  // is unknown.
  auto missing = check_free_model("m/b:free", c);
  EXPECT_EQ(missing.kind, FreeModelCheck::Kind::not_in_catalog);
  auto text = *free_tier_notice("m/b:free", missing, c);
  EXPECT_TRUE(
      text.ends_with("Without :free, the paid m/b bills $1.00/$2.00 per million "
                     "input/output tokens."))
      << text;
  EXPECT_TRUE(free_tier_notice("x/y:free", check_free_model("x/y:free", c), c)
                  ->ends_with("x/y is a paid model whose price dorv does not know."));
  // The suffix is matched case-sensitively, so :FREE is not a request for the free variant.
  EXPECT_EQ(check_free_model("m/z:FREE", c).kind, FreeModelCheck::Kind::not_free_variant);
  EXPECT_FALSE(free_model_note("m/b"));
  EXPECT_EQ(*describe_model_choice("m/b", c, "catalog_default"),
            "OpenRouter model m/b: $1.00/$2.00 per million input/output tokens (catalog "
            "default)");
  EXPECT_EQ(*describe_model_choice("m/z:free", c, "cli"),
            "OpenRouter model m/z:free: free (named on the command line)");
  EXPECT_FALSE(describe_model_choice("none", c, "cli"));
}

TEST(ModelNotes, ProbeDiagnosis) {
  // The status decides first: the same text is diagnosed under 404 but ignored under 400.
  EXPECT_FALSE(diagnose_probe_failure(400, "No Endpoints found"));
  auto missing = diagnose_probe_failure(404, "No Endpoints found");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->no_endpoints);
  // Mentioning a data policy outweighs the "no endpoints" wording, so this is not reported as a
  // model nobody serves.
  auto both = diagnose_probe_failure(404, "no endpoints: data policy");
  EXPECT_FALSE(both->no_endpoints);
  auto plain = diagnose_probe_failure(403, "  guardrail says no ");
  EXPECT_EQ(plain->message, "guardrail says no");

  Catalog c = cat({row("m/a:free", 0, 0), row("o/x:free", 0, 0), row("m/a", 1e-6, 1e-6)});
  // o/x:free is suggested because it is the other free model in the catalog; the failing model is
  // not offered to itself. 5 bought less 5 used leaves $0.00, so the paid m/a is described as
  // needing credit.
  EXPECT_EQ(format_endpoint_diagnosis("m/a:free", *missing, c, CreditBalance{5, 5}),
            "OpenRouter has no endpoint serving `m/a:free` right now.\n"
            "Free models from providers that do not train on prompts may still route: o/x:free.\n"
            "Without :free, the paid m/a needs OpenRouter credit, and the account balance is "
            "$0.00 ($5.00 bought, $5.00 used; a key's spending limit is not credit). Add credit "
            "at https://openrouter.ai/settings/credits.");
  // The reasons list mixes an object with a bare 5; the object gives the reason line, and the 5
  // does not spoil the rest.
  auto json = diagnose_probe_failure(
      403,
      R"({"error":{"message":"blocked","metadata":{"ineligibility_reasons":[{"reason":"guardrail x","configure_url":"u"},5]}}})");
  // 5 less 4.5 leaves $0.50, so the text ends with the paid price rather than a call to add
  // credit.
  auto text = format_endpoint_diagnosis("m/a:free", *json, c, CreditBalance{5, 4.5});
  EXPECT_NE(text.find("refused every endpoint for `m/a:free`: blocked\n  reason: guardrail x "
                      "(configure at u)\nOpen the guardrail's edit view"),
            std::string::npos)
      << text;
  EXPECT_TRUE(
      text.ends_with("Without :free, the paid m/a bills $1.00/$1.00 per million "
                     "input/output tokens."));
}

TEST(ModelNotes, ProbeAgainstLoopback) {
  std::string credits = R"({"data":{"total_credits":5,"total_usage":5}})";
  LoopbackServer server([&](const SeenRequest& r) {
    if (r.target == "/api/v1/chat/completions") return Reply{404, {}, "no endpoints found"};
    return Reply{200, {}, credits};
  });
  Catalog c = cat({row("m/a:free", 0, 0)});
  set_origins_for_tests(server.base(), std::nullopt);
  auto d = check_credits_and_endpoint("m/a:free", "sk-test", c);
  // Restored before the first ASSERT, which would leave the test early and skip it.
  set_origins_for_tests("https://openrouter.ai", std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("balance is $0.00"), std::string::npos);
  auto seen = server.seen();
  // The order is part of the check: the one-token chat request goes first, and the credit balance
  // is fetched after it fails. The diagnosis must not repeat the key sent in the header.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].body,
            R"({"model":"m/a:free","max_tokens":1,"messages":[{"role":"user","content":"ping"}]})");
  EXPECT_EQ(seen[1].target, "/api/v1/credits");
  EXPECT_EQ(d->find("sk-test"), std::string::npos);
}

TEST(Cheapest, RankingAndForms) {
  auto cached = row("z-ai/glm-5.3-flash", 1e-7, 2e-7);
  // b/free leads on price, while c/ineligible is left out although it is also free. The other two
  // cost the same, and the tie is expected to put the ID starting with "~" last.
  Catalog c = cat({row("~z-ai/glm-flash-latest", 1e-7, 2e-7), cached, row("b/free", 0, 0),
                   row("c/ineligible", 0, 0, false)});
  auto rows = cheapest_models(c);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].model.id, "b/free");
  EXPECT_EQ(rows[1].model.id, "z-ai/glm-5.3-flash");
  EXPECT_EQ(rows[2].model.id, "~z-ai/glm-flash-latest");
  // $0.10 input and $0.20 output per million give 0.12, which fits a weighting of 0.8 and 0.2:
  // 0.08 + 0.04.
  EXPECT_DOUBLE_EQ(rows[1].weighted_usd_per_million_tokens, 0.12);
  auto text = cheapest_models_text(rows);
  EXPECT_NE(text.find("z-ai/glm-5.3-flash\t$0.120000/M weighted tokens\tN z-ai/glm-5.3-flash\n"),
            std::string::npos);
  auto json = cheapest_models_json({rows[1]});
  EXPECT_NE(json.find(R"("weighted_usd_per_million_tokens":0.12})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("cached_input_price_per_token":null)"), std::string::npos);
  EXPECT_EQ(cheapest_models_json({}), "[]\n");
  EXPECT_EQ(cheapest_models_text({}),
            "Lowest-priced eligible OpenRouter models (not a quality ranking):\n");
}

TEST(ProviderOnly, Slugs) {
  // An empty result means every slug passed; otherwise it is the message for the offending one,
  // here the capitalised "Parasail" after a valid "ok".
  EXPECT_FALSE(check_provider_only({"parasail/fp8", "a-b.c_d"}));
  EXPECT_EQ(check_provider_only({"ok", "Parasail"}),
            "--provider-only \"Parasail\" is not an OpenRouter provider slug (lowercase, e.g. "
            "`parasail/fp8`)");
  // Too long at 65 characters, nothing after the slash, and empty.
  for (std::string bad : {std::string(65, 'a'), std::string("x/"), std::string("")})
    EXPECT_TRUE(check_provider_only({bad})) << bad;
}

}  // namespace
}  // namespace dorv::openrouter_catalog
