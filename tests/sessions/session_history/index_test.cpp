// The per-directory history index on disk: keys, merge rules, unreadable files, the batch store
// and concurrent stores from real processes; the session identity and the recovery budget.
#include "core/session_history/index.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace sh = dorv::session_history;
namespace fs = std::filesystem;
using dorv::launch_plan::RouteClaude;
using dorv::launch_plan::RouteViaClaude;
using dorv::test::slurp;
using dorv::test::TempDir;

namespace {

sh::SessionEntry entry(std::string id, std::optional<std::string> when = std::nullopt) {
  sh::SessionEntry e;
  e.session_id = std::move(id);
  e.transcript_path = "/t/" + e.session_id + ".jsonl";
  e.route = RouteClaude{};
  e.last_activity = std::move(when);
  return e;
}

}  // namespace

TEST(HistoryKeys, KeepCaseAndSeparatorsAndDropTheVerbatimPrefix) {
  TempDir dir;
  fs::create_directories(dir.path() / "Proj");
  const auto real = fs::canonical(dir.path() / "Proj").string();
  EXPECT_EQ(sh::normalize_cwd_key(dir.path() / "Proj" / "." / ".." / "Proj"), real);
  // Two folders that differ only in case are two folders here, with two index files.
  fs::create_directories(dir.path() / "proj");
  EXPECT_NE(sh::normalize_cwd_key(dir.path() / "proj"), real);
  EXPECT_NE(sh::cwd_index_path(dir.path(), sh::normalize_cwd_key(dir.path() / "proj")),
            sh::cwd_index_path(dir.path(), real));
  EXPECT_EQ(sh::normalize_cwd_key("rel/Missing/dir"), "rel/Missing/dir");
  EXPECT_EQ(sh::normalize_cwd_key("\\\\?\\C:\\Work"), "C:\\Work");
  const auto p = sh::cwd_index_path("/s", "k");
  EXPECT_EQ(p.parent_path(), fs::path("/s/session-history"));
  // The first 16 bytes of SHA-256("k").
  EXPECT_EQ(p.filename(), "8254c329a92850f6d539dd376f4816ee.json");
}

TEST(HistoryMerge, FollowsTheFieldRules) {
  sh::CwdIndex index;
  auto first = entry("s", "2025-02-01T00:00:00Z");
  first.model = "m1";
  first.title = "t1";
  first.compact_checkpoints = 3;
  first.lineage = sh::Lineage{"old", std::nullopt, 5};
  first.route = RouteViaClaude{"Kimi"};
  sh::merge_session_entry(index, first);
  sh::merge_session_entry(index, entry("other"));
  auto later = entry("s", "2025-01-01T00:00:00Z");  // earlier text: the stored time stays
  later.transcript_path = "/new";
  later.route_inferred = true;  // an inferred route never replaces a known one
  sh::merge_session_entry(index, later);
  ASSERT_EQ(index.sessions.size(), 2u);
  const auto& s = index.sessions[0];
  EXPECT_EQ(s.transcript_path, "/new");
  EXPECT_EQ(s.route, sh::Route(RouteViaClaude{"Kimi"}));
  EXPECT_FALSE(s.route_inferred);
  EXPECT_EQ(s.model, std::optional<std::string>("m1"));
  EXPECT_EQ(s.title, std::optional<std::string>("t1"));
  EXPECT_EQ(s.last_activity, std::optional<std::string>("2025-02-01T00:00:00Z"));
  EXPECT_EQ(s.compact_checkpoints, 3u);
  EXPECT_EQ(s.lineage->recovered_from, "old");
  auto known = entry("s", "2025-02-01T00:00:00Z1");  // a longer text is the greater one
  known.route = RouteClaude{};
  known.model = "m2";
  sh::merge_session_entry(index, known);
  EXPECT_EQ(index.sessions[0].route, sh::Route(RouteClaude{}));
  EXPECT_EQ(index.sessions[0].model, std::optional<std::string>("m2"));
  EXPECT_EQ(index.sessions[0].last_activity, std::optional<std::string>("2025-02-01T00:00:00Z1"));
  // Inferred over inferred replaces.
  sh::CwdIndex guessed;
  auto g1 = entry("g"), g2 = entry("g");
  g1.route_inferred = g2.route_inferred = true;
  g2.route = RouteViaClaude{"Codex"};
  sh::merge_session_entry(guessed, g1);
  sh::merge_session_entry(guessed, g2);
  EXPECT_EQ(guessed.sessions[0].route, sh::Route(RouteViaClaude{"Codex"}));
}

