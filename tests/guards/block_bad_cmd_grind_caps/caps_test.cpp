/*
 * Checks how the facts file of a /grind run becomes the caps that the role checks use.
 * load_grind_caps looks up the session's JSON file below the home folder, picks the repository
 * entry that holds the working folder and normalises its values. When no usable facts are found,
 * the caps are the strictest ones and notice says why; an empty notice means the facts were used.
 */
#include "guards/block_bad_cmd_grind_caps/caps.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "guards/grind_directives/directives.hpp"
#include "guards/guard_fixture.hpp"

namespace dorv::block_bad_cmd_grind_caps {
namespace {

namespace fs = std::filesystem;
using test::GuardSession;

// s must come before dir, which is built from the session's home.
struct Facts {
  GuardSession s;
  fs::path dir = s.home() / ".dorv/tmp/grind";
  fs::path write(std::string_view id, std::string_view json) const {
    fs::create_directories(dir);
    auto p = dir / (std::string(id) + ".json");
    std::ofstream(p) << json;
    return p;
  }
};

TEST(GrindCapsRecord, MissingStaleAndUnusableFactsGiveTheStrictestCaps) {
  Facts f;
  // The same ending closes each notice in this test, so only the reason in front of it differs.
  const std::string tail = "; applying the strictest /grind caps (sequential, no CI)";
  auto none = load_grind_caps(std::string("s1"), "/w");
  EXPECT_EQ(none.notice, "grind run facts: none at " + (f.dir / "s1.json").string() + tail);
  EXPECT_FALSE(none.parallel);
  EXPECT_EQ(load_grind_caps(std::nullopt, "/w").notice,
            "grind run facts: no session id in the payload" + tail);
  // An id that would lead out of the folder as a path gets the same notice as a missing one.
  EXPECT_EQ(load_grind_caps(std::string("../x"), "/w").notice,
            "grind run facts: no session id in the payload" + tail);
  auto old = f.write("old", R"({"mode":"parallel"})");
  // 73 hours is just past the limit of 72. The file says parallel, so a false value below proves
  // that its content was ignored and not merely reported.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(73));
  auto stale = load_grind_caps(std::string("old"), "/w");
  EXPECT_EQ(stale.notice,
            "grind run facts: " + old.string() + " is older than 72h, ignored" + tail);
  EXPECT_FALSE(stale.parallel);
  f.write("arr", "[1]");
  EXPECT_EQ(load_grind_caps(std::string("arr"), "/w").notice,
            "grind run facts: " + (f.dir / "arr.json").string() +
                " is unreadable (not a JSON object)" + tail);
  f.write("multi", R"({"repos":[{"repo":"/a","meta":3},{"repo":"/b","meta":"#9"}]})");
  auto outside = load_grind_caps(std::string("multi"), "/c");
  EXPECT_EQ(outside.notice,
            "grind run facts: /c is unreadable (/c is inside no `repos` entry of this "
            "multi-repository run)" +
                tail);
  // The issues of all entries are gathered even though /c matches none of them, and both 3 and
  // "#9" end up as bare digits.
  EXPECT_EQ(outside.meta_issues, (std::vector<std::string>{"3", "9"}));
}

TEST(GrindCapsRecord, ReadsTheSelectedEntry) {
  Facts f;
  f.write("s", R"({"repos":[
      {"repo":"/w","meta":1,"mode":"sequential"},
      {"repo":"/w/sub","meta":" #42 ","mode":"parallel","ci":true,"phase":"plan",
       "scripts":{"lint":" ./lint ","test":""},
       "feature":{"branch":" feat/x ","pr":"https://h/o/r/pull/17/","worktree":""},
       "feature_merge":"comment_only",
       "tasks":[{"worktree":"/wt/1","files":["a.rs",3,"b.rs"]},{"worktree":5,"files":[]},
                {"worktree":"/wt/2"}]}]})");
  // The folder lies inside both /w and /w/sub, and the deeper entry wins, as meta 42 instead of 1
  // shows.
  auto caps = load_grind_caps(std::string("s"), "/w/sub/deeper");
  EXPECT_EQ(caps.notice, std::nullopt);
  EXPECT_EQ(caps.meta_issues, (std::vector<std::string>{"1", "42"}));
  EXPECT_EQ(caps.meta, "42");
  EXPECT_TRUE(caps.parallel);
  EXPECT_TRUE(caps.ci);
  EXPECT_TRUE(caps.plan_only);
  EXPECT_EQ(caps.lint_script, "./lint");
  // An empty script string counts as not set.
  EXPECT_EQ(caps.test_script, std::nullopt);
  // The PR link is reduced to its number, 17, and the branch loses its outer spaces.
  EXPECT_EQ(caps.feature, (FeatureFacts{"feat/x", "17", std::nullopt}));
  EXPECT_EQ(caps.feature_merge, FeatureMerge::comment_only);
  // The file entry 3 is dropped because it is no string. The second task goes because its worktree
  // is a number, the third because it lists no files.
  EXPECT_EQ(caps.tasks, (std::vector<GrindTask>{{"/wt/1", {"a.rs", "b.rs"}}}));
  auto top = load_grind_caps(std::string("s"), "/w/other");
  EXPECT_FALSE(top.parallel);
  EXPECT_EQ(top.meta, "1");
  // Single-repository facts; an empty feature branch is no feature; "yes" decides later.
  f.write("one", R"({"feature":{"branch":"  ","pr":7},"feature_merge":"yes","ci":"true"})");
  // Facts without a repos list apply to any folder, so the path has no influence here.
  auto one = load_grind_caps(std::string("one"), "/anywhere");
  EXPECT_EQ(one.feature, std::nullopt);
  EXPECT_EQ(one.feature_merge, FeatureMerge::decide_later);
  // The text "true" is not the JSON value true and leaves ci off.
  EXPECT_FALSE(one.ci);
  // Both entries name the same folder once the slash is ignored, so neither is deeper and the
  // choice fails with a notice.
  f.write("two", R"({"repos":[{"repo":"/w"},{"repo":"/w/"}]})");
  EXPECT_NE(
      load_grind_caps(std::string("two"), "/w/x").notice->find("is inside two `repos` entries"),
      std::string::npos);
  EXPECT_TRUE(grind_directives::is_grind_agent_type("grind-gate"));
  // Agent types are compared with their case.
  EXPECT_FALSE(grind_directives::is_grind_agent_type("Grind-gate"));
}

}  // namespace
}  // namespace dorv::block_bad_cmd_grind_caps
