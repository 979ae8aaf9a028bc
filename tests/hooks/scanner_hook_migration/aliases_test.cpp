// Which `dorv-cmd-scan` the agents find first on PATH: another build draws a warning.
#include <gtest/gtest.h>

#include "hooks/scanner_hook_migration/entries.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace shm = dorv::scanner_hook_migration;

TEST(ScannerAliases, AForeignScannerFirstOnPathIsNamed) {
  dorv::test::TempDir dir;
  const fs::path home = dir.path() / "home", own = dir.path() / "own", other = dir.path() / "other";
  dorv::test::write_file(own / "dorv", "this build");
  dorv::test::write_file(other / "dorv-cmd-scan", "another build");
  fs::permissions(other / "dorv-cmd-scan", fs::perms::owner_all);
  dorv::test::ScopedEnv path("PATH", other.string());
  auto w = shm::foreign_scanner_warning(own / "dorv", home);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, "dorv: warning: " + (other / "dorv-cmd-scan").string() +
                    " is first on PATH and is not this dorv (" + (own / "dorv").string() +
                    "); its hooks will enforce that build's rules. Remove it or put " +
                    own.string() + " first.");
  // A byte-for-byte copy, a helper-bin folder of an old version, or nothing on PATH: no warning.
  dorv::test::write_file(other / "dorv-cmd-scan", "this build");
  EXPECT_FALSE(shm::foreign_scanner_warning(own / "dorv", home));
  const fs::path old_bin = home / ".dorv" / "state" / "versions" / "0.1" / "helper-bin";
  dorv::test::write_file(old_bin / "dorv-cmd-scan", "old");
  fs::permissions(old_bin / "dorv-cmd-scan", fs::perms::owner_all);
  dorv::test::ScopedEnv old_path("PATH", old_bin.string());
  EXPECT_TRUE(shm::is_helper_bin_dir(old_bin, home));
  EXPECT_FALSE(shm::foreign_scanner_warning(own / "dorv", home));
  dorv::test::ScopedEnv empty("PATH", (dir.path() / "none").string());
  EXPECT_FALSE(shm::foreign_scanner_warning(own / "dorv", home));
}