TEST(HistoryRecency, NewestFirstAndUndatedLastInStoredOrder) {
  sh::CwdIndex index;
  for (auto [id, when] : std::vector<std::pair<const char*, std::optional<std::string>>>{
           {"a", std::nullopt}, {"b", "2025-01-02"}, {"c", std::nullopt}, {"d", "2025-01-03"}})
    index.sessions.push_back(entry(id, when));
  std::string order;
  for (const auto* e : sh::sessions_by_recency(index)) order += e->session_id;
  EXPECT_EQ(order, "dbac");
  EXPECT_EQ(index.sessions[0].session_id, "a") << "the index itself is not reordered";
}

TEST(HistoryFiles, StoreRoundTripsAndUnreadableFilesReadAsEmpty) {
  TempDir dir;
  const std::string key = "/work/A";
  auto e = entry("s", "2025-01-01T00:00:00Z");
  e.lineage = sh::Lineage{"old", "cp", 9};
  ASSERT_TRUE(sh::upsert_session_entry(dir.path(), key, e));
  const auto file = sh::cwd_index_path(dir.path(), key);
  const std::string text = slurp(file);
  EXPECT_NE(text.find("\n  \"cwd\": \"/work/A\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"lineage\": {\n        \"recovered_from\": \"old\""), std::string::npos)
      << text;
  auto back = sh::load_cwd_index(dir.path(), key);
  ASSERT_EQ(back.sessions.size(), 1u);
  EXPECT_EQ(back.sessions[0], e);
  EXPECT_FALSE(back.imported);
  EXPECT_TRUE(fs::exists(file.parent_path() / (file.stem().string() + ".lock")));

  // Another directory's file, a damaged one, an unknown route, or a key twice: an empty index
  // that the next store replaces.
  const std::string bad[] = {
      R"({"version":1,"cwd":"/work/B","sessions":[]})", "{not json",
      R"({"version":1,"cwd":"/work/A","sessions":[{"session_id":"x","transcript_path":"",)"
      R"("route":{"kind":"gemini"}}]})",
      R"({"version":1,"cwd":"/work/A","cwd":"/work/A"})"};
  for (const auto& b : bad) {
    std::ofstream(file) << b;
    auto empty = sh::load_cwd_index(dir.path(), key);
    EXPECT_TRUE(empty.sessions.empty()) << b;
    EXPECT_EQ(empty.cwd, key);
  }
  std::ofstream(file) << R"({"version":7,"cwd":"/work/A","extra":1,"sessions":[{"session_id":"v",)"
                      << R"("transcript_path":"","route":{"kind":"via_claude","provider":"X"}}]})";
  auto seven = sh::load_cwd_index(dir.path(), key);
  EXPECT_EQ(seven.version, 7u);
  ASSERT_EQ(seven.sessions.size(), 1u);
  ASSERT_TRUE(sh::upsert_session_entries(dir.path(), key, {}));
  auto batch = sh::load_cwd_index(dir.path(), key);
  EXPECT_EQ(batch.version, 1u);
  EXPECT_TRUE(batch.imported);
  ASSERT_TRUE(sh::upsert_session_entry(dir.path(), key, entry("w")));
  EXPECT_TRUE(sh::load_cwd_index(dir.path(), key).imported) << "a single store keeps the flag";
  // An entry that cannot be written as text is refused and loses nothing already stored.
  const std::string before = slurp(file);
  auto raw = entry("raw");
  raw.transcript_path = "/t/\xff.jsonl";
  auto refused = sh::upsert_session_entry(dir.path(), key, raw);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(file), before);
}

TEST(HistoryFiles, ConcurrentStoresFromManyProcessesLoseNothing) {
  TempDir dir;
  constexpr int kProcs = 8, kEach = 10;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        if (!sh::upsert_session_entry(dir.path(), "/k", entry(std::to_string(p * 100 + i))))
          ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  EXPECT_EQ(sh::load_cwd_index(dir.path(), "/k").sessions.size(),
            static_cast<std::size_t>(kProcs * kEach));
}

TEST(SessionIdentity, IsAVersionFourUuidAndTheBudgetHalfTheWindow) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = sh::new_session_uuid();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(
        *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(sh::recovery_budget(200000), 100000u);
  EXPECT_EQ(sh::recovery_budget(99999), 49999u);
  EXPECT_EQ(sh::recovery_budget(1000000), 500000u);
  EXPECT_EQ(sh::recovery_budget(std::nullopt), 100000u);
}
