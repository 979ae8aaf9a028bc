// Checkout probes, admin directories, hidden work and in-use pins over real repositories with a
// bare origin.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/session_history/index.hpp"
#include "guards/worktrees/branch_probes.hpp"
#include "guards/worktrees/checkout_state.hpp"
#include "guards/worktrees/in_use.hpp"
#include "guards/worktrees/inspect.hpp"
#include "guards/worktrees/probes.hpp"
#include "guards/worktrees/run_command.hpp"
#include "guards/worktrees/verdicts.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::worktrees {
namespace {

namespace fs = std::filesystem;

class GitRepos : public ::testing::Test {
 protected:
  void SetUp() override {
    git_.emplace(dir_.path());
    origin_ = dir_.path() / "origin.git";
    repo_ = dir_.path() / "repo";
    sh("git init -q --bare " + q(origin_) + " && git clone -q " + q(origin_) + " " + q(repo_) +
       " 2>/dev/null && cd " + q(repo_) +
       " && echo base > a.txt && git add a.txt && git commit -qm base && git push -q origin main"
       " && git remote set-head origin main");
  }
  static std::string q(const fs::path& p) { return test::shq(p); }
  static void sh(const std::string& cmd) { test::sh(cmd); }
  void in_repo(const std::string& cmd) { sh("cd " + q(repo_) + " && " + cmd); }

  test::TempDir dir_;
  std::optional<test::GitIdentity> git_;
  fs::path origin_, repo_;
};

TEST_F(GitRepos, CheckoutStateOfCleanDirtyUnpushedAndMergedCheckouts) {
  EXPECT_EQ(checkout_state(repo_), CheckoutState::CleanAndPushed);
  test::write_file(repo_ / "new.txt", "x");
  EXPECT_EQ(checkout_state(repo_), CheckoutState::UncommittedOrUnpushed);  // untracked only
  in_repo("git add new.txt && git commit -qm mine");
  EXPECT_EQ(checkout_state(repo_), CheckoutState::UncommittedOrUnpushed);  // unpushed
  // The same change lands upstream as another commit: its patch is already there.
  auto other = dir_.path() / "other";
  sh("git clone -q " + q(origin_) + " " + q(other) + " && cd " + q(other) +
     " && echo x > new.txt && git add new.txt && git commit -qm squashed && git push -q");
  in_repo("git fetch -q");
  EXPECT_EQ(checkout_state(repo_), CheckoutState::MergedUpstream);
  {
    test::ScopedEnv redirect("GIT_WORK_TREE", "");
    EXPECT_EQ(checkout_state(repo_), CheckoutState::Unreadable);
  }
  fs::create_directories(dir_.path() / "plain");
  EXPECT_EQ(checkout_state(dir_.path() / "plain"), CheckoutState::NotVerifiedCheckout);
  EXPECT_EQ(checkout_state(origin_), CheckoutState::Unreadable);  // bare: HEAD and objects
  in_repo("git worktree add -q ../linked -b side");
  EXPECT_EQ(checkout_state(repo_), CheckoutState::UncommittedOrUnpushed);  // has worktrees
  EXPECT_TRUE(is_linked_worktree(dir_.path() / "linked"));
  EXPECT_EQ(main_checkout_root(dir_.path() / "linked"), fs::canonical(repo_));
}

TEST_F(GitRepos, AdminDirectoryBelongsOnlyToTheWorktreeItPointsBackTo) {
  auto root = dir_.path() / "worktrees";
  fs::create_directories(root);
  in_repo("git worktree add -q " + q(root / "wt1") + " -b wt1");
  auto admin = resolve_worktree_admin_dir(root / "wt1", root);
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->parent_path(), fs::canonical(repo_ / ".git" / "worktrees"));
  fs::create_symlink(root / "wt1", root / "link");
  EXPECT_EQ(resolve_worktree_admin_dir(root / "link", root), std::nullopt);
  fs::copy(root / "wt1", root / "copy", fs::copy_options::recursive);
  EXPECT_EQ(resolve_worktree_admin_dir(root / "copy", root), std::nullopt);
  EXPECT_EQ(resolve_worktree_admin_dir(repo_, dir_.path()), std::nullopt);  // .git is a folder

