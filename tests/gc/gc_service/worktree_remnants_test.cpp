// Remnants of managed worktree removals over a real repository: the proof against the removal
// receipt, check by check, and the pass that relabels, trashes and unregisters them.
#include "gc/daemon/gc_service/worktree_remnants.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "gc/daemon/gc_service/remnant_quarantine.hpp"
#include "guards/worktrees/removal_receipt.hpp"
#include "guards/worktrees/run_command.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::daemon::gc_service::worktree_remnants {
namespace {

namespace fs = std::filesystem;
using worktrees::ReclaimClass;
using worktrees::ReclaimRow;

// The cache test writes this line to a CACHEDIR.TAG file and later cuts it short, after which the
// folder no longer counts as a cache.
constexpr std::string_view kTag = "Signature: 8a477f597d28d172789f06886806bc55";

// Builds a repository with a bare origin and one linked worktree, wt, under a managed root inside
// a temporary home. Tests damage that worktree by hand and compare the reason text that
// verification returns.
class Remnants : public ::testing::Test {
 protected:
  // The git identity must be in place before the first commit, and HOME must be replaced before
  // the root is made under it: the daemon's pass is given no root in these tests, so it has to
  // reach this one by itself.
  void SetUp() override {
    git_.emplace(dir_.path());
    state_.emplace("DORV_DAEMON_STATE_DIR", (dir_.path() / "state").string());
    fs::create_directories(dir_.path() / "state");
    home_.emplace("HOME", (dir_.path() / "home").string());
    root_ = dir_.path() / "home" / ".dorv" / "worktrees";
    fs::create_directories(root_);
    repo_ = dir_.path() / "repo";
    auto origin = dir_.path() / "origin.git";
    // The base commit is pushed so that a remote holds it; otherwise the worktree's own commit
    // would count as unpublished. Ignoring .cache/ lets the cache test add files there without
    // changing the commit.
    sh("git init -q --bare " + q(origin) + " && git clone -q " + q(origin) + " " + q(repo_) +
       " 2>/dev/null && cd " + q(repo_) +
       " && mkdir -p src && echo base > a && echo s > src/s && echo .cache/ > .gitignore" +
       " && git add -A && git commit -qm base && git push -q origin main" +
       " && git worktree add -q " + q(wt()) + " -b wt");
    auto head = worktrees::git_stdout_if_success(wt().string(), {"rev-parse", "HEAD"});
    ASSERT_TRUE(head);
    // The output of rev-parse ends in a newline, which must not become part of the recorded tip.
    tip_ = std::string(worktrees::trim(*head));
  }
  static std::string q(const fs::path& p) { return test::shq(p); }
  static void sh(const std::string& cmd) { test::sh(cmd); }
  fs::path wt() const { return root_ / "wt"; }

  // The receipt a removal writes, then what git leaves of it when the removal stops short: the
  // registration gone, tracked files still in place.
  worktrees::RemovalReceipt interrupted_removal() {
    // The receipt has to be prepared while the .git file still links the worktree to its
    // repository. Deleting that file afterwards makes the registration stale, so that prune drops
    // it.
    auto r = worktrees::prepare_removal_receipt(root_, wt(), repo_, tip_);
    EXPECT_TRUE(r);
    EXPECT_TRUE(worktrees::write_removal_receipt(*r, root_));
    fs::remove(wt() / ".git");
    sh("git -C " + q(repo_) + " worktree prune");
    return *r;
  }
  common::Result<fs::path, RemnantReason> verify() { return verify_remnant(root_, wt()); }
  // Turns both outcomes into one string, so a test can check success and each refusal the same
  // way.
  std::string why() {
    auto v = verify();
    return v ? "verified" : v.error().text;
  }

