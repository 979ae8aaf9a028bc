#include <gtest/gtest.h>

#include "runner/runner/captured_run.hpp"

using namespace std::chrono_literals;

TEST(BoundedCapturedRun, ExitTimeoutAndStartFailure) {
  auto ok = dorv::runner::run_captured_with_timeout(
      {"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, 10s);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->exit_code, 3);
  EXPECT_EQ(ok->stdout_bytes, "out");
  EXPECT_EQ(ok->stderr_bytes, "err");
  EXPECT_FALSE(ok->error.has_value());

  auto slow =
      dorv::runner::run_captured_with_timeout({"/bin/sh", "-c", "printf early; sleep 30"}, 300ms);
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->exit_code, -1);
  EXPECT_TRUE(slow->error.has_value());
  EXPECT_EQ(slow->stdout_bytes, "early");
  EXPECT_GE(slow->elapsed, 300ms);
  EXPECT_LT(slow->elapsed, 10s);

  auto missing = dorv::runner::run_captured_with_timeout({"/nonexistent/program"}, 1s);
  EXPECT_FALSE(missing.has_value());
}