  // Marking a path deep inside the worktree touches its marker; the root itself marks nothing.
  fs::create_directories(root / "wt1" / "deep");
  mark_worktree_last_session(root, root);
  EXPECT_FALSE(fs::exists(*admin / "dorv-last-session"));
  mark_worktree_last_session(root / "wt1" / "deep", root);
  EXPECT_TRUE(fs::exists(*admin / "dorv-last-session"));
  EXPECT_TRUE(worktree_activity_unix_secs(root / "wt1", *admin));
  fs::remove(root / "wt1" / "a.txt");  // a tracked file gone from the working tree
  EXPECT_EQ(worktree_activity_unix_secs(root / "wt1", *admin), std::nullopt);
}

TEST_F(GitRepos, HiddenWorkKeepsIgnoredFilesThatAreNotTaggedCaches) {
  in_repo("printf '.env\\ncache/\\n' > .gitignore && git add .gitignore && git commit -qm ig");
  EXPECT_EQ(ignored_content_is_only_caches(repo_), Tri::Yes);
  test::write_file(repo_ / "cache" / "CACHEDIR.TAG",
                   "Signature: 8a477f597d28d172789f06886806bc55\n# tag\n");
  EXPECT_EQ(ignored_content_is_only_caches(repo_), Tri::Yes);
  test::write_file(repo_ / ".env", "SECRET=1");
  EXPECT_EQ(ignored_content_is_only_caches(repo_), Tri::No);
  fs::remove(repo_ / ".env");
  test::write_file(repo_ / "cache" / "CACHEDIR.TAG", "Signature: wrong");
  EXPECT_EQ(ignored_content_is_only_caches(repo_), Tri::No);
  fs::remove_all(repo_ / "cache");
  in_repo("git update-index --skip-worktree a.txt");
  EXPECT_EQ(ignored_content_is_only_caches(repo_), Tri::No);
}

TEST_F(GitRepos, PatchMatchFindsASquashedLandingAndDirtyStatusSeparatesUntracked) {
  in_repo(
      "git switch -qc feat && echo 1 >> a.txt && git commit -qam one && echo 2 >> a.txt && "
      "git commit -qam two");
  auto tip = current_branch(repo_);
  EXPECT_EQ(tip, "feat");
  auto head = std::string(trim(*git_stdout_if_success(repo_.string(), {"rev-parse", "HEAD"})));
  auto fp = [&](const std::string& c) { return commit_patch_fingerprint(repo_, c); };
  EXPECT_EQ(find_patch_match(repo_, head, fp), Tri::No);
  auto other = dir_.path() / "other";
  sh("git clone -q " + q(origin_) + " " + q(other) + " && cd " + q(other) +
     " && echo unrelated > b.txt && git add b.txt && git commit -qm b && printf 'base\\n1\\n2\\n' "
     "> a.txt && git commit -qam squash && git push -q");
  in_repo("git fetch -q");
  EXPECT_EQ(find_patch_match(repo_, head, fp), Tri::Yes);
  EXPECT_EQ(ahead_of_default(repo_, head)->ahead, 2u);
  EXPECT_EQ(is_ancestor_or_same(repo_, head, head), Tri::Yes);
  EXPECT_EQ(is_ancestor_or_same(repo_, std::string(40, 'f'), head), Tri::Unknown);
  EXPECT_EQ(probe_dirty_status(repo_).tracked, Tri::No);
  test::write_file(repo_ / "u.txt", "u");
  auto st = probe_dirty_status(repo_);
  EXPECT_EQ(st.tracked, Tri::No);
  EXPECT_EQ(st.untracked, Tri::Yes);
}

