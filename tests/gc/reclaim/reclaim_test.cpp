// The reclaim decision and removal of managed worktrees over a real repository with a bare origin.
#include "gc/reclaim/reclaim.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "guards/worktrees/inspect.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::reclaim {
namespace {

namespace fs = std::filesystem;

class Reclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    git_.emplace(dir_.path());
    state_.emplace("DORV_DAEMON_STATE_DIR", (dir_.path() / "state").string());
    // No container tool: a docker whose daemon is down would pin every tree.
    path_.emplace("PATH", "/usr/bin:/bin");
    fs::create_directories(dir_.path() / "state");
    root_ = dir_.path() / "worktrees";
    fs::create_directories(root_);
    repo_ = dir_.path() / "repo";
    auto origin = dir_.path() / "origin.git", other = dir_.path() / "other";
    sh("git init -q --bare " + q(origin) + " && git clone -q " + q(origin) + " " + q(repo_) +
       " 2>/dev/null && cd " + q(repo_) +
       " && echo base > a && git add a && git commit -qm base && git push -q origin main" +
       " && git worktree add -q " + q(wt()) + " -b wt && cd " + q(wt()) +
       " && echo w >> a && git commit -qam w && git clone -q " + q(origin) + " " + q(other) +
       " && cd " + q(other) + " && printf 'base\\nw\\n' > a && git commit -qam landed" +
       " && git push -q && cd " + q(repo_) + " && git fetch -q");
  }
  static std::string q(const fs::path& p) { return test::shq(p); }
  static void sh(const std::string& cmd) { test::sh(cmd); }
  fs::path wt() const { return root_ / "wt"; }
  ReclaimRequest request() {
    auto row = worktrees::inspect_one_worktree(repo_, wt(), {}, {{}, true}, std::nullopt, root_);
    EXPECT_TRUE(row);
    EXPECT_EQ(row->reason, "landed by patch match");
    return ReclaimRequest{*row, {}, root_, false};
  }
  static ReclaimOutcome run(const ReclaimRequest& r) {
    return reclaim_worktree(
        r, [](const std::string&) { return std::nullopt; },
        [] {
          return worktrees::ForeignProcessPaths{{}, true};
        });
  }

  test::TempDir dir_;
  std::optional<test::GitIdentity> git_;
  std::optional<test::ScopedEnv> state_, path_;
  fs::path root_, repo_;
};

TEST_F(Reclaim, ALandedWorktreeIsRemovedWithItsBranchAfterTheAuditLine) {
  auto out = reclaim_worktree_locked(request(), [](const std::string&) { return std::nullopt; });
  ASSERT_EQ(out.kind, ReclaimOutcome::Kind::Removed) << out.text;
  EXPECT_EQ(out.notes,
            (std::vector<std::string>{"deleted branch wt", "kept origin/wt: remote deletion off"}));
  EXPECT_FALSE(fs::exists(wt()));
  auto log = test::slurp(dir_.path() / "state" / "gc-audit.jsonl");
  EXPECT_NE(log.find("gc.repo-worktree-reclaim"), std::string::npos) << log;
  EXPECT_NE(log.find("verified landed by patch match branch=wt tip="), std::string::npos) << log;
  EXPECT_EQ(outcome_report_entry(out).text,
            "deleted branch wt; kept origin/wt: remote deletion off");
}

TEST_F(Reclaim, EverythingThatChangedSinceJudgingSparesTheWorktree) {
  auto req = request();
  {
    test::write_file(dir_.path() / "gc-keep.json", R"({"paths":[")" + root_.string() + R"("]})");
    EXPECT_EQ(run(req).text, "pinned: kept by user (dorv gc keep)");
    test::write_file(dir_.path() / "gc-keep.json", "{not json");
    EXPECT_EQ(run(req).text, "pinned: kept by user (dorv gc keep)");
    fs::remove(dir_.path() / "gc-keep.json");
  }
  {
    test::ScopedEnv git_dir("GIT_DIR", "");
    EXPECT_EQ(run(req).text, "git discovery env set");
  }
  auto moved = req;
  moved.row.head = std::string(40, '0');
  EXPECT_EQ(run(moved).text, "tip moved");
  auto switched = req;
  switched.row.branch = "other";
  EXPECT_EQ(run(switched).text, "branch changed");
  EXPECT_EQ(run(ReclaimRequest{req.row, {wt()}, root_, false}).text, "now process inside");
  EXPECT_EQ(reclaim_worktree(req, nullptr, [] { return worktrees::ForeignProcessPaths{}; }).text,
            "pinned: process references unavailable");
  test::write_file(wt() / "new.txt", "x");
  auto now = run(req);
  EXPECT_EQ(now.text, "now untracked");
  EXPECT_EQ(outcome_report_entry(now).text, "verdict changed before removal: now untracked");
  fs::remove(wt() / "new.txt");
  {
    // Without an audit line nothing is removed.
    test::ScopedEnv bad("DORV_DAEMON_STATE_DIR", (dir_.path() / "gitconfig" / "x").string());
    auto out = run(req);
    EXPECT_TRUE(out.text.starts_with("audit unavailable: ")) << out.text;
  }
  EXPECT_TRUE(fs::exists(wt() / "a"));
  fs::remove_all(wt());
  EXPECT_EQ(run(req).text, "now path missing");
}

TEST_F(Reclaim, ReservationsAndBranchSteps) {
  fs::create_directories(root_ / "res");
  auto row = worktrees::reservation_row(root_ / "res", {}, {{}, true});
  EXPECT_EQ(run(ReclaimRequest{row, {}, root_, false}).text, "now grace");
  EXPECT_EQ(run(ReclaimRequest{row, {}, std::nullopt, false}).text, "not under the worktree root");
  row.status = worktrees::ReclaimClass::reclaimable;
  sh("touch -d '2 days ago' " + q(root_ / "res"));
  auto out = run(ReclaimRequest{row, {}, root_, false});
  ASSERT_EQ(out.kind, ReclaimOutcome::Kind::Removed) << out.text;
  EXPECT_EQ(out.notes, std::vector<std::string>{"removed unused reservation"});
  EXPECT_FALSE(fs::exists(root_ / "res"));

  // A branch that moved after judging stays.
  auto tip = std::string(40, '1');
  auto notes = delete_worktree_branches(true, repo_.string(), "wt", tip).notes;
  EXPECT_EQ(notes[0], "kept branch wt: local branch moved");
  EXPECT_EQ(notes[1], "kept origin/wt: no remote branch");
  EXPECT_TRUE(is_submodule_refusal(
      "fatal: Working trees containing submodules cannot be moved or removed"));
}

}  // namespace
}  // namespace dorv::gc::reclaim
