/*
 * Feeds hook events to the stop guard and checks its answer: nothing, a system message for a
 * repeated answer, or an order to end the turn once the budget is used up. What the guard
 * remembers between calls is kept in a file per session id under the fixture's state folder. The
 * calls within a test therefore depend on their order, and a new id starts from zero.
 */
#include "guards/stop_repeat/stop_repeat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/guard_fixture.hpp"

namespace dorv::stop_repeat {
namespace {

using test::GuardSession;

nlohmann::ordered_json stop(std::string_view id, std::string_view answer, bool active = true) {
  return nlohmann::ordered_json{
      {"session_id", id}, {"stop_hook_active", active}, {"last_assistant_message", answer}};
}

TEST(StopRepeatGuard, SameAnswerTwiceGivesOneSystemMessage) {
  GuardSession s;
  EXPECT_EQ(check_stop_repeat("Stop", stop("s1", "done")), std::nullopt);
  // Surrounding white space does not count, so this equals the plain `done` before it.
  auto second = check_stop_repeat("Stop", stop("s1", "  done \n"));
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(*second).begin().key(), "systemMessage");
  // A third identical answer stays silent; the message is not given again.
  EXPECT_EQ(check_stop_repeat("Stop", stop("s1", "done")), std::nullopt);
  // A Stop that is no continuation starts over and deletes the file.
  EXPECT_EQ(check_stop_repeat("Stop", stop("s1", "done", false)), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(stop_state_path(s.state(), "s1")));
  // With the file gone, the same text counts as a first answer again.
  EXPECT_EQ(check_stop_repeat("Stop", stop("s1", "done")), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(stop_state_path(s.state(), "s1")));
  EXPECT_EQ(check_stop_repeat("SessionEnd", stop("s1", "")), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(stop_state_path(s.state(), "s1")));
}

TEST(StopRepeatGuard, BudgetEndsTheTurn) {
  GuardSession s;
  // Each answer differs, so the repeat rule stays out of it and the count alone matters: eleven
  // calls are silent and the twelfth ends the turn.
  for (int i = 1; i < 12; ++i)
    EXPECT_EQ(check_stop_repeat("Stop", stop("b", "try " + std::to_string(i))), std::nullopt) << i;
  auto end = check_stop_repeat("Stop", stop("b", "try 12"));
  ASSERT_TRUE(end);
  auto doc = nlohmann::json::parse(*end);
  EXPECT_EQ(doc.begin().key(), "continue");
  EXPECT_EQ(doc["continue"], false);
  EXPECT_EQ(doc["stopReason"].get<std::string>().rfind(
                "dorv: 12 Stop-hook continuations in one session", 0),
            0u);
  EXPECT_NE(doc["stopReason"].get<std::string>().find("(12 here)"), std::string::npos);
  EXPECT_EQ(check_stop_repeat("Stop", stop("b", "try 13")), std::nullopt);
  test::ScopedEnv budget("DORV_STOP_LOOP_BUDGET", "3");
  EXPECT_EQ(check_stop_repeat("Stop", stop("c", "a")), std::nullopt);
  EXPECT_EQ(check_stop_repeat("Stop", stop("c", "b")), std::nullopt);
  EXPECT_TRUE(check_stop_repeat("Stop", stop("c", "c")));
  // Zero is a valid budget and is kept, while text that is no number falls back to the default of
  // 12.
  EXPECT_EQ(stop_loop_budget(std::string("0")), 0u);
  EXPECT_EQ(stop_loop_budget(std::string("x")), 12u);
}

TEST(StopRepeatGuard, HostileSessionIdsAreIgnored) {
  GuardSession s;
  for (const char* id : {"../x", "a.b", "a b", ""}) {
    // Sent twice because a usable id would get the repeat message on the second call.
    EXPECT_EQ(check_stop_repeat("Stop", stop(id, "x")), std::nullopt);
    EXPECT_EQ(check_stop_repeat("Stop", stop(id, "x")), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(s.state() / "stop-repeat"));
  EXPECT_EQ(check_stop_repeat("Stop", "{broken"), std::nullopt);
  EXPECT_EQ(check_stop_repeat("PreToolUse", stop("z", "x")), std::nullopt);
}

}  // namespace
}  // namespace dorv::stop_repeat
