/*
 * Follows Codex model choice from its inputs to the cache on disk. The early tests call the ID,
 * timestamp, manifest and page readers directly; the later ones run the whole loader against a
 * scripted `codex` on PATH, a loopback server and a temporary HOME. The loader joins a published
 * manifest, the models the CLI lists, the last-good record and built-in values, so a test sets up
 * the inputs it cares about. PATH, HOME and the manifest URLs are process-wide, which is why their
 * setup is tied to object lifetime or undone in TearDown.
 */
#include "route/model_manifest/current.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "route/route_env.hpp"
#include "test_support/temp_dir.hpp"
#include "vantor_api/loopback_server.hpp"

namespace dorv::model_manifest {
namespace {

using Json = nlohmann::ordered_json;
using vantor_test::LoopbackServer;
using vantor_test::Reply;
using vantor_test::SeenRequest;

// Builds a valid document that tests then damage in one place. `sol` fills both the family and the
// Codex default, because the two must agree. `terra` is a Json value so that nullptr can stand for
// JSON null. The unknown field "extra" has to be tolerated on reading and dropped on writing.
std::string manifest(std::string sol = "gpt-6-sol", std::string luna = "gpt-6-luna",
                     Json terra = "gpt-5.6-terra", std::string checked = "2027-01-01T00:00:00Z") {
  Json m = {{"schema_version", 1},
            {"source", "openai-models+openrouter-cross-check"},
            {"checked_at", checked},
            {"trigger", "nightly"},
            {"families", {{"sol", sol}, {"luna", luna}, {"terra", terra}}},
            {"defaults", {{"codex", {{"model", sol}, {"effort", "low"}}}}},
            {"extra", true}};
  return m.dump();
}

// A fake `codex` on PATH: answers initialize noise and one model/list page with `ids`.
struct FakeCodex {
  // Declared before `path`, so it is destroyed after it and the folder outlasts the PATH entry
  // that names it.
  test::TempDir dir{"dorv-fake-codex"};
  std::optional<test::ScopedEnv> path;
  // The script answers the first line with id 0, prints a line that is not JSON, and reads two
  // more lines before the list reply with id 1. `extra_script` replaces just that reply. The
  // closing sleep keeps the output open, so a client left without an answer runs into its timeout
  // and not into end of file.
  explicit FakeCodex(const std::vector<std::string>& ids, const std::string& extra_script = "") {
    Json data = Json::array();
    // Low effort is included because low_effort_model_ids drops a model without it.
    for (const auto& id : ids)
      data.push_back({{"id", id}, {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}}}});
    Json reply = {{"id", 1}, {"result", {{"data", data}}}};
    write_script("read l; echo '{\"id\":0,\"result\":{}}'; echo 'noise'; read l; read l\n" +
                 (extra_script.empty() ? "echo '" + reply.dump() + "'\n" : extra_script) +
                 "sleep 5\n");
  }
  void write_script(const std::string& body) {
    // The fake's folder goes first in PATH so that it wins over an installed codex. The system
    // folders stay because the script runs `sleep`. The temporary stream closes at the end of its
    // statement, so the script is complete before anything can run it.
    auto p = dir.path() / "codex";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    path.emplace("PATH", dir.path().string() + ":/usr/bin:/bin");
  }
};

TEST(ManifestIds, Grammar) {
  // A leading zero is allowed after the dot, as in 6.01, but not in the major number, as 06 below
  // shows.
  for (auto [id, fam] : {std::pair{"gpt-6-sol", "sol"},
                         {"gpt-6.1-sol", "sol"},
                         {"gpt-5.6-terra", "terra"},
                         {"gpt-10-sol", "sol"},
                         {"gpt-6.01-luna", "luna"}})
    EXPECT_TRUE(is_valid_family_model_id(id, fam)) << id;
  // One minor part is the limit, nothing may stand between version and family, and the suffix must
  // be the family asked for.
  for (auto [id, fam] : {std::pair{"gpt-06-sol", "sol"},
                         {"gpt-6.-sol", "sol"},
                         {"gpt-6.1.2-sol", "sol"},
                         {"gpt-6-mini-sol", "sol"},
                         {"gpt-6-sol", "luna"},
                         {"gpt-0-sol", "sol"},
                         {"gpt--sol", "sol"},
                         {"gpt-sol", "sol"}})
    EXPECT_FALSE(is_valid_family_model_id(id, fam)) << id;
  // Versions compare as numbers: 10 is above 6.1, whereas text order would put "10" first.
  EXPECT_GT(*family_model_version("gpt-10-sol", "sol"),
            *family_model_version("gpt-6.1-sol", "sol"));
  // Twenty nines do not fit in 64 bits. The result is no version, not a wrapped number that could
  // win a comparison.
  EXPECT_EQ(family_model_version("gpt-99999999999999999999-sol", "sol"), std::nullopt);
}

