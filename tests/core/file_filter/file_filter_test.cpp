/*
 * Covers three filesystem rules: which folders a tree walk skips, which folders remain as roots
 * for the removal tool, and how a state file is restricted to its owner. Each test that needs
 * files builds them in a temporary directory, and links are tested apart from the real entries
 * they point to.
 */
#include "core/file_filter/file_filter.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/rm_tool/safe_roots.hpp"
#include "core/state_paths.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::file_filter {
namespace {

namespace fs = std::filesystem;

TEST(FileFilter, DependencyFolderNames) {
  for (auto yes :
       {"node_modules", ".deps", "third-party", "dist", "vendor", ".vendor", "subprojects"})
    EXPECT_TRUE(is_dependency_dir_name(yes)) << yes;
  // The match is exact and case-sensitive, so Node_modules and vendors are ordinary folders.
  for (auto no : {"Node_modules", "vendors", "..", ".", "", "src"})
    EXPECT_FALSE(is_dependency_dir_name(no)) << no;
}

TEST(FileFilter, WalkPruning) {
  test::TempDir t;
  const auto root = t.path() / "repo";
  fs::create_directories(root / ".git");
  fs::create_directories(root / "sub" / ".git");
  // A .git that is a file marks a nested checkout just as a .git folder does.
  test::write_file(root / "worktree" / ".git", "gitdir: elsewhere\n");
  fs::create_directories(root / "dist");
  fs::create_directories(root / "src");
  fs::create_directories(t.path() / "elsewhere");
  fs::create_directory_symlink(t.path() / "elsewhere", root / "vendor");
  test::write_file(root / "node_modules.txt", "");
  auto pruned = [&](const fs::path& p) {
    return should_prune_walk_dir(root, fs::directory_entry(p));
  };
  // The root has a .git of its own but is exempt; pruning it would end the walk before it began.
  EXPECT_FALSE(pruned(root));
  EXPECT_TRUE(pruned(root / "sub"));
  EXPECT_TRUE(pruned(root / "worktree"));
  EXPECT_TRUE(pruned(root / "dist"));
  EXPECT_FALSE(pruned(root / "src"));
  EXPECT_FALSE(pruned(root / "vendor"));  // a link is never pruned
  // Neither a file nor a name that merely begins like a dependency folder is pruned.
  EXPECT_FALSE(pruned(root / "node_modules.txt"));
}

TEST(SafeRoots, AncestorsOfHomeAndNonFoldersAreDropped) {
  test::TempDir t;
  const auto home = t.path() / "Users" / "u";
  fs::create_directories(home / "scratch");
  fs::create_directories(t.path() / "work");
  const std::vector<fs::path> in = {
      t.path(),   t.path() / "Users", home, home / "scratch", t.path() / "work",
      "relative", t.path() / "gone",  "/"};
  const auto kept = rm_tool::retain_safe_roots(in, fs::canonical(home));
  // Home itself is dropped along with its ancestors, while a folder inside it stays.
  EXPECT_EQ(kept, (std::vector<fs::path>{home / "scratch", t.path() / "work"}));
  // With no home known, just "relative" and the missing "gone" are dropped: 8 inputs leave 6, and
  // "/" is among them.
  EXPECT_EQ(rm_tool::retain_safe_roots(in, std::nullopt).size(), 6u);
}

TEST(OwnerOnly, ProtectsAWrittenFileAndRefusesLinks) {
  test::TempDir t;
  const auto f = t.path() / "state.json";
  test::write_file(f, "{}");
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(state_paths::protect_owner_only(f));
  struct stat st {};
  ::stat(f.c_str(), &st);
  // The earlier mode 0644 has lost its read access for group and others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::create_symlink(f, t.path() / "link");
  // The link's target is already restricted, so the refusal is about the link itself.
  EXPECT_FALSE(state_paths::protect_owner_only(t.path() / "link"));
  EXPECT_FALSE(state_paths::protect_owner_only(t.path() / "missing"));
}

}  // namespace
}  // namespace dorv::file_filter
