// The watched folders of a repository, their name rules, and the scans that register entries.
#include "gc/gc/registry/repo_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::registry {
namespace {

namespace fs = std::filesystem;

TEST(RepoWatch, KindsAndNameRules) {
  EXPECT_EQ(parse_repo_kind("sibling-clone"), "sibling-clone");
  // Trash is a kind of tracked row but not a folder that can be watched, so parsing it here has to
  // fail.
  EXPECT_EQ(parse_repo_kind("trash").error().message(), "unknown GC watch kind: trash");
  // The last part of this path, `app`, supplies the prefix that sibling clone names are compared
  // with.
  const std::optional<fs::path> app("/src/app");
  struct Case {
    const char* kind;
    const char* name;
    bool match;
  };
  // The two prefix rules differ on an empty rest: `agent-` alone is a match, but `app-wt-` and
  // `dorv-pr-` need something after the last dash. Sibling names starting with `dorv` or `wendl`
  // match even though the repository is called `app`. An extern repository takes any name tried
  // here, and trash takes none.
  for (auto c : std::vector<Case>{{"worktree", "agent-1", true},
                                  {"worktree", "agent-", true},
                                  {"worktree", "agent", false},
                                  {"worktree", "scratch", false},
                                  {"extern-repo", "anything", true},
                                  {"sibling-clone", "app-wt-7", true},
                                  {"sibling-clone", "app-issue-12", true},
                                  {"sibling-clone", "dorv-pr-3", true},
                                  {"sibling-clone", "wendl-wt-x", true},
                                  {"sibling-clone", "app", false},
                                  {"sibling-clone", "app-wt-", false},
                                  {"sibling-clone", "dorv-pr-", false},
                                  {"sibling-clone", "other", false},
                                  {"trash", "agent-1", false}})
    EXPECT_EQ(watch_entry_name_matches(c.kind, c.name, app), c.match) << c.kind << " " << c.name;
  // Without a repository path, or with one that has no last part such as `/`, no sibling name
  // matches, not even one with a fixed prefix that matched above.
  EXPECT_FALSE(watch_entry_name_matches("sibling-clone", "dorv-pr-3", std::nullopt));
  EXPECT_FALSE(watch_entry_name_matches("sibling-clone", "dorv-pr-3", fs::path("/")));
}

TEST(RepoWatch, PathMembership) {
  const std::optional<fs::path> app("/src/app");
  // The watched folder itself counts as inside the watch, though its own name passes no name rule.
  EXPECT_TRUE(path_in_watch("sibling-clone", "/src", app, "/src"));
  // The name rule is applied to the first part below the watched folder. For `/src/app-wt-1/a/b`
  // that part is `app-wt-1`, so the depth of the rest does not matter.
  EXPECT_TRUE(path_in_watch("sibling-clone", "/src/app-wt-1/a/b", app, "/src"));
  EXPECT_FALSE(path_in_watch("sibling-clone", "/src/other/a", app, "/src"));
  // `/srcx` begins with the text `/src` but is a different folder, so the comparison must go by
  // whole path parts.
  EXPECT_FALSE(path_in_watch("sibling-clone", "/srcx/app-wt-1", app, "/src"));
  EXPECT_TRUE(
      path_in_watch("worktree", "/r/.claude/worktrees/agent-2/x", {}, "/r/.claude/worktrees"));
  EXPECT_FALSE(path_in_watch("worktree", "/r/.claude/worktrees/tmp/x", {}, "/r/.claude/worktrees"));
  // With no name rule for trash, nothing below the folder belongs to it, while the folder itself
  // still does on the next line.
  EXPECT_FALSE(path_in_watch("trash", "/t/x", {}, "/t"));
  EXPECT_TRUE(path_in_watch("trash", "/t", {}, "/t"));
}

// A real repository with an agent worktree, a link that looks like one, extern checkouts and
// sibling clones: each qualifying folder registers once, with its branch and agent id.
TEST(RepoWatch, RegistersEachQualifyingFolderOnceAndNeverALink) {
  test::TempDir dir;
  test::GitIdentity id(dir.path());
  auto work = dir.path() / "src";
  auto repo = work / "app";
  fs::create_directories(repo);
  // Makes three linked worktrees: `agent-1` on branch `feat`, `app-wt-7` on `wt7`, and
  // `app-issue-12` with a detached head, which has no branch to record. The empty commit comes
  // first because the worktrees need a commit to check out.
  test::sh("cd " + test::shq(repo) +
           " && git init -q && git commit -q --allow-empty -m init && git worktree add -q "
           ".claude/worktrees/agent-1 -b feat && git worktree add -q ../app-wt-7 -b wt7 "
           "&& git worktree add -q --detach ../app-issue-12");
  // Sits in the right place under a name that lacks the `agent-` prefix, so it must not be
  // registered.
  fs::create_directories(repo / ".claude" / "worktrees" / "scratch");
  fs::create_directories(dir.path() / "outside");
  // The name would qualify, so only its being a link keeps it out; `app-wt-link` below tries the
  // same among the siblings.
  fs::create_symlink(dir.path() / "outside", repo / ".claude" / "worktrees" / "agent-2");
  fs::create_directories(repo / ".extern-repos" / "lib");
  fs::create_directories(work / "other");
  fs::create_symlink(dir.path() / "outside", work / "app-wt-link");

  auto db = open_registry(dir.path() / "data.redb");
  ASSERT_TRUE(db) << db.error().message();
  auto added = register_repo_watches(*db, repo, 77);
  ASSERT_TRUE(added) << added.error().message();
  // The four are one agent worktree, one extern repository and two sibling clones. `scratch`,
  // `other` and both links are left out.
  EXPECT_EQ(*added, 4u);
  // The second pass uses time 78, and the rows below must still say 77, so registering again may
  // not refresh an existing row.
  auto again = register_repo_watches(*db, repo, 78);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  auto rows = list_tracked_entries(*db, std::nullopt);
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  for (const auto& r : *rows) {
    seen.push_back(r.kind + " " + fs::path(r.path).lexically_relative(work).string());
    EXPECT_EQ(r.repo_root, repo.string());
    EXPECT_EQ(r.created_unix, 77);
    if (r.kind == "worktree") {
      EXPECT_EQ(r.branch, "feat");
      EXPECT_EQ(r.agent_id, "agent-1");
    } else {
      // Only agent worktrees carry an agent id; sibling clones and extern repositories have none.
      EXPECT_EQ(r.agent_id, std::nullopt);
    }
    if (r.path.ends_with("app-wt-7")) {
      EXPECT_EQ(r.branch, "wt7");
    }
    if (r.path.ends_with("app-issue-12")) {
      EXPECT_EQ(r.branch, std::nullopt);  // detached
    }
  }
  // Sorted so that the comparison does not depend on the order in which the registry lists its
  // rows.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"extern-repo app/.extern-repos/lib",
                                            "sibling-clone app-issue-12", "sibling-clone app-wt-7",
                                            "worktree app/.claude/worktrees/agent-1"}));
  // A missing watched folder is an empty one; one that is not a folder cannot be listed.
  auto none = scan_watch_dir(*db, dir.path() / "missing", repo, "extern-repo", 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (WatchScanCounts{0, 0}));
  // Both sibling clones are in the registry already, so this scan adds 0 and reports 2 in the
  // other count.
  auto counted = scan_watch_dir(*db, work, repo, "sibling-clone", 1);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, (WatchScanCounts{0, 2}));
  test::write_file(dir.path() / "file", "x");
  // A regular file in place of the folder is an error, unlike a missing folder, and the message
  // must name the failed `read_dir` step.
  auto bad = scan_watch_dir(*db, dir.path() / "file", repo, "extern-repo", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().find("read_dir(") != std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace dorv::gc::registry
