/*
 * Checks that the stall limit accepts a whole number with optional blanks and one plus sign, and
 * falls back to 120 seconds for anything else tried here.
 */
#include "core/download_stall/download_stall.hpp"

#include <gtest/gtest.h>

namespace dorv::download_stall {
namespace {

TEST(DownloadStall, LimitFromTheVariable) {
  using std::chrono::seconds;
  EXPECT_EQ(parse_stall_secs(std::nullopt), seconds(120));
  EXPECT_EQ(parse_stall_secs(" +30 "), seconds(30));
  EXPECT_EQ(parse_stall_secs("45"), seconds(45));
  for (auto bad : {"", "abc", "-5", "1.5", "++3"})
    EXPECT_EQ(parse_stall_secs(bad), seconds(120)) << bad;
}

}  // namespace
}  // namespace dorv::download_stall
