/*
 * Checks that the environment built for an agent run drops the soul variables inherited from this
 * process and keeps the one set in the launch plan.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "runner/runner/direct_pty.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::runner {
namespace {

TEST(DirectRunSoulEnv, OnlyTheLaunchsOwnSoulReachesTheAgent) {
  test::ScopedEnv inherited("DORV_SOUL_PATH", std::string("/parent/SOUL.md"));
  // The lower-case name must go too, so the removal cannot rely on the upper-case spelling. The
  // lookup below compares names exactly, hence a separate check for this spelling.
  test::ScopedEnv inherited_org("dorv_soul_org", std::string("parent-org"));
  launch_plan::LaunchPlan plan;
  plan.command = {"claude"};
  plan.soul_env = {{"DORV_SOUL_SOURCE", "/mine"}};
  foreground_runtime::HookTables tables;
  std::atomic<bool> interrupted{false};
  DirectRun run{plan, tables, false, interrupted};
  auto env = direct_run_env(run);
  auto find = [&](std::string_view name) {
    return std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
  };
  EXPECT_EQ(find("DORV_SOUL_PATH"), env.end());
  EXPECT_EQ(find("dorv_soul_org"), env.end());
  ASSERT_NE(find("DORV_SOUL_SOURCE"), env.end());
  EXPECT_EQ(find("DORV_SOUL_SOURCE")->second, "/mine");
}

}  // namespace
}  // namespace dorv::runner