TEST(ManifestIds, Timestamps) {
  // Both are leap days: 2024 divides by 4 and 2000 by 400. The year 1900 divides by 100 but not by
  // 400, so its 29 February is refused below.
  EXPECT_TRUE(is_valid_manifest_timestamp("2024-02-29T23:59:59Z"));
  EXPECT_TRUE(is_valid_manifest_timestamp("2000-02-29T00:00:00Z"));
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01 00:00:00Z", "2024-01-01T00:00:00+00:00",
                          "0000-01-01T00:00:00Z", "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z"})
    EXPECT_FALSE(is_valid_manifest_timestamp(bad)) << bad;
}

TEST(ManifestParse, Validation) {
  EXPECT_TRUE(parse_manifest(manifest()));
  EXPECT_TRUE(parse_manifest(manifest("gpt-6-sol", "gpt-6-luna", nullptr)));
  // A well-formed Luna ID is still wrong in the Terra place.
  EXPECT_EQ(parse_manifest(manifest("gpt-6-sol", "gpt-6-luna", "gpt-6-luna")).error().message(),
            "invalid stable Sol or Luna model ID");
  auto m = Json::parse(manifest());
  m["defaults"]["codex"]["effort"] = "Low";
  EXPECT_EQ(parse_manifest(m.dump()).error().message(), "manifest Codex default must be Sol/low");
  m = Json::parse(manifest());
  // gpt-7-sol is a valid ID by itself. It fails because families.sol is gpt-6-sol and the default
  // must be the same model.
  m["defaults"]["codex"]["model"] = "gpt-7-sol";
  EXPECT_EQ(parse_manifest(m.dump()).error().message(), "manifest Codex default must be Sol/low");
  m = Json::parse(manifest());
  m["source"] = "elsewhere";
  EXPECT_EQ(parse_manifest(m.dump()).error().message(), "untrusted model manifest source");
  // The second accepted source. It also leaves the document valid again, so the next error can
  // come from the trigger alone.
  m["source"] = "openrouter+models-dev-merge";
  EXPECT_TRUE(parse_manifest(m.dump()));
  m["trigger"] = "hourly";
  EXPECT_EQ(parse_manifest(m.dump()).error().message(), "invalid model manifest trigger");
  m = Json::parse(manifest());
  m["schema_version"] = 2;
  EXPECT_EQ(parse_manifest(m.dump()).error().message(), "unsupported model manifest schema");
  // The same record as an array, read by position: schema version, source, time, trigger,
  // families, defaults. The defaults remain an object here, so the two forms may be mixed.
  Json arr = Json::array({1,
                          "openai-models+openrouter-cross-check",
                          "2027-01-01T00:00:00Z",
                          "manual",
                          Json::array({"gpt-6-sol", "gpt-6-luna", nullptr}),
                          {{"codex", {{"model", "gpt-6-sol"}, {"effort", "low"}}}}});
  EXPECT_TRUE(parse_manifest(arr.dump()));
  // Index 5 holds the defaults, and the array form cannot do without them.
  arr.erase(5);
  EXPECT_FALSE(parse_manifest(arr.dump()));
  m = Json::parse(manifest());
  m.erase("trigger");
  EXPECT_NE(parse_manifest(m.dump()).error().message().find("missing field `trigger`"),
            std::string::npos);

  auto cached = parse_manifest(manifest());
  EXPECT_EQ(encode_manifest(*cached).find("extra"), std::string::npos);
  // Writing and reading again must give an equal manifest, since the cache is read back through
  // the same parser.
  EXPECT_EQ(parse_manifest(encode_manifest(*cached)), cached);
  LastGood none;
  EXPECT_EQ(encode_last_good(none), R"({"schema_version":1,"sol":null,"luna":null,"terra":null})");
  EXPECT_TRUE(last_good_is_valid(none));
  // The ID is valid in form but sits in the Sol place, so the record is refused.
  EXPECT_FALSE(last_good_is_valid(LastGood{1, "gpt-6-luna", {}, {}}));
}

