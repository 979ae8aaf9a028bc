// A sanitize build stops at undefined behaviour instead of printing a finding and going on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>

namespace {

TEST(Sanitize, UndefinedBehaviourEndsTheProgram) {
#ifndef DORV_SANITIZE_BUILD
  GTEST_SKIP() << "only a sanitize build checks undefined behaviour";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        volatile int x = INT_MAX;
        volatile int y = x + 1;
        (void)y;
        std::exit(0);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
      "signed integer overflow");
#endif
}

}  // namespace