TEST_F(GitRepos, InspectionJudgesManagedWorktreesAndTheirHiddenWork) {
  auto root = dir_.path() / "worktrees";
  fs::create_directories(root);
  in_repo(
      "printf '.env\\n' > .gitignore && git add .gitignore && git commit -qm ig && "
      "git push -q && git worktree add -q " +
      q(root / "wt") + " -b wt && cd " + q(root / "wt") +
      " && echo w >> a.txt && git commit -qam w");
  auto other = dir_.path() / "other";
  sh("git clone -q " + q(origin_) + " " + q(other) + " && cd " + q(other) +
     " && printf 'base\\nw\\n' > a.txt && git commit -qam landed && git push -q");
  in_repo("git fetch -q");
  ForeignProcessPaths none{{}, true};
  auto row = inspect_one_worktree(repo_, root / "wt", {}, none, std::nullopt, root);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->reason, "landed by patch match");
  EXPECT_EQ(row->status, ReclaimClass::reclaimable);
  EXPECT_EQ(row->branch, "wt");
  test::write_file(root / "wt" / ".env", "SECRET=1");
  row = inspect_one_worktree(repo_, root / "wt", {}, none, std::nullopt, root);
  EXPECT_EQ(row->reason, "untracked");
  // A live session inside pins it without any git probe.
  row = inspect_one_worktree(repo_, root / "wt", {root / "wt"}, none, std::nullopt, root);
  EXPECT_EQ(row->reason, "process inside");
  EXPECT_EQ(inspect_one_worktree(repo_, dir_.path() / "nope", {}, none, std::nullopt, root),
            std::nullopt);
  // Reservations: empty folders under the root.
  fs::create_directories(root / "res");
  auto res = reservation_row(root / "res", {}, none);
  EXPECT_TRUE(res.is_reservation);
  EXPECT_EQ(res.reason, "grace");
  fs::create_directories(root / "res" / ".git");
  EXPECT_EQ(reservation_row(root / "res", {}, none).reason, "unlisted checkout");
}

TEST_F(GitRepos, ALiveProcessInsidePinsTheTreeButNotItsParent) {
  auto tree = repo_;
  fs::create_directories(dir_.path() / "nodocker");
  test::ScopedEnv no_docker("PATH", (dir_.path() / "nodocker").string());
  fs::create_directories(tree / "sub");
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir((tree / "sub").c_str()) != 0) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(1);
  }
  // Wait until the child's working directory shows.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/cwd", ec) ==
        fs::canonical(tree / "sub"))
      break;
    ::usleep(10000);
  }
  auto snap = collect_foreign_process_paths();
  EXPECT_TRUE(snap.available);
  EXPECT_EQ(check_source_tree_in_use(tree, snap), "pinned: live process inside source tree");
  EXPECT_EQ(check_source_tree_in_use(dir_.path() / "elsewhere", snap),
            "pinned: source path unreadable");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::create_directories(dir_.path() / "free");
  // Containers: no docker on PATH means none; a docker whose daemon is down pins; a running
  // container that bind-mounts the tree's parent pins it.
  auto bin = dir_.path() / "bin";
  fs::create_directories(bin);
  {
    test::ScopedEnv path("PATH", bin.string());
    EXPECT_EQ(check_source_tree_in_use(dir_.path() / "free", collect_foreign_process_paths()),
              std::nullopt);
    test::write_file(bin / "docker", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "docker", fs::perms::owner_all);
    EXPECT_EQ(check_source_tree_in_use(dir_.path() / "free", collect_foreign_process_paths()),
              "pinned: container references unavailable");
    test::write_file(bin / "docker",
                     "#!/bin/sh\nif [ \"$1\" = ps ]; then echo abc; exit 0; fi\n"
                     "echo '[{\"Type\":\"volume\"},{\"Type\":\"bind\",\"Source\":\"" +
                         dir_.path().string() + "\"}]'\n");
    EXPECT_EQ(check_source_tree_in_use(dir_.path() / "free", collect_foreign_process_paths()),
              "pinned: container bind references source tree");
    test::write_file(bin / "docker",
                     "#!/bin/sh\nif [ \"$1\" = ps ]; then echo abc; exit 0; fi\n"
                     "echo '[{\"Type\":\"bind\",\"Source\":\"/nonexistent-elsewhere\"}]'\n");
    EXPECT_EQ(check_source_tree_in_use(dir_.path() / "free", collect_foreign_process_paths()),
              std::nullopt);
  }
  EXPECT_EQ(check_source_tree_in_use(dir_.path() / "free", ForeignProcessPaths{}),
            "pinned: process references unavailable");
  // Own git children (and theirs) never pin; a git of another parent does.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::string>> table{
      {10, {1, "dorv"}}, {11, {10, "git"}}, {12, {11, "git-remote-http"}}, {13, {1, "git"}}};
  EXPECT_EQ(own_git_descendant_pids(table, 10), (std::set<std::uint32_t>{11, 12}));
}