// The reading step alone: each case edits the valid document and names the reader's text.
TEST(ManifestParse, ReadingTextsOfTheRecords) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* error;
  };
  // The version rows separate two faults: "1" in quotes is the wrong type, while -1 is an integer
  // whose value does not fit. With two fields missing, the first in record order is named.
  const Case cases[] = {
      {"no source and no trigger: the first in position order",
       [](Json& m) {
         m.erase("source");
         m.erase("trigger");
       },
       "missing field `source`"},
      {"a version as digits", [](Json& m) { m["schema_version"] = "1"; },
       "invalid type: string \"1\", expected u64"},
      {"a negative version", [](Json& m) { m["schema_version"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"families without luna", [](Json& m) { m["families"].erase("luna"); },
       "missing field `luna`"},
      {"luna null", [](Json& m) { m["families"]["luna"] = nullptr; },
       "invalid type: null, expected a string"},
      {"empty defaults", [](Json& m) { m["defaults"] = Json::object(); }, "missing field `codex`"},
      {"a codex default with its model only",
       [](Json& m) { m["defaults"]["codex"].erase("effort"); }, "missing field `effort`"},
      {"families of two elements",
       [](Json& m) {
         // By position Terra cannot be left out, although the object form allows that. Two
         // elements are therefore a length error.
         m["families"] = Json::array({"gpt-6-sol", "gpt-6-luna"});
       },
       "invalid length 2, expected struct Families with 3 elements"},
      {"the whole document a string", [](Json& m) { m = "manifest"; },
       "invalid type: string \"manifest\", expected struct Manifest"},
      {"the whole document null", [](Json& m) { m = nullptr; },
       "invalid type: null, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the edits from adding up.
    Json m = Json::parse(manifest());
    c.edit(m);
    auto got = parse_manifest(m.dump());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // Terra absent or null reads as none; the array form is read by position.
  Json no_terra = Json::parse(manifest());
  no_terra["families"].erase("terra");
  ASSERT_TRUE(parse_manifest(no_terra.dump()));
  EXPECT_FALSE(parse_manifest(no_terra.dump())->families.terra);
  Json row = Json::array({1, "openai-models+openrouter-cross-check", "2027-01-01T00:00:00Z",
                          "manual", Json::array({"gpt-6-sol", "gpt-6-luna", nullptr}),
                          Json::array({Json::array({"gpt-6-sol", "low"})})});
  EXPECT_TRUE(parse_manifest(row.dump()));
  Json five = row;
  // Arrays that are too short and too long get different texts: five elements name the struct and
  // its size, seven are told that fewer were expected. An object with an unknown key is accepted,
  // but an extra array element is not.
  five.erase(5);
  EXPECT_EQ(parse_manifest(five.dump()).error().message(),
            "invalid length 5, expected struct Manifest with 6 elements");
  Json seven = row;
  seven.push_back(true);
  EXPECT_EQ(parse_manifest(seven.dump()).error().message(),
            "invalid length 7, expected fewer elements in array");
  // A last-good record of its version alone.
  auto last = decode_last_good(R"({"schema_version":1})");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (LastGood{1, std::nullopt, std::nullopt, std::nullopt}));
  // The array form wants all four places filled, while the object form above fills the missing
  // ones with none.
  EXPECT_EQ(decode_last_good("[1]").error().message(),
            "invalid length 1, expected struct LastGood with 4 elements");
}

TEST(CodexAliases, FixedRowsNeedNoLoad) {
  // Aliases match by case, so the capitals make this an unknown name and the caller's fallback
  // comes back. In lowercase, at the end of this test, the alias resolves and the fallback "x" is
  // ignored.
  EXPECT_EQ(resolve_codex_alias("Codex-Sol", "fallback"), "fallback");
  EXPECT_EQ(resolve_codex_alias("codex-sol-6.1", "gpt-6.1-sol"), "gpt-6.1-sol");
  EXPECT_EQ(find_model_by_wire_name("gpt-6.1-terra")->id, "codex-terra-6.1");
  EXPECT_EQ(find_model_by_wire_name("gpt-7-sol"), nullptr);  // offline: Sol is the built-in one
  EXPECT_EQ(resolve_codex_alias("codex-sol", "x"), "gpt-6-sol");
}

TEST(CodexModelList, Exchange) {
  {
    FakeCodex codex({"gpt-6-sol", "gpt-6-luna"});
    auto ids = list_codex_models();
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, (std::vector<std::string>{"gpt-6-sol", "gpt-6-luna"}));
  }
  {
    // The error object from the reply is appended to the message as compact JSON.
    FakeCodex codex({}, "echo '{\"id\":1,\"error\":{\"code\":5}}'\n");
    EXPECT_EQ(list_codex_models().error().message(), R"(Codex model/list failed: {"code":5})");
  }
  {
    // A cursor does not make up for missing data; the page is refused before a next one is
    // requested.
    FakeCodex codex({}, "echo '{\"id\":1,\"result\":{\"nextCursor\":\"c\"}}'\n");
    EXPECT_NE(list_codex_models().error().message().find("missing field `data`"),
              std::string::npos);
  }
  {
    // The second page returns cursor "c", the one it was requested with. Following it would fetch
    // the same page for ever.
    FakeCodex codex({},
                    "echo '{\"id\":1,\"result\":{\"data\":[],\"nextCursor\":\"c\"}}'; read l; "
                    "echo '{\"id\":2,\"result\":{\"data\":[],\"nextCursor\":\"c\"}}'\n");
    EXPECT_EQ(list_codex_models().error().message(), "Codex model list returned an invalid cursor");
  }
  {
    std::string pages;
    // The cursors c1 to c8 all differ, so the repeat test stays quiet. The eighth page still
    // offers another one, and the page limit ends the exchange.
    for (int i = 1; i <= 8; ++i)
      pages += "echo '{\"id\":" + std::to_string(i) +
               ",\"result\":{\"data\":[],\"nextCursor\":\"c" + std::to_string(i) +
               "\"}}'; read l\n";
    FakeCodex codex({}, pages);
    EXPECT_EQ(list_codex_models().error().message(), "Codex model list exceeded the page limit");
  }
  {
    // The reply's id is the string "1", not the number 1, so it does not count as the answer. The
    // script then sleeps for 5 s with its output open, and the client's own timeout has to end the
    // wait.
    FakeCodex codex({}, "echo '{\"id\":\"1\",\"result\":{\"data\":[]}}'\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(list_codex_models().error().message(), "Codex model/list timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  }
  {
    // Leaving before the sleep closes the output, which is reported at once as a closed server and
    // not as a timeout.
    FakeCodex codex({}, "exit 0\n");
    EXPECT_EQ(list_codex_models().error().message(), "Codex app-server closed before model/list");
  }
  test::ScopedEnv none("PATH", "/nonexistent-dorv-test-path");
  // A program that cannot be started is an error, not an empty list.
  EXPECT_FALSE(list_codex_models());
}

TEST(CodexModelList, Filter) {
  Json data = Json::parse(R"([
    {"id":"a","supportedReasoningEfforts":[{"reasoningEffort":"medium"},{"reasoningEffort":"high"}]},
    {"id":"b","hidden":true,"supportedReasoningEfforts":[{"reasoningEffort":"low"}]},
    {"id":"c","hidden":null,"supportedReasoningEfforts":[{"reasoningEffort":"low"}]},
    {"id":"d","supportedReasoningEfforts":[]},
    {"id":"e","hidden":false,"supportedReasoningEfforts":[{"reasoningEffort":"low"}]},
    {"id":7,"supportedReasoningEfforts":[{"reasoningEffort":"low"}]},
    {"id":"f","supportedReasoningEfforts":[{"reasoningEffort":"high"},{"reasoningEffort":"low"}]}])");
  // Low effort may stand anywhere in the list, so "f" passes and "a" does not. "hidden" must be
  // absent or false: true drops "b" and null drops "c". An empty effort list or a numeric id also
  // drops an entry, and the input order is kept.
  EXPECT_EQ(low_effort_model_ids(data), (std::vector<std::string>{"e", "f"}));
}

// What model/list results read as, or the error they get: recorded from the reader before it
// moved to one field list, so the texts stay the same.
TEST(CodexModelList, PagesReadAsBefore) {
  // Packs a page into one string: ids with a comma after each, a bar, then the cursor or "-". One
  // id "a" with cursor "c" gives "a,|c", and an empty last page gives "|-".
  auto summary = [](const char* text) {
    auto page = decode_model_list_page(Json::parse(text));
    if (!page) return page.error().message();
    std::string out;
    for (const auto& id : page->ids) out += id + ",";
    return out + "|" + page->next_cursor.value_or("-");
  };
  const char* texts[] = {
      R"({"data":[{"id":"a","supportedReasoningEfforts":[{"reasoningEffort":"low"}]}],"nextCursor":"c"})",
      R"({"nextCursor":null,"data":[],"other":{"x":1}})",
      R"({"data":[]})",
      R"({"data":{}})",
      R"({"data":null})",
      R"({"data":"x","nextCursor":"c"})",
      R"({"data":[],"nextCursor":5})",
      R"({"nextCursor":"c"})",
      R"([[{"id":"b","supportedReasoningEfforts":[{"reasoningEffort":"low"}]}],"d"])",
      R"([[]])",
      R"([[],null,1])",
      R"(5)",
      R"(null)",
  };
  // Paired with `texts` by index, so a case must be added at the same place in both. An object may
  // omit the cursor, but the array form needs exactly two elements.
  const std::vector<std::string> expected = {
      R"(a,|c)",
      R"(|-)",
      R"(|-)",
      R"(invalid type: map, expected a sequence)",
      R"(invalid type: null, expected a sequence)",
      R"(invalid type: string "x", expected a sequence)",
      R"(invalid type: integer `5`, expected a string)",
      R"(missing field `data`)",
      R"(b,|d)",
      R"(invalid length 1, expected struct ModelList with 2 elements)",
      R"(invalid length 3, expected 2 elements in sequence)",
      R"(invalid type: integer `5`, expected struct ModelList)",
      R"(invalid type: null, expected struct ModelList)",
  };
  // Stops here on a length mismatch, before the loop could index past the shorter list.
  ASSERT_EQ(expected.size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(summary(texts[i]), expected[i]) << texts[i];
}

TEST(CodexDefaultsChoice, FamiliesAndEmbeddedUpgrade) {
  std::vector<std::string> listed = {"gpt-6-sol", "gpt-6.1-sol", "gpt-6-luna", "gpt-6.1-terra"};
  // The published gpt-7-sol is not among the listed models, so the choice moves on to the
  // last-good gpt-6-sol, which is.
  EXPECT_EQ(choose_family_model("gpt-7-sol", "gpt-6-sol", listed, kBuiltInSol).second,
            CodexModelSource::LastGood);
  // Nothing is listed and there is no last-good model. The built-in one is returned without having
  // to be in the list.
  EXPECT_EQ(choose_family_model("gpt-6-sol", std::nullopt, {}, kBuiltInSol).second,
            CodexModelSource::BuiltIn);
  // Takes the highest listed version of the family: 6.1 over 6.
  EXPECT_EQ(embedded_family_model("sol", std::nullopt, listed), "gpt-6.1-sol");
  auto newer = parse_manifest(manifest("gpt-6-sol", "gpt-6-luna", nullptr, "2027-01-01T00:00:00Z"));
  // Given a manifest checked in 2027, the embedded document offers no upgrade, even though
  // gpt-6.1-sol is listed.
  EXPECT_EQ(embedded_family_model("sol", *newer, listed), std::nullopt);
}

// The loader in default mode, with its origins on a loopback server and HOME in a temp folder.
struct LoaderFixture : ::testing::Test {
  test::TempDir home{"dorv-manifest-home"};
  test::ScopedEnv h{"HOME", home.path().string()};
  test::ScopedEnv no_override{"DORV_MODEL_MANIFEST_URL", std::nullopt};
  // Looked up again for each request, so a test can replace it after the server has started. It is
  // declared before `server` and therefore exists for as long as requests can arrive.
  std::function<Reply(const SeenRequest&)> answer = [](const SeenRequest&) {
    return Reply{404, {}, ""};
  };
  LoopbackServer server{[this](const SeenRequest& r) { return answer(r); }};
  // Only a path. Nothing creates the folder here, so its existence later shows that the loader
  // wrote to the cache.
  std::filesystem::path dir = home.path() / ".dorv" / "cache" / "models";
  void SetUp() override {
    // Two origins, so that tests can tell whether the second is asked when the first fails.
    set_default_manifest_urls_for_tests(
        std::vector<std::string>{server.base() + "/a.json", server.base() + "/b.json"});
  }
  // The URLs are kept outside the fixture and would otherwise lead later tests to a server that is
  // gone.
  void TearDown() override { set_default_manifest_urls_for_tests(std::nullopt); }
  // A file that cannot be opened reads as an empty string.
  std::string read(const char* name) {
    std::ifstream in(dir / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LoaderFixture, PublishedModelsAreCachedAndThrottled) {
  // The CLI lists just the models that are published below, because a published model missing from
  // the list would be passed over.
  FakeCodex codex({"gpt-6.1-sol", "gpt-6-luna", "gpt-6.1-terra"});
  answer = [](const SeenRequest&) {
    return Reply{200, {}, manifest("gpt-6.1-sol", "gpt-6-luna", "gpt-6.1-terra")};
  };
  testing::internal::CaptureStderr();
  auto d = load_codex_defaults();
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.sol, "gpt-6.1-sol");
  EXPECT_EQ(d.sol_source, CodexModelSource::Published);
  EXPECT_EQ(d.terra_source, CodexModelSource::Published);
  EXPECT_EQ(err.find("Codex model sources"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::exists(dir / "manifest.json.last-attempt"));
  // The cache holds the re-encoded manifest, not the bytes received, so the unknown field is gone.
  EXPECT_EQ(read("manifest.json").find("extra"), std::string::npos);
  EXPECT_EQ(
      read("last-good.json"),
      R"({"schema_version":1,"sol":"gpt-6.1-sol","luna":"gpt-6-luna","terra":"gpt-6.1-terra"})");
  // The first origin answered, so the second was not asked.
  EXPECT_EQ(server.seen().size(), 1u);
  load_codex_defaults();
  EXPECT_EQ(server.seen().size(), 1u);  // within 900 seconds: no request
}

TEST_F(LoaderFixture, OfflineFirstRunUsesTheEmbeddedDocument) {
  // Both origins answer 404 and no cache exists. The embedded document then supplies the choice,
  // raised to the newest listed version: Sol moves from 6 to 6.1 but is still reported as BuiltIn.
  FakeCodex codex({"gpt-6-sol", "gpt-6.1-sol", "gpt-6-luna", "gpt-6.1-terra"});
  testing::internal::CaptureStderr();
  auto d = load_codex_defaults();
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.sol, "gpt-6.1-sol");
  EXPECT_EQ(d.luna, "gpt-6-luna");
  EXPECT_EQ(d.terra, "gpt-6.1-terra");
  EXPECT_EQ(d.sol_source, CodexModelSource::BuiltIn);
  EXPECT_NE(err.find("[dorv] model manifest unavailable (" + server.base() + "/a.json: "),
            std::string::npos)
      << err;
  // The failures of both origins are joined into one warning, in the order they were tried.
  EXPECT_NE(err.find("; " + server.base() + "/b.json: "), std::string::npos);
  EXPECT_NE(err.find("[dorv] Codex model sources: Sol gpt-6.1-sol (BuiltIn), Luna gpt-6-luna "
                     "(BuiltIn); effort low"),
            std::string::npos);
  // Built-in choices are not recorded as last good, so the record is written with nulls.
  EXPECT_EQ(read("last-good.json"), R"({"schema_version":1,"sol":null,"luna":null,"terra":null})");
}

TEST_F(LoaderFixture, OverrideModeTouchesNoCacheFile) {
  // Luna and Terra are missing from this list, so the test judges the source of Sol alone.
  FakeCodex codex({"gpt-6-sol"});
  answer = [](const SeenRequest&) { return Reply{200, {}, manifest()}; };
  test::ScopedEnv o("DORV_MODEL_MANIFEST_URL", server.base() + "/override.json");
  testing::internal::CaptureStderr();
  auto d = load_codex_defaults();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.sol_source, CodexModelSource::Published);
  // Had the loader written a manifest, a last-good record or an attempt marker, this folder would
  // exist.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(server.seen().at(0).target, "/override.json");
}

// A second process takes the last-good lock, and the load must finish with usable models and a
// warning instead of hanging or failing.
TEST_F(LoaderFixture, ALockHeldByAnotherProcessTimesOut) {
  // The child opens its lock file in this folder before the loader has had a chance to create it.
  std::filesystem::create_directories(dir);
  auto lock = dir / "last-good.json.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // flock belongs to the open file, so it is held until this process closes the descriptor or
    // ends. The sleep of 7 s outlasts the loader's wait, and _exit skips the test framework's
    // shutdown in the child.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)::write(ready[1], "x", 1);
    ::sleep(7);
    ::_exit(0);
  }
  char c;
  // The byte arrives after the lock is taken. Without this wait the loader could get there first
  // and meet no conflict.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  testing::internal::CaptureStderr();
  auto d = load_codex_defaults();
  auto err = testing::internal::GetCapturedStderr();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The built-in Sol is still returned; the failure to cache costs a warning and nothing more.
  EXPECT_EQ(d.sol, "gpt-6-sol");
  EXPECT_NE(err.find("[dorv] could not cache last-good Codex models: timed out waiting for model "
                     "cache lock"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace dorv::model_manifest

namespace dorv::model_manifest {
namespace {

// The cached manifest and the last-good record keep the bytes of the earlier writer.
TEST(ManifestParse, CachedRecordsKeepTheirBytes) {
  // The exact cached form: no spaces, this field order, and an absent Terra written as null.
  // Reading and writing it again must not change a byte.
  const std::string cached =
      R"({"schema_version":1,"source":"openrouter+models-dev-merge",)"
      R"("checked_at":"2027-01-01T00:00:00Z","trigger":"nightly",)"
      R"("families":{"sol":"gpt-6-sol","luna":"gpt-6-luna","terra":null},)"
      R"("defaults":{"codex":{"model":"gpt-6-sol","effort":"low"}}})";
  auto m = parse_manifest(cached);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(encode_manifest(*m), cached);
  m->families.terra = "gpt-6.1-terra";
  auto with_terra = encode_manifest(*m);
  EXPECT_NE(with_terra.find(R"("terra":"gpt-6.1-terra"},"defaults")"), std::string::npos)
      << with_terra;
  // The changed manifest must also survive a round trip, now with Terra as a string.
  EXPECT_EQ(parse_manifest(with_terra), m);

  const std::string good = R"({"schema_version":1,"sol":"gpt-6-sol","luna":null,"terra":null})";
  // Keys out of order, an unknown key and a missing Terra are all accepted, and writing brings the
  // record back to the fixed form.
  auto g = decode_last_good(R"({"luna":null,"sol":"gpt-6-sol","schema_version":1,"x":[]})");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(encode_last_good(*g), good);
  auto bad = decode_last_good(R"({"schema_version":"1"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid type: string \"1\", expected u64"),
            std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace dorv::model_manifest
