// The reclaim decision and removal of managed worktrees over a real repository with a bare origin.
#include "gc/reclaim/reclaim.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "guards/worktrees/inspect.hpp"
#include "guards/worktrees/removal_receipt.hpp"
#include "guards/worktrees/run_command.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::reclaim {
namespace {

namespace fs = std::filesystem;

// Sets up a worktree whose commit reached the origin as a different commit with the same change.
// The branch is therefore no ancestor of main, and only comparing patches can show that the work
// has landed.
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
    // The second clone writes the same two lines that the worktree holds, commits them under
    // another message and pushes. Without the final fetch the first repository would not know that
    // commit and the worktree would look unmerged.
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
  // Judges the real worktree and insists on the expected verdict, so a later refusal comes from
  // what the test changed and not from a bad start.
  ReclaimRequest request() {
    auto row = worktrees::inspect_one_worktree(repo_, wt(), {}, {{}, true}, std::nullopt, root_);
    EXPECT_TRUE(row);
    EXPECT_EQ(row->reason, "landed by patch match");
    return ReclaimRequest{*row, {}, root_, false};
  }
  // Supplies a process scan that succeeded and found nothing, and a callback that raises no
  // objection; what remains is the comparison with the judged row.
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
  // The branch wt was never pushed, yet the note speaks of the setting: with remote deletion off,
  // the origin is not asked whether the branch exists.
  EXPECT_EQ(out.notes,
            (std::vector<std::string>{"deleted branch wt", "kept origin/wt: remote deletion off"}));
  EXPECT_FALSE(fs::exists(wt()));
  auto log = test::slurp(dir_.path() / "state" / "gc-audit.jsonl");
  EXPECT_NE(log.find("gc.repo-worktree-reclaim"), std::string::npos) << log;
  EXPECT_NE(log.find("verified landed by patch match branch=wt tip="), std::string::npos) << log;
  EXPECT_EQ(outcome_report_entry(out).text,
            "deleted branch wt; kept origin/wt: remote deletion off");
}

TEST_F(Reclaim, ARemovalKeepsItsReceiptUntilTheFolderIsGone) {
  auto req = request();
  const fs::path receipt = worktrees::removal_receipt_path(root_, wt());
  // Receipts lie beside the worktree root, so removing a worktree cannot take its receipt along
  // and the folder is not mistaken for a worktree.
  EXPECT_EQ(receipt.parent_path(), dir_.path() / "worktree-removal-receipts");
  // The name is 64 characters plus a five-character ending, whatever the length of the worktree
  // path.
  EXPECT_EQ(receipt.filename().string().size(), 64u + 5u);
  // Git refuses to remove a locked worktree, which gives a failure that deletes nothing.
  sh("cd " + q(wt()) + " && git worktree lock " + q(wt()));
  auto refused = remove_worktree(req, repo_.string(), wt(), req.row);
  ASSERT_EQ(refused.kind, ReclaimOutcome::Kind::Failed);
  auto kept = worktrees::read_removal_receipt(root_, wt());
  ASSERT_TRUE(kept) << "the receipt stays for a removal that did not finish";
  EXPECT_EQ(kept->path, wt());
  EXPECT_EQ(kept->tip, *req.row.head);
  EXPECT_FALSE(kept->observed_partial) << "nothing was deleted, so not a partial removal";
  sh("git -C " + q(repo_) + " worktree unlock " + q(wt()));
  // The same request works once the lock is gone, so a failed attempt with its leftover receipt
  // does not block the next one.
  auto out = remove_worktree(req, repo_.string(), wt(), req.row);
  ASSERT_EQ(out.kind, ReclaimOutcome::Kind::Removed) << out.text;
  EXPECT_FALSE(fs::exists(receipt));
}

TEST_F(Reclaim, ReceiptRecordsCachesAndRecognisesAPartialRemoval) {
  // The cache folder must be both ignored and tagged: ignored so that the tree still counts as
  // clean, tagged so that the receipt lists it. The added commit moves the tip, which is why it is
  // read again below.
  sh("cd " + q(wt()) + " && echo .cache/ > .gitignore && git add .gitignore && git commit -qm ig" +
     " && mkdir -p .cache && printf 'Signature: 8a477f597d28d172789f06886806bc55 x' > " +
     ".cache/CACHEDIR.TAG && echo junk > .cache/blob");
  auto head = worktrees::git_stdout_if_success(wt().string(), {"rev-parse", "HEAD"});
  ASSERT_TRUE(head);
  const std::string tip(worktrees::trim(*head));
  auto r = worktrees::prepare_removal_receipt(root_, wt(), repo_, tip);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->caches.size(), 1u);
  EXPECT_EQ(r->caches[0].first, ".cache/");
  // Comparing the JSON of the parsed copy with the original covers all fields at once.
  auto back = worktrees::parse_removal_receipt(worktrees::removal_receipt_json(*r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(worktrees::removal_receipt_json(*back), worktrees::removal_receipt_json(*r));
  EXPECT_FALSE(worktrees::parse_removal_receipt(R"({"path":"/x"})"));
  // Clean: not a partial removal. Tracked files deleted, same tip: a partial removal.
  EXPECT_FALSE(worktrees::probe_worktree_state(root_, wt(), *r));
  fs::remove(wt() / "a");
  EXPECT_TRUE(worktrees::probe_worktree_state(root_, wt(), *r));
  ASSERT_TRUE(worktrees::write_removal_receipt(*r, root_));
  // The receipt on disk is rewritten with the flag set, because at this moment the tree shows
  // deletions and nothing else.
  worktrees::record_partial_removal(*r, root_);
  auto marked = worktrees::read_removal_receipt(root_, wt());
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->observed_partial);
  // Something new in the tree: not a partial removal any more.
  test::write_file(wt() / "new", "n");
  EXPECT_FALSE(worktrees::probe_worktree_state(root_, wt(), *r));
  worktrees::delete_removal_receipt(root_, wt());
  EXPECT_FALSE(worktrees::read_removal_receipt(root_, wt()));

  // Only a deletion in the working tree counts, shown by a blank first column and D in the second.
  // A staged deletion, a change or one untracked file beside a deletion spoils the result, and so
  // does a clean status. Windows line ends are accepted.
  struct Case {
    const char* status;
    bool only;
  } cases[] = {{" D a\n", true}, {" D a\r\n D b\n", true}, {"", false}, {" M a\n", false},
               {"D  a\n", false}, {" D a\n?? x\n", false}};
  for (const auto& c : cases) EXPECT_EQ(worktrees::status_shows_only_deletions(c.status), c.only) << c.status;
}

