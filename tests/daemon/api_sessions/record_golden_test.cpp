// The API-session record files against golden files written by the earlier store, whose reader
// and writer were nlohmann's: golden/<name>.json are record files (written by that store, or by
// hand for the broken ones), golden/old_outcomes.txt what that store made of each ("> " and the
// Session view, or "! " and the load error). The current store must read each file to the same
// view or refuse it, apart from the differences listed below; golden/outcomes.txt pins what it
// makes of them today, error texts included. DORV_UPDATE_GOLDEN=1 rewrites outcomes.txt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "daemon/api_sessions/store.hpp"
#include "daemon/api_sessions/updates.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon::api_sessions {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = DORV_TEST_SOURCE_DIR "/tests/daemon/api_sessions/golden";

// "name outcome" per line.
std::map<std::string, std::string> read_outcomes(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

class ApiSessionGolden : public ::testing::Test {
 protected:
  test::TempDir tmp{"dorv-api-golden"};
  Store store{tmp.path()};

  // Copies golden/<name>.json into the store as the record of session <name>.
  fs::path place(const std::string& name) {
    fs::create_directories(store.dir());
    auto to = store.record_path(name);
    fs::copy_file(kGolden / (name + ".json"), to, fs::copy_options::overwrite_existing);
    return to;
  }

  std::string outcome(const std::string& name) {
    auto r = load_session_record(store, name);
    if (!r) return "! " + r.error().text;
    auto view = record_view(*r);
    if (!view) return "? " + view.error().message();
    return "> " + view->dump();
  }
};

TEST_F(ApiSessionGolden, ReadsWhatTheEarlierStoreReadAndRefusesTheRest) {
  const auto old = read_outcomes(kGolden / "old_outcomes.txt");
  ASSERT_GT(old.size(), 40u);
  // Where the current reader differs from the earlier one, on purpose.
  const std::map<std::string, std::string> differs = {
      // The reader takes 512 levels: the record's 3 and 509 of an event's data or an injection.
      {"deep-crafted-510", "refused"},
      {"deep-injection", "refused"},
      // Enumerations also read in their one-member object form {"idle": null}.
      {"variant-object-form", "read"},
  };
  std::string now;
  for (const auto& [name, was] : old) {
    place(name);
    const std::string got = outcome(name);
    now += name + " " + got + "\n";
    if (auto d = differs.find(name); d != differs.end()) {
      EXPECT_EQ(got[0], d->second == "read" ? '>' : '!') << name << ": " << got.substr(0, 200);
      continue;
    }
    if (was[0] == '>') {
      EXPECT_EQ(got, was) << name;
    } else {
      ASSERT_EQ(got[0], '!') << name << " now reads: " << got.substr(0, 200);
      auto r = load_session_record(store, name);
      EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt) << name;
    }
  }
  const auto pinned = kGolden / "outcomes.txt";
  if (std::getenv("DORV_UPDATE_GOLDEN")) {
    std::ofstream(pinned, std::ios::binary) << now;
  }
  std::ifstream in(pinned, std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(now, expected) << "what the store makes of the golden files changed";
}

// The reader's own texts that the earlier store gave too (session show prints them).
TEST_F(ApiSessionGolden, KeepsTheEarlierErrorTexts) {
  const std::map<std::string, std::string> kept = {
      {"missing-id", "missing field `id`"},
      {"missing-data", "missing field `data`"},
      {"dup-top", "duplicate field `state`"},
      {"dup-turn", "duplicate field `generation`"},
      {"dup-in-data", "duplicate field `c`"},
      {"dup-in-injection", "duplicate field `seq`"},
      {"pid-33-bits", "pid out of range"},
      {"schema-33-bits", "schema_version out of range"},
  };
  for (const auto& [name, text] : kept) {
    place(name);
    auto r = load_session_record(store, name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text.starts_with("API session '" + name + "' is corrupt: " + text))
        << r.error().text;
  }
}

// A file the store cannot read is reported, and neither a change nor a listing rewrites it.
TEST_F(ApiSessionGolden, AnUnreadableFileIsNeverRewritten) {
  for (const char* name :
       {"truncated", "dup-in-data", "injection-number", "deep-crafted-510", "deep-injection"}) {
    const auto path = place(name);
    const std::string before = test::slurp(path);
    auto changed = set_provider_session_id(store, name, "t", "p");
    ASSERT_FALSE(changed) << name;
    EXPECT_EQ(changed.error().kind, StoreError::Kind::Corrupt) << name;
    EXPECT_FALSE(append_session_event(store, name, std::nullopt, "k", json(1))) << name;
    auto listed = list_session_records(store);
    ASSERT_TRUE(listed);
    EXPECT_EQ(test::slurp(path), before) << name;
  }
}

// What the store writes now reads back to the same view; a record without free-form members is
// written byte for byte as the earlier store wrote it.
TEST_F(ApiSessionGolden, WritesWhatItReadsBack) {
  for (const auto& [name, was] : read_outcomes(kGolden / "old_outcomes.txt")) {
    if (was[0] != '>' || name.starts_with("deep-crafted-510") || name == "deep-injection")
      continue;
    place(name);
    auto r = load_session_record(store, name);
    ASSERT_TRUE(r) << name;
    ASSERT_TRUE(save_session_record(store.record_path(name), *r)) << name;
    EXPECT_EQ(outcome(name), was) << name;
  }
  for (const char* name : {"sparse", "full-no-free-form"}) {
    const auto path = place(name);
    const std::string before = test::slurp(path);
    ASSERT_TRUE(save_session_record(path, *load_session_record(store, name)));
    EXPECT_EQ(test::slurp(path), before) << name;
  }
  // Free-form values keep nlohmann's text, numbers included, on one line.
  place("full");
  ASSERT_TRUE(save_session_record(store.record_path("full"), *load_session_record(store, "full")));
  const std::string text = test::slurp(store.record_path("full"));
  EXPECT_NE(text.find(R"("data": {"f":1e+16,"g":0.1,"neg":-0.0,"i":-5,)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("data": 2.0)"), std::string::npos);
  EXPECT_NE(text.find("\"injections\": [\n    {\"seq\":1,"), std::string::npos);
}

TEST_F(ApiSessionGolden, EventDataIsRefusedPastTheDepthTheReaderTakes) {
  SessionRecord r;
  r.id = "s";
  r.cwd = "/w";
  ASSERT_TRUE(save_session_record(store.record_path("s"), r));
  auto nested = [](std::size_t levels) {
    json j = json::array();
    for (std::size_t i = 1; i < levels; ++i) j = json::array({std::move(j)});
    return j;
  };
  ASSERT_TRUE(append_session_event(store, "s", std::nullopt, "k", nested(kEventDataDepthLimit)));
  const std::string before = test::slurp(store.record_path("s"));
  for (std::size_t levels : {kEventDataDepthLimit + 1, std::size_t{20000}}) {
    auto deep = append_session_event(store, "s", std::nullopt, "k", nested(levels));
    ASSERT_FALSE(deep) << levels;
    EXPECT_EQ(deep.error().kind, StoreError::Kind::EventTooLarge);
    EXPECT_EQ(deep.error().text, "API session event nests deeper than 509 levels");
  }
  EXPECT_EQ(test::slurp(store.record_path("s")), before);
  auto back = load_session_record(store, "s");
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->events.size(), 1u);
  EXPECT_EQ(*back->events[0].data, nested(kEventDataDepthLimit));
}

TEST_F(ApiSessionGolden, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  SessionRecord r;
  r.id = "s";
  r.cwd = "/w";
  ASSERT_TRUE(save_session_record(store.record_path("s"), r));
  const std::string before = test::slurp(store.record_path("s"));
  auto bad_cwd = r;
  bad_cwd.cwd = "/w\xff";
  auto saved = save_session_record(store.record_path("s"), bad_cwd);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "invalid data: path contains invalid UTF-8 characters");
  auto bad_name = r;
  bad_name.name = "n\xc3";
  EXPECT_EQ(save_session_record(store.record_path("s"), bad_name).error().text,
            "invalid data: a text member is not valid UTF-8");
  EXPECT_FALSE(append_session_event(store, "s", std::nullopt, "k", json{{"x", "\xff"}}));
  auto bad_injection = r;
  bad_injection.injections.push_back(json{{"text", "\xfe"}});
  EXPECT_FALSE(save_session_record(store.record_path("s"), bad_injection));
  EXPECT_EQ(test::slurp(store.record_path("s")), before);
}

}  // namespace
}  // namespace dorv::daemon::api_sessions
