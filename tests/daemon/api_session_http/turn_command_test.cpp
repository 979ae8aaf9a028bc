/*
 * Checks the helpers that turn a claimed API turn into a command: the turn id, the comparison of a
 * plan with its stored session, and the argv, cwd and environment for the child. They are called
 * directly and no process is started, so the results are plain values to compare.
 */
#include "daemon/api_session_http/turn_command.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_support/temp_dir.hpp"

namespace dorv::daemon::api_session_http {
namespace {

using launch_plan::HarnessKind;

TEST(HeadlessTurnCommand, TurnIds) {
  // The id holds the generation plus one, so generation 0 gives "turn-1-" followed by the second
  // argument.
  EXPECT_EQ(turn_id(0, 1700000000123), "turn-1-1700000000123");
  // At the maximum the addition stops instead of wrapping round to 0, which would repeat low turn
  // numbers.
  EXPECT_EQ(turn_id(std::numeric_limits<std::uint64_t>::max(), 5), "turn-18446744073709551615-5");
}

TEST(HeadlessTurnCommand, PlanChecks) {
  HeadlessTurnPlan plan;
  plan.backend = HarnessKind::Codex;
  // Paths are compared in normal form: neither a trailing slash nor a "." segment counts as a
  // different directory.
  plan.cwd = "/work/repo/";
  EXPECT_TRUE(check_turn_plan(plan, "/work/repo", HarnessKind::Codex, "t1", "t1").has_value());
  plan.cwd = "/work/./repo";
  EXPECT_TRUE(check_turn_plan(plan, "/work/repo", HarnessKind::Codex, "t1", "t1").has_value());
  struct Case {
    std::optional<std::string> cwd;
    HarnessKind backend;
    std::optional<std::string> current;
    std::string text;
  };
  // Each row breaks one condition and leaves the others intact, so the text shows which check
  // refused. A changed current turn and a missing one are treated alike.
  const Case cases[] = {
      {std::nullopt, HarnessKind::Codex, "t1", "headless turn plan omitted cwd"},
      {"/work/other", HarnessKind::Codex, "t1",
       "headless turn plan cwd differs from persisted API session cwd"},
      {"/work/repo", HarnessKind::Claude, "t1",
       "headless turn backend differs from logical session backend"},
      {"/work/repo", HarnessKind::Codex, "t2", "claimed API turn is no longer current"},
      {"/work/repo", HarnessKind::Codex, std::nullopt, "claimed API turn is no longer current"},
  };
  for (const auto& c : cases) {
    // Both fields are set again on each pass because the rows share one plan.
    plan.cwd = c.cwd;
    plan.backend = c.backend;  // the stored session is a Codex one
    auto r = check_turn_plan(plan, "/work/repo", HarnessKind::Codex, c.current, "t1");
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(HeadlessTurnCommand, EnvironmentCarriesThisSessionsBoardIdentityOnly) {
  // The daemon's own environment holds another session's board identity and its HTTP token.
  test::ScopedEnv parent("DORV_BOARD_PARENT", "someone-else");
  test::ScopedEnv id("DORV_BOARD_ID", "other");
  test::ScopedEnv server("DORV_DAEMON_HTTP_SERVER", "http://127.0.0.1:1");
  test::ScopedEnv token("DORV_DAEMON_HTTP_TOKEN", "secret");
  test::ScopedEnv soul("DORV_SOUL_DIR", "/souls/x");
  HeadlessTurnPlan plan;
  plan.argv = {"codex", "exec", "--json", "hi"};
  // A variable the plan sets itself must survive, even though the inherited DORV_SOUL_DIR has to
  // be removed.
  plan.extra_env = {{"DORV_SOUL_PATH", "/own/soul"}};
  // Returns the last match, so if a name is listed twice the later entry counts; nullopt means the
  // name is absent.
  auto find = [](const EnvList& env, std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> v;
    for (const auto& [k, val] : env)
      if (k == name) v = val;
    return v;
  };
  // No parent is given, so the inherited "someone-else" must vanish rather than fill the gap. The
  // session id becomes both board id and owner, replacing "other".
  auto cmd = build_headless_turn_command(plan, "/work/repo", "sess-1-1", std::nullopt);
  EXPECT_EQ(cmd.argv, plan.argv);
  EXPECT_EQ(cmd.cwd, "/work/repo");
  EXPECT_EQ(find(cmd.env, "DORV_BOARD_ID"), "sess-1-1");
  EXPECT_EQ(find(cmd.env, "DORV_BOARD_OWNER"), "sess-1-1");
  EXPECT_FALSE(find(cmd.env, "DORV_BOARD_PARENT").has_value());
  EXPECT_FALSE(find(cmd.env, "DORV_DAEMON_HTTP_TOKEN").has_value());
  EXPECT_FALSE(find(cmd.env, "DORV_DAEMON_HTTP_SERVER").has_value());
  EXPECT_FALSE(find(cmd.env, "DORV_SOUL_DIR").has_value());
  EXPECT_EQ(find(cmd.env, "DORV_SOUL_PATH"), "/own/soul");
  EXPECT_FALSE(find(build_headless_turn_command(plan, "/w", "s", "").env, "DORV_BOARD_PARENT"));
  // A parent passed by the caller is used in place of the inherited one.
  EXPECT_EQ(find(build_headless_turn_command(plan, "/w", "s", "p").env, "DORV_BOARD_PARENT"), "p");
}

}  // namespace
}  // namespace dorv::daemon::api_session_http
