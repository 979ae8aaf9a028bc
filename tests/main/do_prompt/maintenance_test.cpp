#include "main/main/maintenance.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TestCaptureChecks, RootTimeoutAndTheCommandNeverRuns) {
  using dorv::main::test_capture;
  EXPECT_EQ(test_capture(std::string(200, 'a'), std::nullopt, true), 1);
  EXPECT_EQ(test_capture(std::string(201, 'a'), std::nullopt, true), 2);
  EXPECT_EQ(test_capture("out\x1b[31m", std::nullopt, true), 2);
  EXPECT_EQ(test_capture("out\u202e", std::nullopt, true), 2);
  EXPECT_EQ(test_capture("out", 0, true), 2);
  EXPECT_EQ(test_capture("out", 86401, true), 2);
  EXPECT_EQ(test_capture("out", 86400, true), 1);
  EXPECT_EQ(test_capture("out", std::nullopt, false), 1);
}

}  // namespace
