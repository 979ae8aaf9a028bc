// The home-folder crawl for repositories: resumable under its entry budget, idle for a week after
// a completed walk, never entering package caches or following links.
#include "gc/daemon/gc_service/fs_crawl.hpp"

#include <gtest/gtest.h>

#include "common/read_file.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon::gc_service {
namespace {

namespace fs = std::filesystem;

TEST(FsCrawl, FindsMainRepositoriesAndSkipsCachesAndLinks) {
  test::TempDir dir;
  test::GitIdentity id(dir.path());
  auto home = dir.path() / "home";
  auto repo = home / "src" / "app";
  fs::create_directories(repo);
  test::sh("cd " + test::shq(repo) +
           " && git init -q && git commit -q --allow-empty -m init && git worktree add -q "
           "../app-wt -b feat");
  fs::create_directories(home / "node_modules" / "dep" / ".git");
  fs::create_directories(home / "Node_Modules" / "dep");
  test::sh("cd " + test::shq(home / "Node_Modules" / "dep") + " && git init -q");
  fs::create_directories(dir.path() / "outside" / "other");
  test::sh("cd " + test::shq(dir.path() / "outside" / "other") + " && git init -q");
  fs::create_symlink(dir.path() / "outside", home / "linked");
  auto state = dir.path() / "state" / "gc" / "fs-crawl.json";
  std::vector<RepoHints> sent;
  auto roots = crawl_filesystem_for_repos({repo.string()}, state, home, 1'000'000,
                                          [&](RepoHints h) { sent.push_back(std::move(h)); });
  // The linked worktree's `.git` file names its main checkout; the main root is listed once.
  EXPECT_EQ(roots,
            (std::vector<std::string>{repo.string(), (home / "Node_Modules" / "dep").string()}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0].count(repo.string()), 1u);
  auto saved = parse_crawl_state(common::read_file(state, 1 << 20).value());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (CrawlState{{}, 1'000'000}));
  // Six days later: no walk, the state is written again unchanged, nothing is sent.
  sent.clear();
  fs::remove(state);
  test::write_file(state, crawl_state_json({{}, 1'000'000}));
  auto later = crawl_filesystem_for_repos({"/x"}, state, home, 1'000'000 + 6 * 86400,
                                          [&](RepoHints h) { sent.push_back(std::move(h)); });
  EXPECT_EQ(later, (std::vector<std::string>{"/x"}));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(common::read_file(state, 1 << 20).value(), crawl_state_json({{}, 1'000'000}));
  // Without a home or a state file nothing is read or written.
  EXPECT_EQ(crawl_filesystem_for_repos({"/x"}, std::nullopt, home, 1, {}),
            (std::vector<std::string>{"/x"}));
}

// A folder is always listed to its end; the budget stops the walk only before the next one.
TEST(FsCrawl, ABudgetedPassResumesWhereItStopped) {
  test::TempDir dir;
  auto home = dir.path() / "home";
  for (int i = 0; i < 10; ++i) fs::create_directories(home / ("d" + std::to_string(i)) / "x");
  constexpr std::uint64_t kNow = 1'700'000'000;
  CrawlState s;  // a first run: last_complete 0
  EXPECT_TRUE(crawl_step(s, home, kNow, 4).empty());
  EXPECT_EQ(s.stack.size(), 10u);
  EXPECT_EQ(s.last_complete_unix, 0u);
  for (int pass = 0; pass < 10 && !s.stack.empty(); ++pass) (void)crawl_step(s, home, kNow + 1, 4);
  EXPECT_TRUE(s.stack.empty());
  EXPECT_EQ(s.last_complete_unix, kNow + 1);
  // An unreadable state file is an absent one: a new walk starts.
  auto state = dir.path() / "fs-crawl.json";
  test::write_file(state, R"({"stack":[],"stack":[]})");
  EXPECT_FALSE(parse_crawl_state(R"({"stack":[],"stack":[]})"));
  (void)crawl_filesystem_for_repos({}, state, home, kNow + 2, {}, 3);
  auto saved = parse_crawl_state(common::read_file(state, 1 << 20).value());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->stack.size(), 10u);
  EXPECT_TRUE(crawl_skips_name("node_modules"));
  EXPECT_FALSE(crawl_skips_name("Node_Modules"));
}

}  // namespace
}  // namespace dorv::daemon::gc_service