// One verdict is judged at the start and then held against a tree or request that differs in one
// respect at a time. Each change is undone before the next, so every reason has a single cause.
TEST_F(Reclaim, EverythingThatChangedSinceJudgingSparesTheWorktree) {
  auto req = request();
  {
    test::write_file(dir_.path() / "gc-keep.json", R"({"paths":[")" + root_.string() + R"("]})");
    EXPECT_EQ(run(req).text, "pinned: kept by user (dorv gc keep)");
    // A keep file that cannot be parsed pins the worktree, since what the user wanted to keep is
    // then unknown.
    test::write_file(dir_.path() / "gc-keep.json", "{not json");
    EXPECT_EQ(run(req).text, "pinned: kept by user (dorv gc keep)");
    fs::remove(dir_.path() / "gc-keep.json");
  }
  {
    // Git uses this variable instead of finding the repository from the folder, so its answers
    // might concern another repository.
    test::ScopedEnv git_dir("GIT_DIR", "");
    EXPECT_EQ(run(req).text, "git discovery env set");
  }
  auto moved = req;
  // The tree is unchanged here; only the judged head in the request differs from the current one.
  moved.row.head = std::string(40, '0');
  EXPECT_EQ(run(moved).text, "tip moved");
  auto switched = req;
  switched.row.branch = "other";
  EXPECT_EQ(run(switched).text, "branch changed");
  EXPECT_EQ(run(ReclaimRequest{req.row, {wt()}, root_, false}).text, "now process inside");
  // A default value says that the scan gave no result, which is treated as possible use and not as
  // proof of none.
  EXPECT_EQ(reclaim_worktree(req, nullptr, [] { return worktrees::ForeignProcessPaths{}; }).text,
            "pinned: process references unavailable");
  test::write_file(wt() / "new.txt", "x");
  auto now = run(req);
  EXPECT_EQ(now.text, "now untracked");
  // The report adds a prefix that the plain outcome text lacks.
  EXPECT_EQ(outcome_report_entry(now).text, "verdict changed before removal: now untracked");
  fs::remove(wt() / "new.txt");
  {
    // Without an audit line nothing is removed.
    test::ScopedEnv bad("DORV_DAEMON_STATE_DIR", (dir_.path() / "gitconfig" / "x").string());
    auto out = run(req);
    EXPECT_TRUE(out.text.starts_with("audit unavailable: ")) << out.text;
  }
  // None of the refusals above may have deleted tracked files. The folder itself goes last, since
  // the other checks need it.
  EXPECT_TRUE(fs::exists(wt() / "a"));
  fs::remove_all(wt());
  EXPECT_EQ(run(req).text, "now path missing");
}

TEST_F(Reclaim, ReservationsAndBranchSteps) {
  fs::create_directories(root_ / "res");
  // A reservation is a folder under the root that has not become a worktree yet, so there is no
  // branch or commit to compare.
  auto row = worktrees::reservation_row(root_ / "res", {}, {{}, true});
  // The folder was made a moment ago and is still within its grace period.
  EXPECT_EQ(run(ReclaimRequest{row, {}, root_, false}).text, "now grace");
  EXPECT_EQ(run(ReclaimRequest{row, {}, std::nullopt, false}).text, "not under the worktree root");
  // Both the judged status and the age on disk have to allow the removal: the age is checked
  // again, so changing the row alone would not be enough.
  row.status = worktrees::ReclaimClass::reclaimable;
  sh("touch -d '2 days ago' " + q(root_ / "res"));
  auto out = run(ReclaimRequest{row, {}, root_, false});
  ASSERT_EQ(out.kind, ReclaimOutcome::Kind::Removed) << out.text;
  EXPECT_EQ(out.notes, std::vector<std::string>{"removed unused reservation"});
  EXPECT_FALSE(fs::exists(root_ / "res"));

  // A branch that moved after judging stays.
  auto tip = std::string(40, '1');
  // The given tip is not the commit the branch points to, so the local branch stays. Here the
  // origin is consulted, and it has no such branch.
  auto notes = delete_worktree_branches(true, repo_.string(), "wt", tip).notes;
  EXPECT_EQ(notes[0], "kept branch wt: local branch moved");
  EXPECT_EQ(notes[1], "kept origin/wt: no remote branch");
  EXPECT_TRUE(worktrees::is_submodule_refusal(
      "fatal: Working trees containing submodules cannot be moved or removed"));
}

}  // namespace
}  // namespace dorv::gc::reclaim
