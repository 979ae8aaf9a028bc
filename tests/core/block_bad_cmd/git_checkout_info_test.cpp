// A checkout's root, branch and GitHub repository read from its files, in real repositories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/block_bad_cmd/git_checkout_info.hpp"
#include "core/github_slug.hpp"
#include "test_support/temp_dir.hpp"

namespace bb = dorv::block_bad_cmd;
namespace fs = std::filesystem;

namespace {

// Returns 0 when git succeeds. Only dir is quoted here; args reaches the shell as written, so
// callers quote any path in it.
int git(const fs::path& dir, const std::string& args) {
  return std::system(("git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1").c_str());
}

TEST(GitCheckoutInfo, CheckoutsWorktreesAndPlainFolders) {
  dorv::test::TempDir tmp("dorv-gitinfo");
  // Made canonical because roots are compared as strings, where a symlink in the temporary path
  // could make equal folders differ.
  const fs::path repo = fs::canonical(tmp.path()) / "repo";
  fs::create_directories(repo / "deep" / "er");
  ASSERT_EQ(git(repo, "init -q -b main"), 0);
  ASSERT_EQ(git(repo, "remote add origin git@github.com:owner/tool.git"), 0);
  // The identity is passed inline so that the commit needs no user configuration. The worktree and
  // the detached checkout below both start from this commit.
  ASSERT_EQ(git(repo, "-c user.name=a -c user.email=a@b commit -q --allow-empty -m x"), 0);
  auto info = bb::read_git_head_and_origin((repo / "deep" / "er").string());
  EXPECT_TRUE(info.is_git);
  EXPECT_EQ(info.root, repo.string());
  EXPECT_EQ(info.branch, "main");
  EXPECT_EQ(info.github_repo, "owner/tool");

  const fs::path wt = fs::canonical(tmp.path()) / "wt";
  // A linked worktree has a .git file instead of a folder, and its own HEAD, while the remote
  // stays in the main repository's config.
  ASSERT_EQ(git(repo, "worktree add -q -b feature/x '" + wt.string() + "'"), 0);
  auto linked = bb::read_git_head_and_origin(wt.string());
  EXPECT_EQ(linked.root, wt.string());
  EXPECT_EQ(linked.branch, "feature/x");
  EXPECT_EQ(linked.github_repo, "owner/tool");  // through commondir

  // A detached HEAD holds a commit id and names no branch, so the branch is empty.
  ASSERT_EQ(git(repo, "checkout -q --detach"), 0);
  EXPECT_EQ(bb::read_git_head_and_origin(repo.string()).branch, "");

  auto plain = bb::read_git_head_and_origin(tmp.path().string());
  EXPECT_FALSE(plain.is_git);
  EXPECT_EQ(plain.root, plain.path);
  EXPECT_EQ(bb::read_git_head_and_origin("  ").key, "");
}

TEST(GitCheckoutInfo, GithubSlugs) {
  using dorv::github_slug::github_repo_slug;
  EXPECT_EQ(github_repo_slug("https://github.com/o/r.git"), "o/r");
  EXPECT_EQ(github_repo_slug("https://github.com/o/r/"), "o/r");
  EXPECT_EQ(github_repo_slug("git@github.com:o/r"), "o/r");
  EXPECT_EQ(github_repo_slug("https://gitlab.com/o/r"), std::nullopt);
  // The host must match whole, not just by its ending.
  EXPECT_EQ(github_repo_slug("https://evilgithub.com/o/r"), std::nullopt);
  EXPECT_EQ(github_repo_slug("https://github.com/o"), std::nullopt);
  // Exactly two path parts are accepted, owner and repository; one or three give no slug.
  EXPECT_EQ(github_repo_slug("https://github.com/o/r/x"), std::nullopt);
}

}  // namespace
