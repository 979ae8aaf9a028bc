/*
 * Runs the move from the old worktree root to the managed one in a temporary home and checks the
 * returned notes against what is on disk. Linked worktrees must stay known to git at their new
 * place, plain folders just move, and entries in use or without a reachable repository stay
 * behind. The old root goes away only once it is empty. A separate test covers the parser for the
 * zero-terminated path lists that git prints.
 */
#include <gtest/gtest.h>

#include <string>

#include "gc/legacy_worktree_root/legacy_worktree_root.hpp"
#include "guards/worktrees/managed_root.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using dorv::gc::legacy_worktree_root::migrate_legacy_worktree_root;
using dorv::test::sh;
using dorv::test::shq;

// The order of the members matters: the git identity and both paths are built from the home
// declared first.
class LegacyRoot : public ::testing::Test {
 protected:
  dorv::test::TempDir home{"dorv-legacy-home"};
  dorv::test::GitIdentity git{home.path()};
  fs::path legacy = home.path() / ".dorv" / "tmp-wt";
  fs::path managed = home.path() / ".dorv" / "worktrees";
};

TEST_F(LegacyRoot, NothingToDoWithoutTheLegacyRoot) {
  // A missing old root gives no notes and does not create the managed one; an empty old root does
  // both.
  EXPECT_TRUE(migrate_legacy_worktree_root(home.path(), {}).empty());
  EXPECT_FALSE(fs::exists(managed));
  fs::create_directories(legacy);
  auto notes = migrate_legacy_worktree_root(home.path(), {});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "legacy_worktree_root: removed " + legacy.string());
  EXPECT_TRUE(fs::is_directory(managed));
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(LegacyRoot, MovesWorktreesAndFoldersButNotLiveOnes) {
  const fs::path repo = home.path() / "app";
  sh("git init -q " + shq(repo) + " && git -C " + shq(repo) + " commit -q --allow-empty -m i");
  sh("git -C " + shq(repo) + " worktree add -q " + shq(legacy / "app-wt-fix") + " -b fix");
  dorv::test::write_file(legacy / "scratch" / "notes", "n");
  dorv::test::write_file(legacy / "live-wt-x" / "f", "f");
  // A linked worktree whose repository is gone.
  const fs::path gone = home.path() / "gone";
  sh("git init -q " + shq(gone) + " && git -C " + shq(gone) + " commit -q --allow-empty -m i");
  sh("git -C " + shq(gone) + " worktree add -q " + shq(legacy / "gone-wt-a") + " -b a");
  // The .git file in the worktree now points nowhere, so git cannot name the repository whose
  // registration would need updating.
  fs::remove_all(gone);

  // The live path is a folder inside the entry, and that is enough to hold back the whole entry.
  auto notes = migrate_legacy_worktree_root(home.path(), {legacy / "live-wt-x" / "sub"});
  std::string all;
  for (const auto& n : notes) all += n + "\n";
  EXPECT_NE(all.find("moved " + (legacy / "app-wt-fix").string() + " -> " +
                     (managed / "app-wt-fix").string()),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("moved " + (legacy / "scratch").string() + " -> "), std::string::npos) << all;
  EXPECT_NE(all.find("skipped " + (legacy / "live-wt-x").string() + " (in use)"),
            std::string::npos);
  EXPECT_NE(all.find("left " + (legacy / "gone-wt-a").string() +
                     ": git rev-parse --git-common-dir failed"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("removed"), std::string::npos) << "the legacy root still holds entries";
  EXPECT_TRUE(fs::exists(managed / "app-wt-fix" / ".git"));
  EXPECT_TRUE(fs::exists(legacy / "live-wt-x" / "f"));
  // git knows the worktree at its new place.
  sh("git -C " + shq(repo) + " worktree list | grep -q " + shq(managed / "app-wt-fix"));
}

TEST(NulPathList, ReadsGitsZeroTerminatedPaths) {
  // The length is given because the text contains zero bytes: five for the first path with its
  // terminator and two for the second.
  auto ok = dorv::worktrees::parse_nul_path_list(std::string("a/b/\0c\0", 7));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], fs::path("a/b/"));
  EXPECT_EQ((*ok)[1], fs::path("c"));
  EXPECT_TRUE(dorv::worktrees::parse_nul_path_list("")->empty());
  // Refused in turn: an empty entry, a parent step, a drive prefix, an absolute path, the Unicode
  // replacement character and a leading dot component.
  for (std::string bad :
       {std::string("a\0\0", 3), std::string("../x\0", 5), std::string("C:x\0", 4),
        std::string("/abs\0", 5), std::string("bad\xEF\xBF\xBD\0", 7), std::string("./a\0", 4)})
    EXPECT_FALSE(dorv::worktrees::parse_nul_path_list(bad)) << bad;
}

}  // namespace
