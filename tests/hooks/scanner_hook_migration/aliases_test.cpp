// Which `dorv-cmd-scan` the agents find first on PATH: another build draws a warning.
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(ScannerAliases, TheScannerIsLinkedBesideTheDorvOnPath) {
  dorv::test::TempDir dir;
  const fs::path own = dir.path() / "own", other = dir.path() / "other";
  dorv::test::write_file(own / "dorv", "this build");
  fs::permissions(own / "dorv", fs::perms::owner_all);
  dorv::test::ScopedEnv path("PATH", own.string());
  EXPECT_FALSE(shm::expose_beside_path_dorv(own / "dorv"));
  EXPECT_TRUE(fs::equivalent(own / "dorv-cmd-scan", own / "dorv"));
  // Another installation keeps its own scanner.
  dorv::test::write_file(other / "dorv", "another build");
  dorv::test::write_file(other / "dorv-cmd-scan", "its scanner");
  fs::permissions(other / "dorv", fs::perms::owner_all);
  dorv::test::ScopedEnv other_path("PATH", other.string());
  EXPECT_FALSE(shm::expose_beside_path_dorv(own / "dorv"));
  EXPECT_EQ(dorv::test::slurp(other / "dorv-cmd-scan"), "its scanner");
  // A folder where nothing can be linked is named in the warning.
  fs::remove(other / "dorv-cmd-scan");
  fs::permissions(other, fs::perms::owner_read | fs::perms::owner_exec);
  auto w = shm::expose_beside_path_dorv(own / "dorv");
  fs::permissions(other, fs::perms::owner_all);
  if (::geteuid() != 0) {
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->starts_with("cannot expose scanner beside " + other.string() + ": ")) << *w;
  }
}
