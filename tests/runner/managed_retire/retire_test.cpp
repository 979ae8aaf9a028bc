/*
 * Checks that retiring deletes a file only when it carries the management marker, and that the
 * return value tells whether something was removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "runner/managed_retire/retire.hpp"
#include "test_support/temp_dir.hpp"

TEST(ManagedFileRetirement, OnlyMarkedFilesGo) {
  dorv::test::TempDir dir;
  const auto f = dir.path();
  std::filesystem::create_directories(f / "workflows");
  // The marker sits on the second line, so looking at the first line alone would miss it.
  std::ofstream(f / "workflows/grind.js")
      << "// old\n// managed-by: dorv\nexport const meta = {};\n";
  std::ofstream(f / "user.md") << "Managed-By: Dorv is mentioned here\n";
  // The marker is present, but the leading bytes are not valid UTF-8, and the file is kept.
  std::ofstream(f / "binary.bin") << std::string("\xff\xfe managed-by: dorv");
  EXPECT_FALSE(dorv::managed_retire::retire_managed_file(f, "missing.js"));
  EXPECT_TRUE(dorv::managed_retire::retire_managed_file(f, "workflows/grind.js"));
  EXPECT_FALSE(std::filesystem::exists(f / "workflows/grind.js"));
  EXPECT_FALSE(dorv::managed_retire::retire_managed_file(f, "user.md"));
  EXPECT_TRUE(std::filesystem::exists(f / "user.md"));
  EXPECT_FALSE(dorv::managed_retire::retire_managed_file(f, "binary.bin"));
  EXPECT_TRUE(std::filesystem::exists(f / "binary.bin"));
  EXPECT_FALSE(dorv::managed_retire::retire_managed_file(f, "workflows"));
}
