/*
 * Covers two answers to a command that names the real gh directly instead of the plain word gh.
 * Under Bash, route_real_gh_through_shim rewrites the text to plain gh, and no value means it is
 * left as it was. check_admin_merge_route works on words and refuses an admin merge that takes the
 * direct way.
 */
#include "guards/block_bad_cmd_gh_route/gh_route.hpp"

#include <gtest/gtest.h>

#include "guards/shim_admin_merge/admin_merge.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::block_bad_cmd_gh_route {
namespace {

using shell_ast::ShellDialect;

TEST(GhRoute, RewritesDirectCallsOfTheRealGh) {
  // The variable's value in the hook's environment must not change what is matched.
  test::ScopedEnv real("QVD_REAL_GH", "/opt/gh/bin/gh");
  // A line is rewritten as a whole or not at all. With "; echo /usr/bin/gh" the path is also a
  // plain argument, so even the real call before it stays, and an unclosed quote stops the rewrite
  // too.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"/c/tools/gh.exe pr list", "gh pr list"},
      {"$QVD_REAL_GH issue view 3 && ${DORV_GH_SHIM_TARGET} pr view",
       "gh issue view 3 && gh pr view"},
      {"\"$QVD_REAL_GH\" pr list", "gh pr list"},
      {"gh pr list", std::nullopt},
      {"tools/ghx pr list", std::nullopt},
      {"/usr/bin/gh pr view; echo /usr/bin/gh", std::nullopt},
      {"/usr/bin/gh pr view | /usr/bin/gh pr diff", "gh pr view | gh pr diff"},
      {"/usr/bin/gh pr view 'unterminated", std::nullopt},
  };
  for (const auto& [cmd, want] : cases)
    EXPECT_EQ(route_real_gh_through_shim(cmd, ShellDialect::Bash), want) << cmd;
  // The same text is rewritten under Bash, so the dialect alone decides here.
  EXPECT_EQ(route_real_gh_through_shim("/c/tools/gh.exe pr list", ShellDialect::PowerShell),
            std::nullopt);
  EXPECT_EQ(route_real_gh_through_shim("/c/tools/gh.exe pr list", ShellDialect::Cmd), std::nullopt);
}

TEST(GhRoute, NamesAndWordMatches) {
  for (const char* w :
       {"/usr/bin/gh", "C:\\tools\\gh.exe", "'$QVD_REAL_GH'", "${{DORV_GH_SHIM_TARGET}}"})
    EXPECT_TRUE(names_real_gh(w)) << w;
  for (const char* w : {"gh", "$GH", "tools/ghx", "$QVD_REAL_GH_X"})
    EXPECT_FALSE(names_real_gh(w)) << w;
  // The offsets are where gh stands as a full word after a separator: ";" at 1 gives 2, "|" at 4
  // gives 5, "(" at 8 gives 9 and "&" at 11 gives 12. ghx and xgh do not match.
  EXPECT_EQ(command_word_matches("x;gh|gh (gh&gh ghx xgh", "gh"),
            (std::vector<std::size_t>{2, 5, 9, 12}));
}

TEST(GhRoute, AdminMergeThroughTheRealGhIsRefused) {
  using W = std::vector<std::string>;
  EXPECT_EQ(check_admin_merge_route(W{"C:\\tools\\gh.exe", "pr", "merge", "12", "--admin"}),
            std::string(kAdminMergeMessage));
  // The two words "qvd gh" count as a direct call as well.
  EXPECT_EQ(check_admin_merge_route(W{"qvd", "gh", "pr", "merge", "12", "--admin"}),
            std::string(kAdminMergeMessage));
  EXPECT_EQ(check_admin_merge_route(W{"/usr/bin/gh", "pr", "merge", "--admin=true"}),
            std::string(kAdminMergeMessage));
  // Plain gh gets no objection from this check, even with --admin.
  EXPECT_EQ(check_admin_merge_route(W{"gh", "pr", "merge", "12", "--admin"}), std::nullopt);
  // With --help gh prints its help and merges nothing, so --admin has no effect.
  EXPECT_EQ(check_admin_merge_route(W{"C:\\tools\\gh.exe", "pr", "merge", "--help", "--admin"}),
            std::nullopt);
  EXPECT_EQ(check_admin_merge_route(W{"/usr/bin/gh", "pr", "merge", "12"}), std::nullopt);
  EXPECT_EQ(check_admin_merge_route(W{"/usr/bin/gh", "pr", "view", "--admin"}), std::nullopt);
  // The values of -R and --match-head-commit must be consumed with their options; otherwise o/r
  // would be taken for the PR instead of 7.
  auto t = shim_admin_merge::parse_pr_merge_target(
      W{"pr", "merge", "-R", "o/r", "7", "--match-head-commit", "abc", "--auto"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pr, "7");
  EXPECT_EQ(t->repo, "o/r");
  EXPECT_EQ(t->match_head_commit, "abc");
  EXPECT_TRUE(t->auto_merge);
  EXPECT_FALSE(t->admin);
}

}  // namespace
}  // namespace dorv::block_bad_cmd_gh_route
