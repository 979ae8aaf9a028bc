// `--clean-worktrees` over a real repository with a bare origin: clean and stale, dirty, and a
// worktree holding an ignored `.env`.
#include "gc/clean_worktrees/clean_worktrees.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/thread_names.hpp"

namespace dorv::gc::clean_worktrees {
namespace {

namespace fs = std::filesystem;

// Sets up three pushed worktrees aged two days: "a" is clean, "b" has an untracked file and "c"
// holds an ignored one. Each test calls run() with an age limit and reads the captured text. Two
// tests go through the whole command, one with ample time for the verdicts and one with none, and
// the middle test calls the decision functions directly with made-up facts.
class CleanWorktrees : public ::testing::Test {
 protected:
  void SetUp() override {
    git_.emplace(dir_.path());
    // Keeps the command's state, including the audit log read below, inside the test's own
    // directory.
    state_.emplace("DORV_DAEMON_STATE_DIR", (dir_.path() / "state").string());
    path_.emplace("PATH", "/usr/bin:/bin");
    fs::create_directories(dir_.path() / "state");
    repo_ = dir_.path() / "repo";
    auto origin = dir_.path() / "origin.git";
    // The ignore rule is committed before the worktrees are added, so each of them has it and
    // ".env" does not show up as a change.
    std::string s = "git init -q --bare " + q(origin) + " && git clone -q " + q(origin) + " " +
                    q(repo_) + " 2>/dev/null && cd " + q(repo_) +
                    " && printf '.env\\n' > .gitignore && git add .gitignore && git commit -qm b" +
                    " && git push -q origin main";
    // Pushing with -u gives each branch an upstream at the same commit, so no worktree has
    // unpushed work that would count against it.
    for (auto b : {"a", "b", "c"})
      s += std::string(" && git worktree add -q ../wt-") + b + " -b " + b + " && git -C ../wt-" +
           b + " push -q -u origin " + b + " 2>/dev/null";
    s += " && echo dirt > ../wt-b/dirt && echo SECRET=1 > ../wt-c/.env";
    // Must come after the files are written, because creating an entry renews its directory's
    // modification time and would make "b" and "c" look new.
    s += " && touch -d '2 days ago' ../wt-a ../wt-b ../wt-c";
    // A fatal failure in SetUp keeps the test body from running, so no test judges a half-built
    // repository.
    ASSERT_EQ(std::system(s.c_str()), 0) << s;
  }
  static std::string q(const fs::path& p) { return test::shq(p); }
  // The verdicts get all the time a loaded machine needs, unless a test shortens the wait.
  int run(Options o, std::chrono::milliseconds wait = std::chrono::minutes(2)) {
    o.verdict_wait = wait;
    out_.clear();
    err_.clear();
    Io io{[&](std::string_view t) { out_ += t; }, [&](std::string_view t) { err_ += t; },
          [] { return std::optional<std::string>("y\n"); }};
    return clean_worktrees(repo_, o, io);
  }

