#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "common/version.hpp"

TEST(Smoke, VersionFlagPrintsTheVersion) {
  std::string out;
  FILE* p = popen(DORV_EXE " --version", "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "dorv " + std::string(common::kVersion) + "\n");
  EXPECT_EQ(common::kVersion, "2.8.78");
}
