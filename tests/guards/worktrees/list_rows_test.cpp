#include "guards/worktrees/list_rows.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::worktrees {
namespace {

namespace fs = std::filesystem;

class TrackedListRows : public ::testing::Test {
 protected:
  TrackedListRows() {
    for (auto n : {"wt", "clone", "trash", "live", "other"})
      fs::create_directories(dir_.path() / n);
    fs::create_directories(dir_.path() / "live" / "sub");
  }
  std::string p(std::string_view n) const { return (dir_.path() / n).string(); }
  ListVerdict one(std::string_view kind, std::string_view name, const GcListContext& c) {
    auto path = p(name);
    std::vector<RegistryRowRef> rows{{kind, path}};
    return tracked_list_rows(rows, c).front();
  }
  test::TempDir dir_;
};

TEST_F(TrackedListRows, FirstRuleThatAppliesDecides) {
  GcListContext c;
  c.live_dirs = canonical_live_dirs({p("live/sub"), p("nowhere")});
  c.source_verdicts[p("clone")] = {"spared: recently active", VerdictClass::spared, 77};
  c.source_verdicts[p("wt")] = {"reclaimable: clean and pushed", VerdictClass::reclaimable, 78};
  c.source_verdicts[p("live")] = {"reclaimable: clean and pushed", VerdictClass::reclaimable, 79};
  c.pin_reasons[p("trash")] = "pinned: live process inside source tree";
  struct Case {
    std::string_view kind, name, state;
    std::optional<std::string> reason;
    bool reclaimable, live;
    std::optional<std::int64_t> evaluated;
  } cases[] = {
      {"worktree", "gone", "dangling", "dangling: path missing", false, false, std::nullopt},
      // A live session inside the path pins it; one in a parent folder does not.
      {"sibling-clone", "live", "pinned", "spared: live session", false, true, 79},
      {"trash", "live/sub", "pinned", "spared: live session", false, true, std::nullopt},
      {"trash", "trash", "pinned", "pinned: live process inside source tree", false, false, {}},
      // A spared verdict lists as reclaimable with its reason; a clean one without a reason.
      {"sibling-clone", "clone", "reclaimable", "spared: recently active", true, false, 77},
      {"worktree", "wt", "reclaimable", std::nullopt, true, false, 78},
      {"extern-repo", "other", "pinned", "pinned: source verification pending", false, false, {}},
      {"tmp", "other", "reclaimable", std::nullopt, true, false, std::nullopt},
  };
  for (const auto& k : cases) {
    auto v = one(k.kind, k.name, c);
    SCOPED_TRACE(std::string(k.kind) + " " + std::string(k.name));
    EXPECT_EQ(v.state, k.state);
    EXPECT_EQ(v.reason, k.reason);
    EXPECT_EQ(v.reclaimable, k.reclaimable);
    EXPECT_EQ(v.live_locked, k.live);
    EXPECT_EQ(v.evaluated_unix, k.evaluated);
  }
}

TEST_F(TrackedListRows, InventoryAndKeepPinsComeLastAndLocksPinWorktreesOnly) {
  GcListContext c;
  c.source_verdicts[p("wt")] = {"reclaimable: clean and pushed", VerdictClass::reclaimable, 5};
  ReclaimRow pinned{p("wt"), "/r", "pinned: own commits not merged", ReclaimClass::pinned};
  c.reclaim_rows[p("wt")] = pinned;
  ReclaimRow gone{p("gone"), "/r", "removable: gone", ReclaimClass::reclaimable};
  c.reclaim_rows[p("gone")] = gone;
  c.reclaim_rows_unix = 900;
  auto v = one("worktree", "wt", c);
  EXPECT_EQ(v.state, "pinned");
  EXPECT_EQ(v.reason, "pinned: own commits not merged");
  EXPECT_EQ(v.evaluated_unix, 900);
  // A vanished worktree the inventory still judges takes the inventory's verdict.
  EXPECT_EQ(one("worktree", "gone", c).state, "reclaimable");
  EXPECT_EQ(one("sibling-clone", "gone", c).state, "dangling");

  c.is_kept = [&](std::string_view path) {
    return path.starts_with(p("wt")) || path == p("trash");
  };
  EXPECT_EQ(one("worktree", "wt", c).reason, "pinned: kept by user (dorv gc keep)");
  // Every remover honours a pin, so a kept row of any kind lists pinned.
  auto kept = one("trash", "trash", c);
  EXPECT_EQ(kept.state, "pinned");
  EXPECT_FALSE(kept.reclaimable);

  c.locked_worktrees = {p("wt"), p("clone")};
  auto locked = one("worktree", "wt", c);
  EXPECT_TRUE(locked.live_locked);
  EXPECT_EQ(locked.reason, "spared: live session");
  EXPECT_FALSE(one("sibling-clone", "clone", c).live_locked);
}

TEST_F(TrackedListRows, VerdictRowsJudgeWorktreesByCheckoutAndClonesByAgeFirst) {
  test::GitIdentity identity(dir_.path());
  auto repo = dir_.path() / "repo";
  ASSERT_EQ(std::system(("git init -q -b main " + test::shq(repo) + " && cd " + test::shq(repo) +
                         " && echo a > a && git add a && git commit -qm a")
                            .c_str()),
            0);
  std::ofstream(dir_.path() / "file") << "x";
  fs::create_directories(dir_.path() / "old");
  ASSERT_EQ(std::system(("touch -d '5 hours ago' " + test::shq(dir_.path() / "old")).c_str()), 0);
  auto f = (dir_.path() / "file").string(), r = repo.string(), young = p("clone"), old = p("old");
  std::vector<RegistryRowRef> rows{{"worktree", f},      {"extern-repo", f},
                                   {"worktree", r},      {"sibling-clone", young},
                                   {"extern-repo", old}, {"worktree", young}};
  auto v = verdict_rows(rows, std::chrono::seconds(86400));
  ASSERT_EQ(v.size(), rows.size());
  EXPECT_EQ(v[0].reason, "dangling: path missing");  // a file is not a tree
  EXPECT_EQ(v[1].cls, VerdictClass::dangling);
  // A repository without an upstream holds unpushed work; a worktree row has no age rule.
  EXPECT_EQ(v[2].reason, "pinned: uncommitted or unpushed work");
  EXPECT_EQ(v[3].reason, "spared: recently active");  // younger than T/8: git is not asked
  EXPECT_EQ(v[4].reason, "pinned: not a verified git checkout");
  EXPECT_EQ(v[5].reason, "pinned: not a verified git checkout");
}

}  // namespace
}  // namespace dorv::worktrees
