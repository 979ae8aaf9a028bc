// The `/goal` condition of `do` within its limit: clauses, the model's condensed form and its
// checks, the mechanical fallback, and the saved brief.
#include <gtest/gtest.h>

#include "agents/command/goal_compact.hpp"
#include "test_support/temp_dir.hpp"

namespace gc = dorv::command::goal_compact;
namespace fs = std::filesystem;

TEST(GoalCompact, HardConstraintClauses) {
  EXPECT_EQ(
      gc::hard_constraint_clauses("- Do not touch the migrations; keep tests green. Must pass CI"),
      (std::vector<std::string>{"Do not touch the migrations", "keep tests green",
                                "Must pass CI"}));
  struct Case {
    const char* clause;
    bool kept;
  };
  for (const auto& c : std::initializer_list<Case>{{"Refactor src/app/main.rs for speed", true},
                                                   {"Use and/or as needed", false},
                                                   {"See https://x.io/a.rs", false},
                                                   {"Update deps.lock", true},
                                                   {"Update .lock", false},
                                                   {"Commonly used", true},
                                                   {"Edit ~/x", true},
                                                   {"Read (/etc/hosts)", true}}) {
    SCOPED_TRACE(c.clause);
    EXPECT_EQ(gc::hard_constraint_clauses(c.clause).size(), c.kept ? 1u : 0u);
  }
  EXPECT_EQ(gc::hard_constraint_clauses("must a\nmust a").size(), 1u) << "duplicates dropped";
  EXPECT_EQ(gc::normalize_for_match("  Keep\t TESTS \n green "), "keep tests green");
  EXPECT_EQ(gc::trim_quote_punctuation("(`a.rs`),"), "a.rs");
}

TEST(GoalCompact, LimitsModelAndFallback) {
  const std::size_t head = gc::char_count(gc::plain_head());
  const std::string fits(gc::kGoalLimit - head, 'x');
  auto none = gc::compact_do_goal(fits, std::nullopt, nullptr);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
  EXPECT_EQ(std::get<gc::Goal>(gc::goal_for_prompt(gc::plain_head(), fits)).mode,
            gc::GoalMode::Verbatim);

  const std::string brief = std::string(5000, 'y') + "\nNever push to main; Keep the API stable.";
  dorv::test::ScopedEnv model("DORV_GOAL_COMPACT_MODEL", "   ");
  std::vector<std::string> seen;
  auto answer = [&](std::string text) {
    return [&seen, text](const std::vector<std::string>& argv) -> std::optional<std::string> {
      seen = argv;
      return text;
    };
  };
  // Case and spacing may differ; a reworded clause may not.
  auto ok = gc::compact_do_goal(brief, std::nullopt,
                                answer("  Do it. never  PUSH to main. keep the api stable.\n"));
  ASSERT_TRUE(std::holds_alternative<gc::CompactedGoal>(ok));
  EXPECT_EQ(std::get<gc::CompactedGoal>(ok).mode, gc::GoalMode::Model);
  EXPECT_EQ(std::get<gc::CompactedGoal>(ok).goal,
            gc::plain_head() + "Do it. never  PUSH to main. keep the api stable.");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3], "haiku") << "a blank model setting";
  auto reworded = gc::compact_do_goal(brief, std::nullopt, answer("Do not push to main."));
  ASSERT_TRUE(std::holds_alternative<gc::CompactedGoal>(reworded));
  const auto& mech = std::get<gc::CompactedGoal>(reworded);
  EXPECT_EQ(mech.mode, gc::GoalMode::Constraints);
  EXPECT_EQ(mech.goal, gc::plain_head() +
                           "(compacted; the full target is in your system prompt) Hard "
                           "constraints, verbatim: Never push to main Keep the API stable.");
  // One clause that cannot fit.
  auto too_long = gc::goal_for_prompt(gc::plain_head(), "must " + std::string(4000, 'z'));
  ASSERT_TRUE(std::holds_alternative<gc::GoalTooLong>(too_long));
  EXPECT_NE(std::get<gc::GoalTooLong>(too_long).message().find(
                "cannot fit in 4000 characters without dropping the hard constraint \"must "),
            std::string::npos);
}

TEST(GoalCompact, TheBriefIsSaved) {
  dorv::test::TempDir home;
  const std::string brief = std::string(5000, 'q') + "\nonly edit docs";
  auto out = gc::compact_do_goal(brief, home.path(), nullptr);
  ASSERT_TRUE(std::holds_alternative<gc::CompactedGoal>(out));
  const auto& g = std::get<gc::CompactedGoal>(out);
  ASSERT_TRUE(g.goal_file);
  EXPECT_EQ(dorv::test::slurp(*g.goal_file), g.goal);
  EXPECT_EQ(dorv::test::slurp(g.goal_file->parent_path() / "brief.md"), brief);
  EXPECT_NE(g.goal.find("The full target is saved at " +
                        (g.goal_file->parent_path() / "brief.md").string()),
            std::string::npos);
  EXPECT_EQ(g.goal_file->parent_path().parent_path(), home.path() / ".dorv" / "state" / "do-goals");
}
