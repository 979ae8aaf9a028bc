/*
 * Checks how the liveness census decides whether a scratch unit may still be in use. Hand-built
 * process tables, session records and path lists are fed in, so most results do not depend on the
 * machine. The census combines working directories, environment values, session ids and
 * project-folder names, and a unit matching one of them is live. Where a source is missing
 * altogether, the expected answer is live, so lost information keeps files rather than freeing
 * them.
 */
#include "gc/rm_tool/census.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dorv;
using gc::cli::ProcessEntry;

TEST(ProjectNames, NamesAndAncestors) {
  EXPECT_EQ(gc::cli::agent_project_dir_name("/home/dev/proj"), "-home-dev-proj");
  EXPECT_EQ(gc::cli::agent_project_dir_name("C:\\Users\\dev\\my.app"), "C--Users-dev-my-app");
  // The dash count follows UTF-16 units, not bytes: é is two bytes but one unit, so one dash,
  // while the four-byte emoji below is a surrogate pair and gives two.
  EXPECT_EQ(gc::cli::agent_project_dir_name("Caf\xc3\xa9"), "Caf-");
  EXPECT_EQ(gc::cli::agent_project_dir_name("a\xf0\x9f\x98\x80z"), "a--z");
  EXPECT_EQ(gc::cli::agent_project_dir_name(""), "");
  std::unordered_set<std::string> names;
  gc::cli::add_ancestor_project_dir_names(names, "/home/dev");
  // The first call adds -home-dev and -home; this one adds just -home-dev-my-app, because the
  // shared ancestors collapse in the set. The root folder adds no name, so the later call with "/"
  // leaves three.
  gc::cli::add_ancestor_project_dir_names(names, "/home/dev/my.app");
  EXPECT_EQ(names, (std::unordered_set<std::string>{"-home-dev-my-app", "-home-dev", "-home"}));
  gc::cli::add_ancestor_project_dir_names(names, "/");
  EXPECT_EQ(names.size(), 3u);
}

TEST(ProjectNames, ProcessViewLabels) {
  std::vector<std::string> labels;
  // Same user, not a zombie, and neither a working directory nor an environment: such a process is
  // labelled as unreadable.
  ProcessEntry blank{7, "ghost", "u", false, std::nullopt, {}};
  EXPECT_TRUE(gc::cli::process_view(blank, "u", labels).same_user);
  EXPECT_EQ(labels, std::vector<std::string>{"7 (ghost)"});
  // None of the next three gets a label: another user's process, a zombie, and one whose working
  // directory is known although its environment is empty.
  ProcessEntry other{8, "x", "v", false, std::nullopt, {}};
  ProcessEntry zombie{9, "z", "u", true, std::nullopt, {}};
  ProcessEntry readable{10, "r", "u", false, fs::path("/w"), {}};
  gc::cli::process_view(other, "u", labels);
  gc::cli::process_view(zombie, "u", labels);
  gc::cli::process_view(readable, "u", labels);
  EXPECT_EQ(labels.size(), 1u);
  // An unknown owner equals an unknown current user, but not a known one.
  ProcessEntry unknown{11, "q", std::nullopt, false, fs::path("/w"), {}};
  EXPECT_TRUE(gc::cli::process_view(unknown, std::nullopt, labels).same_user);
  EXPECT_FALSE(gc::cli::process_view(unknown, "u", labels).same_user);
}