TEST_F(GitRepos, ASessionRecordedInTheHistoryCountsAsActivity) {
  test::ScopedEnv state("DORV_DAEMON_STATE_DIR", (dir_.path() / "state").string());
  auto root = dir_.path() / "worktrees";
  in_repo("git worktree add -q " + q(root / "wt") + " -b wt");
  auto admin = resolve_worktree_admin_dir(root / "wt", root);
  ASSERT_TRUE(admin);
  sh("find " + q(root / "wt") + " " + q(*admin) + " -exec touch -h -d '3 days ago' {} +");
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  auto quiet = worktree_activity_unix_secs(root / "wt", *admin);
  ASSERT_TRUE(quiet);
  EXPECT_LT(*quiet, now - 2 * 86400);
  // A transcript written since, named by the folder's history index.
  const auto transcript = dir_.path() / "t.jsonl";
  test::write_file(transcript, "{}\n");
  session_history::SessionEntry entry;
  entry.session_id = "s";
  entry.transcript_path = transcript.string();
  const auto key = session_history::normalize_cwd_key(root / "wt");
  ASSERT_TRUE(session_history::upsert_session_entry(dir_.path() / "state", key, entry));
  sh("touch -d '3 days ago' " + q(session_history::cwd_index_path(dir_.path() / "state", key)));
  auto busy = worktree_activity_unix_secs(root / "wt", *admin);
  ASSERT_TRUE(busy);
  EXPECT_GE(*busy, now - 60);
}

TEST_F(GitRepos, SubmoduleWorkTreesAreFoundNestedAndWithinTheirEntryBudget) {
  auto sub = dir_.path() / "sub", nested = dir_.path() / "nested";
  for (const auto& r : {sub, nested})
    sh("git init -q " + q(r) + " && cd " + q(r) +
       " && echo x > x && git add x && git commit -qm x");
  sh("cd " + q(sub) + " && git -c protocol.file.allow=always submodule add -q " + q(nested) +
     " deep/n >/dev/null && git commit -qm n");
  in_repo("git -c protocol.file.allow=always submodule add -q " + q(sub) +
          " libs/sub >/dev/null && git commit -qm sub && git -c protocol.file.allow=always "
          "submodule update -q --init --recursive");
  auto found = submodule_worktree_paths(repo_);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{fs::canonical(repo_ / "libs/sub"),
                                          fs::canonical(repo_ / "libs/sub/deep/n")}));
  EXPECT_TRUE(submodule_worktree_paths(dir_.path() / "none").empty());
  // Past 512 entries the walk gives what it has.
  for (int i = 0; i < 600; ++i)
    fs::create_directories(repo_ / ".git" / "modules" / "a" / std::to_string(i));
  EXPECT_LE(submodule_worktree_paths(repo_).size(), 2u);
}

TEST_F(GitRepos, TheActivityLogNamesRepositoriesOnceAndMovesItsCursor) {
  in_repo("git worktree add -q " + q(dir_.path() / "wt") + " -b wt && mkdir -p deep/er");
  auto log = dir_.path() / "activity.jsonl", cursor = dir_.path() / "state" / "cursor";
  const auto line = [](const fs::path& cwd, const std::string& argv) {
    return R"({"cwd":")" + cwd.string() + R"(","argv":)" + argv + "}\n";
  };
  auto repo = fs::canonical(repo_).string();
  test::write_file(
      log, line(repo_ / "deep" / "er", "[]") + "not json\n" +
               line(dir_.path(),
                    R"(["-C","--git-dir=)" + (dir_.path() / "wt").string() + R"(","repo",7])") +
               R"({"cwd":"/nowhere")");
  EXPECT_EQ(repo_roots_from_activity_log(log, cursor), std::vector<std::string>{repo});
  auto offset = test::slurp(cursor);
  EXPECT_EQ(std::stoul(offset), test::slurp(log).rfind('\n') + 1);
  // The incomplete last line waits; nothing new is read twice.
  EXPECT_TRUE(repo_roots_from_activity_log(log, cursor).empty());
  EXPECT_EQ(test::slurp(cursor), offset);
  // A log cut below the cursor is read again from its start.
  test::write_file(log, line(repo_, "[]"));
  EXPECT_EQ(repo_roots_from_activity_log(log, cursor), std::vector<std::string>{repo});
  EXPECT_TRUE(repo_roots_from_activity_log(dir_.path() / "missing", cursor).empty());
}

}  // namespace
}  // namespace dorv::worktrees
