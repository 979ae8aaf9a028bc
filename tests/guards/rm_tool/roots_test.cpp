/*
 * Pins down when root_unless_containing keeps a root and when it drops it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "guards/rm_tool/roots.hpp"

namespace fs = std::filesystem;

TEST(RmToolRoots, RootUnlessContaining) {
  using dorv::rm_tool::root_unless_containing;
  EXPECT_TRUE(root_unless_containing(fs::path("/a/b"), fs::path("/a/b")).empty());
  EXPECT_TRUE(root_unless_containing(fs::path("/a/b"), fs::path("/a/b/c")).empty());
  // `/a/b` is a text prefix of `/a/bc` but not its ancestor, so whole path components must be
  // compared.
  EXPECT_EQ(root_unless_containing(fs::path("/a/b"), fs::path("/a/bc")).size(), 1u);
  EXPECT_EQ(root_unless_containing(fs::path("/a/b"), std::nullopt).size(), 1u);
  EXPECT_TRUE(root_unless_containing(std::nullopt, std::nullopt).empty());
}