  test::TempDir dir_;
  std::optional<test::GitIdentity> git_;
  std::optional<test::ScopedEnv> state_, path_;
  fs::path repo_;
  std::string out_, err_;
};

TEST_F(CleanWorktrees, PlansStaleCleanTreesSkipsDirtyOnesAndKeepsIgnoredWork) {
  auto wt = [&](const char* b) { return (dir_.path() / (std::string("wt-") + b)).string(); };
  // The age limit is one day and the trees are two days old, so age spares none of them. The two
  // candidates are "a" and "c", since an ignored file does not make "c" dirty, and "b" is listed
  // as a skip.
  ASSERT_EQ(run({std::chrono::seconds(86400), true, false, false}), 0) << err_;
  EXPECT_NE(
      out_.find("Removal plan (2 candidate(s)):\n  remove  " + wt("a") + "  (clean + stale (2d))"),
      std::string::npos)
      << out_;
  EXPECT_NE(out_.find("  skip    " + wt("b") + "  (dirty (use --force to remove); verdict: "),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("--dry-run: no changes made."), std::string::npos);
  EXPECT_TRUE(fs::exists(wt("a")));

  // The real run returns 1 because one removal fails, yet "a" is still removed: a refusal for one
  // tree does not undo or prevent the others.
  EXPECT_EQ(run({std::chrono::seconds(86400), false, true, false}), 1);
  EXPECT_NE(out_.find("removed " + wt("a") + "\n"), std::string::npos) << out_;
  EXPECT_FALSE(fs::exists(wt("a")));
  EXPECT_NE(err_.find("error removing " + wt("c") + ": refusing to remove"), std::string::npos)
      << err_;
  // The refusal must leave the ignored file in place, as it exists nowhere else.
  EXPECT_TRUE(fs::exists(wt("c") + "/.env"));
  EXPECT_TRUE(fs::exists(wt("b") + "/dirt"));
  EXPECT_NE(out_.find("Summary: 1 removed, 1 skipped, 1 failed."), std::string::npos) << out_;
  // The removal must also be recorded in the audit log under the state directory.
  EXPECT_NE(test::slurp(dir_.path() / "state" / "gc-audit.jsonl").find("worktree.git-remove"),
            std::string::npos);

  // A young clean worktree is no candidate at all.
  EXPECT_EQ(run({std::chrono::seconds(10 * 86400), true, false, false}), 0);
  EXPECT_NE(out_.find("No worktrees match the removal criteria."), std::string::npos) << out_;
}

TEST_F(CleanWorktrees, LockJudgementAndDecisions) {
  using K = LockJudgement::Kind;
  // The arguments are the lock, its age and the hard age limit. The comparison is strict: at 10 of
  // 10 the lock still holds, at 11 it is stale.
  EXPECT_EQ(describe_worktree_lock({LockKind::no_pid}, 10, 10).kind, K::held);
  EXPECT_EQ(describe_worktree_lock({LockKind::no_pid}, 11, 10).text, "stale lock (no pid)");
  EXPECT_EQ(describe_worktree_lock({LockKind::live_pid, 42}, 1, 10).text, "locked (live pid 42)");
  // A dead owner alone does not free the lock. At 1 second against a limit of 86400, which is
  // printed as 1d, it remains locked.
  EXPECT_EQ(describe_worktree_lock({LockKind::dead_pid, 42}, 1, 86400).text,
            "locked (dead pid 42; hard age not reached: 1s <= 1d)");
  Options o;
  // An age of 90000 is past the limit of 86400, so the lock is stale, and the vanished upstream
  // branch is a second ground. Both appear in the reason, joined by a semicolon.
  CleanFacts gone{{LockKind::no_pid}, 90000, 86400, UpstreamStatus::branch_gone};
  EXPECT_EQ(decide_clean_candidate(gone, o).reason, "stale lock (no pid); upstream branch gone");
  worktrees::ReclaimRow v{"/w", "/r", "landed by patch match",
                          worktrees::ReclaimClass::reclaimable};
  // Five seconds old, so age gives no ground for removal. Only the verdict that its work has
  // landed turns it into a reclaim.
  CleanFacts young{{}, 5, 86400, UpstreamStatus::clean};
  EXPECT_EQ(decide_with_verdict(young, v, o).kind, CleanDecision::Kind::reclaim);
  // The same verdict does not override uncommitted changes, and the tree is still skipped.
  CleanFacts dirty{{}, 5, 86400, UpstreamStatus::dirty};
  EXPECT_EQ(decide_with_verdict(dirty, v, o).kind, CleanDecision::Kind::skip);
  // Without a verdict in time: a skip says so, an ignore is a skip, a removal stays.
  EXPECT_EQ(decide_verdict_timed_out(dirty, o).reason, "dirty (use --force to remove); verdict timed out");
  // Without a verdict this tree would simply be ignored. It becomes a visible skip instead, so the
  // reader learns that the judgement is missing.
  auto ignored = decide_verdict_timed_out(young, o);
  EXPECT_EQ(ignored.kind, CleanDecision::Kind::skip);
  EXPECT_EQ(ignored.reason, "verdict timed out");
  // This removal rests on the stale lock and the vanished branch, not on the verdict, so a timeout
  // does not change it.
  EXPECT_EQ(decide_verdict_timed_out(gone, o).kind, CleanDecision::Kind::remove);
}

TEST_F(CleanWorktrees, TheTableGoesOnWithoutVerdictsThatComeLate) {
  auto wt = [&](const char* b) { return (dir_.path() / (std::string("wt-") + b)).string(); };
  // A wait of zero means that no verdict is taken into account. The command still prints its table
  // and returns 0 instead of failing or blocking.
  ASSERT_EQ(run({std::chrono::seconds(10 * 86400), true, false, false}, std::chrono::milliseconds(0)), 0)
      << err_;
  // At a ten-day limit the clean tree "a" is too young to be a candidate, so its row is here only
  // because its verdict is missing.
  EXPECT_NE(out_.find("  skip    " + wt("a") + "  (verdict timed out)"), std::string::npos) << out_;
  EXPECT_NE(out_.find("  skip    " + wt("b") + "  (dirty (use --force to remove); verdict timed out)"),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find(" [pinned: "), std::string::npos) << out_;
  // The late verdicts' thread ends on its own; the test does not leave it running at exit.
  EXPECT_TRUE(test::threads_named_become("clean-worktrees", 0, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace dorv::gc::clean_worktrees