  // Declared first and so destroyed last: the environment overrides are undone before the folder
  // they point into is deleted.
  test::TempDir dir_;
  std::optional<test::GitIdentity> git_;
  std::optional<test::ScopedEnv> state_, home_;
  fs::path root_, repo_;
  std::string tip_;
};

// The proof hands back the repository, which the later unregistering step needs and the bare
// remnant can no longer tell.
TEST_F(Remnants, AnInterruptedRemovalIsProvedAndItsRepositoryReturned) {
  interrupted_removal();
  auto v = verify();
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(*v, repo_);
}

TEST_F(Remnants, ProvenanceAndIdentity) {
  // No receipt has been written yet, so nothing links the folder to a removal.
  EXPECT_EQ(why(), "unknown remnant provenance");
  auto r = interrupted_removal();
  // All eight keys are required.
  auto json = worktrees::removal_receipt_json(r);
  auto cut = json;
  // Cutting one key out leaves valid JSON, but the receipt is then treated as if there were none.
  // Putting the full text back verifies again, which shows that the missing key alone caused the
  // refusal.
  cut.erase(cut.find(",\"observed_partial\":false"),
            std::string(",\"observed_partial\":false").size());
  test::write_file(worktrees::removal_receipt_path(root_, wt()), cut);
  EXPECT_EQ(why(), "unknown remnant provenance");
  test::write_file(worktrees::removal_receipt_path(root_, wt()), json);
  EXPECT_EQ(why(), "verified");
  // The same name, another folder: its creation time differs from the receipt's.
  sh("cp -a " + q(wt()) + " " + q(dir_.path() / "copy"));
  fs::remove_all(wt());
  // A copy made with cp -a keeps contents and mtimes but gets a new creation time. The pause keeps
  // that time clearly apart from the recorded one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sh("cp -a " + q(dir_.path() / "copy") + " " + q(wt()));
  EXPECT_EQ(why(), "remnant identity or Git registration changed");
}

TEST_F(Remnants, ContentsMustBeTheRecordedCommit) {
  interrupted_removal();
  // Writing the old bytes back verifies again although the mtime is newer, so the contents decide
  // and not the timestamps.
  test::write_file(wt() / "src" / "s", "changed\n");
  EXPECT_EQ(why(), "remnant has unknown contents");
  test::write_file(wt() / "src" / "s", "s\n");
  EXPECT_EQ(why(), "verified");
  test::write_file(wt() / "new", "n");
  EXPECT_EQ(why(), "remnant has unknown contents");
  fs::remove(wt() / "new");
  // A link that the commit does not contain is refused like an unknown file.
  fs::create_symlink("/etc", wt() / "link");
  EXPECT_EQ(why(), "remnant has unknown contents");
}

TEST_F(Remnants, TheContentCheckStopsAfter128Entries) {
  // All 200 files are committed and unchanged, so only their number, above the limit of 128, can
  // stop the check.
  for (int i = 0; i < 200; ++i) test::write_file(wt() / "many" / std::to_string(i), "x");
  sh("cd " + q(wt()) + " && git add many && git commit -qm many");
  // The new commit moved the tip, and the receipt must record the one the files belong to.
  tip_ = std::string(
      worktrees::trim(*worktrees::git_stdout_if_success(wt().string(), {"rev-parse", "HEAD"})));
  interrupted_removal();
  EXPECT_EQ(why(), "remnant exceeds verification budget");
  // Tracked files may be missing, since an interrupted removal deletes them; only what is still
  // there has to match.
  fs::remove_all(wt() / "many");
  EXPECT_EQ(why(), "verified");
}

TEST_F(Remnants, ARecordedTaggedCacheIsSkippedWhole) {
  test::write_file(wt() / ".cache" / "CACHEDIR.TAG", std::string(kTag) + "\n");
  // These 300 files are over the entry limit and absent from the commit, so the remnant can verify
  // only if the walk never enters the folder.
  for (int i = 0; i < 300; ++i) test::write_file(wt() / ".cache" / std::to_string(i), "x");
  auto r = interrupted_removal();
  ASSERT_EQ(r.caches.size(), 1u);
  EXPECT_EQ(why(), "verified");
  // Without its tag the folder is walked like any other.
  test::write_file(wt() / ".cache" / "CACHEDIR.TAG", "Signature: 8a477f");
  // Being recorded in the receipt is not enough: the tag is read again from disk, and without it
  // the ignored files count as unknown.
  EXPECT_EQ(why(), "remnant has unknown contents");
}

TEST_F(Remnants, ARegistrationThatStaysMustBeVouchedFor) {
  auto r = worktrees::prepare_removal_receipt(root_, wt(), repo_, tip_);
  ASSERT_TRUE(r);
  ASSERT_TRUE(worktrees::write_removal_receipt(*r, root_));
  // One tracked file is gone while the .git file stays, as after a removal that stopped midway.
  fs::remove(wt() / "a");
  // `.git` still there, the receipt does not say a partial removal was seen.
  EXPECT_EQ(why(), "remnant identity or Git registration changed");
  // Only this flag changes between the refusal above and the success below.
  r->observed_partial = true;
  ASSERT_TRUE(worktrees::write_removal_receipt(*r, root_));
  // The registration check vouches for the `.git` file; the rest is the commit's.
  EXPECT_EQ(why(), "verified");
  test::write_file(wt() / "src" / "s", "changed\n");
  // While the registration stands, a modified file already fails the registration check, so its
  // reason appears instead of the one about contents.
  EXPECT_EQ(why(), "remnant identity or Git registration changed");
  test::write_file(wt() / "src" / "s", "s\n");
  // A session that ended after the receipt was prepared used the worktree.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The marker lies in git's administration folder for this worktree, and after the pause its
  // mtime is later than the receipt.
  test::write_file(r->admin / "dorv-last-session", "");
  EXPECT_EQ(why(), "worktree used since removal attempt");
  fs::remove(r->admin / "dorv-last-session");
  // Private refs that no remote holds.
  sh("cd " + q(wt()) + " && git update-ref refs/worktree/keep $(git commit-tree -m x HEAD^{tree})");
  // The new commit has the same tree as HEAD but exists only under a ref private to this worktree,
  // so removing the registration could lose it.
  EXPECT_EQ(why(), "remnant has unpublished or unverifiable private refs");
  sh("cd " + q(wt()) + " && git update-ref -d refs/worktree/keep");
  // A locked registration.
  sh("git -C " + q(repo_) + " worktree lock " + q(wt()));
  // With the .git file gone the registration looks stale, but the lock still protects it and is
  // reported.
  fs::remove(wt() / ".git");
  EXPECT_EQ(why(), "remnant registration is locked");
  // The repository gone, with the administration folder inside it.
  fs::remove_all(repo_);
  EXPECT_EQ(why(), "remnant repository unavailable");
}

// Replaces the services of the pass with stubs: registration requests are collected in a vector
// and no process ever appears to use the worktree. Each test then sees only the effect of labels,
// mode, receipt and the live paths it passes.
class RemnantPass : public Remnants {
 protected:
  // With answer set, the reply comes from inside the submit call and the wait ends at once.
  // Without it the request is still accepted, but the wait runs out after 200 ms.
  RemnantPassServices services(bool answer = true) {
    RemnantPassServices s;
    s.submit_trash_row = [this, answer](const activity::CreatedPathRecord& row,
                                        std::function<void()> on_reply) {
      rows_.push_back(row);
      if (answer) on_reply();
      return true;
    };
    s.reply_wait = std::chrono::milliseconds(200);
    // The true flag marks the process scan as usable; an empty list without it would mean that
    // nothing is known.
    s.foreign_processes = [] { return worktrees::ForeignProcessPaths{{}, true}; };
    s.in_use = [](const fs::path&, const worktrees::ForeignProcessPaths&) {
      return std::optional<std::string>();
    };
    return s;
  }
  // The default label is one that the pass examines, so a test has to change it only to check the
  // label itself.
  ReclaimRow candidate(std::string reason = "not empty", bool removed = false) {
    ReclaimRow row;
    row.path = wt().string();
    row.reason = std::move(reason);
    row.removed = removed;
    return row;
  }
  // The pass edits the rows in place, so the helper works on its own copy and returns that for
  // comparison.
  std::vector<ReclaimRow> pass(std::vector<ReclaimRow> rows, RepoWorktreesMode mode,
                               const std::vector<fs::path>& live = {}, bool answer = true) {
    quarantine_worktree_remnants(root_, rows, live, mode, services(answer));
    return rows;
  }
  // Staying empty shows that no trash entry was submitted for registration.
  std::vector<activity::CreatedPathRecord> rows_;
};

TEST_F(RemnantPass, OnlyRemnantLabelsUnderTheRootAreLookedAt) {
  interrupted_removal();
  // Each row fails a single condition: this one has a label that is examined but a path outside
  // the root, the next has the right path but a label that is not.
  auto outside = candidate("dirty");
  outside.path = (dir_.path() / "elsewhere").string();
  auto other = candidate("landed by patch match");
  auto out = pass({outside, other}, RepoWorktreesMode::on);
  EXPECT_EQ(out[0].reason, "dirty");
  EXPECT_EQ(out[1].reason, "landed by patch match");
  EXPECT_TRUE(fs::exists(wt() / "a"));
  // Pinned by the user: left alone.
  test::write_file(root_.parent_path() / "gc-keep.json",
                   R"({"paths":[")" + wt().string() + R"("]})");
  // The remnant has a valid receipt and a matching label, so only the keep list holds it back.
  EXPECT_EQ(pass({candidate()}, RepoWorktreesMode::on)[0].reason, "not empty");
  EXPECT_TRUE(fs::exists(wt() / "a"));
}

TEST_F(RemnantPass, ProvenanceInUseAndObserveMode) {
  // Never removed by this system: its own label stays; once removed, the reason shows.
  EXPECT_EQ(pass({candidate()}, RepoWorktreesMode::on)[0].reason, "not empty");
  // The two calls differ from the row above in label and removed flag: a row already marked
  // removed must explain why its folder is still there.
  EXPECT_EQ(pass({candidate("dirty", true)}, RepoWorktreesMode::on)[0].reason,
            "unknown remnant provenance");
  interrupted_removal();
  // A live path below the worktree counts as use of the whole worktree.
  EXPECT_EQ(pass({candidate()}, RepoWorktreesMode::on, {wt() / "src"})[0].reason,
            "verified remnant still in use or pinned");
  // Observe mode runs the full proof and changes the label, but moves and registers nothing.
  auto observed = pass({candidate("unverifiable")}, RepoWorktreesMode::observe);
  EXPECT_EQ(observed[0].reason, "verified partial worktree removal");
  EXPECT_FALSE(observed[0].removed);
  EXPECT_TRUE(fs::exists(wt() / "a"));
  EXPECT_TRUE(rows_.empty());
}

TEST_F(RemnantPass, NothingMovesWithoutAnAuditLine) {
  interrupted_removal();
  // The audit log cannot be written under this state directory, and that is found out before the
  // folder is touched.
  test::ScopedEnv bad("DORV_DAEMON_STATE_DIR", (dir_.path() / "gitconfig" / "x").string());
  auto out = pass({candidate()}, RepoWorktreesMode::on);
  EXPECT_TRUE(out[0].reason.starts_with("audit unavailable: ")) << out[0].reason;
  EXPECT_TRUE(fs::exists(wt() / "a"));
  // The receipt has to survive as well, or a later pass could no longer prove the remnant.
  EXPECT_TRUE(fs::exists(worktrees::removal_receipt_path(root_, wt())));
}

TEST_F(RemnantPass, AVerifiedRemnantIsTrashedRegisteredAndUnregisteredFromGit) {
  interrupted_removal();
  testing::internal::CaptureStderr();
  auto out = pass({candidate()}, RepoWorktreesMode::on);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out[0].reason, "remnant quarantined");
  EXPECT_EQ(out[0].status, ReclaimClass::dangling);
  EXPECT_TRUE(out[0].removed);
  EXPECT_FALSE(fs::exists(wt()));
  // Once the folder has moved the receipt has served its purpose; left behind, it would describe a
  // path that no longer exists.
  EXPECT_FALSE(fs::exists(worktrees::removal_receipt_path(root_, wt())));
  EXPECT_NE(err.find("[dorv] gc: moved verified worktree remnant " + wt().string() + " to " +
                     (root_.parent_path() / "trash").string()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(recoverable for 72 h)"), std::string::npos) << err;
  ASSERT_EQ(rows_.size(), 1u);
  EXPECT_EQ(rows_[0].kind, "trash");
  // The registered path is the trash entry, and the worktree lies inside it under its old name.
  EXPECT_TRUE(fs::exists(fs::path(rows_[0].path) / "wt" / "a")) << rows_[0].path;
  auto audit = test::slurp(dir_.path() / "state" / "gc-audit.jsonl");
  EXPECT_NE(audit.find("gc.worktree-remnant"), std::string::npos) << audit;
  EXPECT_NE(audit.find("verified partial worktree removal"), std::string::npos) << audit;
}

TEST_F(RemnantPass, AWorkerThatDoesNotAnswerLeavesTheMoveStandingAndSaysSo) {
  interrupted_removal();
  testing::internal::CaptureStderr();
  // The move comes before the registration and is not undone when no reply arrives, so the message
  // must tell the user that nothing tracks the trash entry.
  auto out = pass({candidate()}, RepoWorktreesMode::on, {}, false);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out[0].removed);
  EXPECT_FALSE(fs::exists(wt()));
  EXPECT_NE(err.find(" not registered; remove it by hand when no longer needed"), std::string::npos)
      << err;
}

// Moves the folder by hand instead of running the pass, so that git still lists the worktree and
// the unregistering step is tested alone.
TEST_F(RemnantPass, RegistrationRemovalOfAMovedRemnant) {
  // Still registered, folder moved away: git drops the registration.
  sh("mv " + q(wt()) + " " + q(dir_.path() / "moved"));
  EXPECT_EQ(worktrees::remove_quarantined_remnant(repo_.string(), wt()), "remnant quarantined");
  auto list = worktrees::git_stdout_if_success(repo_.string(), {"worktree", "list"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->find(wt().string()), std::string::npos) << *list;
  // Something new at the old place: nothing is run.
  fs::create_directories(wt());
  // The path now belongs to something else, and a git removal aimed at it could hit the new
  // folder.
  EXPECT_EQ(worktrees::remove_quarantined_remnant(repo_.string(), wt()),
            "remnant quarantined, original path is occupied");
}

TEST_F(RemnantPass, ReceiptHoldersAreTheDaemonsCandidates) {
  // Without a receipt this folder is never a candidate, and it must still be there at the end.
  fs::create_directories(root_ / "plain");
  interrupted_removal();
  auto rows = receipt_remnant_candidates(root_, {}, worktrees::ForeignProcessPaths{{}, true});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, wt().string());
  EXPECT_EQ(rows[0].reason, "not empty");
  // Observing first leaves both folder and receipt in place, so the same remnant serves the
  // daemon's pass below.
  quarantine_worktree_remnants(root_, rows, {}, RepoWorktreesMode::observe, services());
  EXPECT_EQ(rows[0].reason, "verified partial worktree removal");
  // The daemon's pass: nothing while the mode is off, the move when it is on.
  {
    // The override ends with this block, and the next call runs with the mode on again.
    test::ScopedEnv off("DORV_GC_REPO_WORKTREES", "off");
    run_remnant_quarantine({}, services());
    EXPECT_TRUE(fs::exists(wt()));
  }
  testing::internal::CaptureStderr();
  run_remnant_quarantine({}, services());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(wt()));
  EXPECT_TRUE(fs::exists(root_ / "plain"));
  EXPECT_EQ(rows_.size(), 1u);
}

TEST(RepoWorktreesMode, TheVariable) {
  // Surrounding spaces and letter case are ignored. An unknown word such as maybe gives observe,
  // which reports without moving, while a value that is not valid UTF-8 counts as absent and gives
  // on.
  struct Case {
    std::optional<std::string> value;
    gc_service::RepoWorktreesMode mode;
  } cases[] = {{std::nullopt, RepoWorktreesMode::on}, {"", RepoWorktreesMode::on},
               {" Yes ", RepoWorktreesMode::on},      {"TRUE", RepoWorktreesMode::on},
               {"0", RepoWorktreesMode::off},         {"Off", RepoWorktreesMode::off},
               {"maybe", RepoWorktreesMode::observe}, {"\xff", RepoWorktreesMode::on}};
  for (const auto& c : cases)
    EXPECT_EQ(repo_worktrees_mode_from(c.value), c.mode) << c.value.value_or("(absent)");
}

}  // namespace
}  // namespace dorv::daemon::gc_service::worktree_remnants