TEST(TmpCensus, UnitsStayWhileSomethingLiveHoldsThem) {
  fs::path root = "/scratch";
  std::vector<ProcessEntry> table = {
      {1, "dorv", "u", false, fs::path("/home/u"), {"HOME=/home/u"}},
      {2, "agent", "u", false, fs::path("/scratch/s-live/work"), {"TMPDIR=/scratch/tmp-a"}},
      {3, "claude", "u", false, fs::path("/home/u/proj"), {"X=1"}},
  };
  // The 1 is the pid of the census taker's own row in the table.
  auto census = rm_tool::tmp_liveness_census_from(table, 1, std::set<std::string>{"sess-9"});
  ASSERT_TRUE(census.live_paths);
  struct Case {
    const char* unit;
    bool live;
  } cases[] = {
      {"/scratch/s-live", true},        // a working directory lies inside
      {"/scratch/tmp-a", true},         // a TMPDIR is the unit
      {"/scratch/sess-9", true},        // named after a live session
      {"/scratch/-home-u-proj", true},  // an agent's project-folder name
      {"/scratch/s-dead", false},
      {"/scratch/s-live/work/deeper", true},  // inside a live folder below the root
  };
  for (const auto& c : cases)
    EXPECT_EQ(rm_tool::tmp_unit_is_live(census, root, c.unit), c.live) << c.unit;
  // The unit shares the first 100 characters with the 120-character name and then differs, yet it
  // must count as live: long names are matched by prefix.
  std::string long_name(120, 'a');
  census.project_dir_names.insert(long_name);
  EXPECT_TRUE(
      rm_tool::tmp_unit_is_live(census, root, "/scratch/" + long_name.substr(0, 100) + "bb"));
  // No session ids, or an unreadable process: everything stays.
  auto no_ids = rm_tool::tmp_liveness_census_from(table, 1, std::nullopt);
  EXPECT_TRUE(rm_tool::tmp_unit_is_live(no_ids, root, "/scratch/s-dead"));
  // One unreadable process of the same user is enough to void the census.
  table.push_back({4, "hidden", "u", false, std::nullopt, {}});
  testing::internal::CaptureStderr();
  // An empty set means no session is live, which is a usable answer; nullopt above means the ids
  // could not be read.
  auto blind = rm_tool::tmp_liveness_census_from(table, 1, std::set<std::string>{});
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "tmp: liveness census unavailable: own cwd=true, own environment=true; 1 "
                "unreadable process(es): 4 (hidden)"),
            std::string::npos);
  EXPECT_TRUE(rm_tool::tmp_unit_is_live(blind, root, "/scratch/s-dead"));
}

TEST(TmpCensus, LiveSessionIdsAndReferences) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "sessions");
  fs::create_directories(tmp.path() / "api-sessions");
  // No exit_code means still running, and such a record yields both its own id and the provider's.
  // b.json has an exit code and yields nothing.
  std::ofstream(tmp.path() / "sessions" / "a.json") << R"({"id":"a","provider_session_id":"pa"})";
  std::ofstream(tmp.path() / "sessions" / "b.json") << R"({"id":"b","exit_code":0})";
  std::ofstream(tmp.path() / "api-sessions" / "c.json")
      << R"({"session_id":"c","state":"running"})";
  std::ofstream(tmp.path() / "api-sessions" / "d.json")
      << R"({"session_id":"d","state":"terminated"})";
  EXPECT_EQ(rm_tool::live_session_ids(tmp.path()), (std::set<std::string>{"a", "pa", "c"}));
  // One record that does not parse voids the whole answer, not just its own entry.
  std::ofstream(tmp.path() / "sessions" / "bad.json") << "{";
  EXPECT_FALSE(rm_tool::live_session_ids(tmp.path()));

  rm_tool::LivenessReferences refs{std::set<std::string>{"s1"},
                                   std::vector<fs::path>{"/scratch/x/deep"}};
  EXPECT_TRUE(rm_tool::is_referenced_by_live_work(refs, "/scratch", "/scratch/x"));
  EXPECT_TRUE(rm_tool::is_referenced_by_live_work(refs, "/scratch", "/scratch/s1/y"));
  EXPECT_FALSE(rm_tool::is_referenced_by_live_work(refs, "/scratch", "/scratch/z"));
  // Default references hold neither list, so even a unit that nothing names counts as referenced.
  EXPECT_TRUE(rm_tool::is_referenced_by_live_work({}, "/scratch", "/scratch/z"));
  // This very process is live: its working directory is referenced.
  auto mine = rm_tool::gather_liveness_references();
  // The check is skipped where the host does not let both lists be gathered.
  if (mine.process_paths && mine.live_session_ids) {
    EXPECT_TRUE(rm_tool::is_referenced_by_live_work(mine, "/nowhere", fs::current_path()));
  }
}
