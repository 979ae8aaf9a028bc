/*
 * Tests how the state of a git checkout and the link to an issue are turned into decisions.
 * `inspect_checkout` gathers branch, base, commits ahead, local changes and pull requests by
 * running `git` and `gh`, and `starting_point_verdict` judges the result without running anything
 * in these checks. The `Sandbox` fixture builds a real repository, replaces `gh` with a script and
 * puts a trap `git` first on PATH. Since PATH is shared by the whole process, the fixture changes
 * it before each test and puts it back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "entry/main/checkout.hpp"
#include "entry/main/issue_links.hpp"
#include "entry/main/run_capture.hpp"

namespace fs = std::filesystem;
using namespace dorv::main;

namespace {

// Read during static initialization, before any `SetUp` changes PATH, so it stays free of the
// sandbox folders. PATH must be set, as a string cannot be built from null.
std::string g_plain_path = getenv("PATH");

// Test set-up commands run with the original PATH, past the planted shim.
void sh(const fs::path& dir, const std::string& cmd) {
  // Paths are put in single quotes, so they must not contain one. A failed assertion here leaves
  // only this helper; the calling test goes on with the failure recorded.
  std::string full = "export PATH='" + g_plain_path + "'; cd '" + dir.string() + "' && " + cmd +
                     " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// A temp folder with a fake `gh` on PATH (answers from a file) and a state directory whose
// `shims` folder holds a `git` that must never run.
class Sandbox : public ::testing::Test {
 protected:
  fs::path base, repo, bin;
  std::string old_path;
  void SetUp() override {
    char tmpl[] = "/tmp/dorv-checkout-XXXXXX";
    // Resolves symbolic links, so that `base` is a real path even where `/tmp` is a link.
    base = fs::canonical(::mkdtemp(tmpl));
    repo = base / "repo";
    bin = base / "bin";
    fs::create_directories(repo);
    fs::create_directories(bin);
    fs::create_directories(base / "state" / "shims");
    // If this is ever run, the word `shim` and exit code 99 show up in the result.
    std::ofstream(base / "state/shims/git") << "#!/bin/sh\necho shim; exit 99\n";
    fs::permissions(base / "state/shims/git", fs::perms::owner_all);
    // By default there are no pull requests; a test that needs other answers calls `gh` again.
    gh("echo '[]'");
    old_path = getenv("PATH");
    // The order matters: the shim comes first, so an ordinary lookup of `git` would find it, and
    // the fake `gh` comes before any installed one.
    setenv("PATH", ((base / "state/shims").string() + ":" + bin.string() + ":" + old_path).c_str(),
           1);
    setenv("DORV_DAEMON_STATE_DIR", (base / "state").c_str(), 1);
    // The branch name is given so that the user's git settings cannot change it, and the name and
    // mail address are set because a commit needs them.
    sh(repo,
       "git init -q -b main . && git config user.email t@t && git config user.name t && "
       "git commit -q --allow-empty -m init");
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("DORV_DAEMON_STATE_DIR");
    fs::remove_all(base);
  }
  // Replaces the script. Its arguments are logged before `body` runs, so a call that then fails
  // still leaves a trace.
  void gh(const std::string& body) {
    std::ofstream(bin / "gh") << "#!/bin/sh\necho \"$@\" >> '" << (base / "gh.log").string()
                              << "'\n"
                              << body << "\n";
    fs::permissions(bin / "gh", fs::perms::owner_all);
  }
  // The log is not cleared during a test: once `gh` has run this stays true, so a check that it
  // did not run must come before the first call.
  bool gh_ran() { return fs::exists(base / "gh.log"); }
};

}  // namespace

TEST_F(Sandbox, GitRunsPastTheSessionShim) {
  auto r = run_command_capturing_output({"git", "--version"}, repo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_TRUE(r->output.starts_with("git version")) << r->output;
}

TEST_F(Sandbox, OutsideARepository) {
  auto r = inspect_checkout(base);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this directory is not a git checkout");
}

// With no origin the base is still `main`, and being on it with nothing ahead settles the verdict
// without a question to `gh`.
TEST_F(Sandbox, CleanMainWithoutOriginIsDefaultAndAsksNoGh) {
  auto r = inspect_checkout(repo);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->base, "main");
  EXPECT_EQ(r->ahead, 0u);
  EXPECT_EQ(r->branch, "main");
  EXPECT_EQ(starting_point_verdict(*r, false, 0), StartingPointVerdict::Default);
  EXPECT_FALSE(gh_ran());
}

TEST_F(Sandbox, UntrackedFilesMakeItDirty) {
  std::ofstream(repo / "new.txt") << "x";
  auto r = inspect_checkout(repo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dirty, std::vector<std::string>{"?? new.txt"});
  EXPECT_EQ(starting_point_verdict(*r, false, 0), StartingPointVerdict::Dirty);
}

TEST_F(Sandbox, MergeInProgressAndDetachedRebaseAreBlocked) {
  // Both branches add `f` with different content, so the merge and the later rebase each stop on a
  // conflict.
  sh(repo,
     "git checkout -q -b side && echo a > f && git add f && git commit -qm a && "
     "git checkout -q main && echo b > f && git add f && git commit -qm b");
  // Run directly and not through `sh`, because git exits with an error on the conflict and `sh`
  // would count that as a failure.
  std::system(("export PATH='" + g_plain_path + "'; cd '" + repo.string() +
               "' && git merge side >/dev/null 2>&1")
                  .c_str());
  auto merging = inspect_checkout(repo);
  ASSERT_TRUE(merging);
  EXPECT_EQ(merging->operation, "merge");
  EXPECT_EQ(starting_point_verdict(*merging, false, 0), StartingPointVerdict::Blocked);
  // The unfinished merge has to go first, or the checkout of `side` below would be refused.
  sh(repo, "git merge --abort");
  std::system(("export PATH='" + g_plain_path + "'; cd '" + repo.string() +
               "' && git checkout -q side && git rebase main "
               ">/dev/null 2>&1")
                  .c_str());
  auto rebasing = inspect_checkout(repo);
  ASSERT_TRUE(rebasing);
  // During a rebase HEAD is detached, so there is no branch name; the operation is still
  // recognized.
  EXPECT_FALSE(rebasing->branch);
  EXPECT_EQ(rebasing->operation, "rebase");
  EXPECT_EQ(starting_point_verdict(*rebasing, false, 0), StartingPointVerdict::Blocked);
}

TEST_F(Sandbox, BranchWithPullRequestsTakesTheHighestNumber) {
  sh(repo, "git checkout -q -b fix-1234-crash");
  // The highest number stands in the middle and is already merged, so neither list position nor an
  // open state can explain the choice. The entry without a `url` does not make the reading fail.
  gh(R"(echo '[{"number":7,"state":"OPEN","url":"u7"},{"number":12,"state":"MERGED","url":"u12"},{"number":9,"state":"OPEN"}]')");
  auto r = inspect_checkout(repo);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->pr);
  EXPECT_EQ(r->pr->number, 12u);
  EXPECT_EQ(r->pr->url, "u12");
  EXPECT_EQ(starting_point_verdict(*r, true, 1234), StartingPointVerdict::StaleMerged);
  // Only the state changes, and the verdict goes from stale to in progress.
  r->pr->state = "open";
  EXPECT_EQ(starting_point_verdict(*r, true, 1234), StartingPointVerdict::InProgress);
}

TEST_F(Sandbox, CommitsAheadWithoutPullRequest) {
  // A clone has an origin, so the two commits on `feature` are counted against its `main`.
  sh(repo, "git clone -q . ../clone");
  fs::path clone = base / "clone";
  sh(clone,
     "git config user.email t@t && git config user.name t && git checkout -q -b feature "
     "&& git commit -q --allow-empty -m one && git commit -q --allow-empty -m two");
  auto r = inspect_checkout(clone);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->base, "main");
  EXPECT_EQ(r->ahead, 2u);
  EXPECT_EQ(starting_point_verdict(*r, false, 0), StartingPointVerdict::Unrelated);
  // A failing `gh` does not fail the inspection. The reason is kept in `pr_error`, and the verdict
  // becomes unknown where it was unrelated before.
  gh("echo 'gh: not logged in' >&2; exit 4");
  r = inspect_checkout(clone);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pr_error, "`gh pr list` exited 4: gh: not logged in");
  EXPECT_EQ(starting_point_verdict(*r, false, 0), StartingPointVerdict::Unknown);
  // gh missing altogether: the start failure is the reason, and the verdict stays unknown.
  fs::create_directories(base / "onlygit");
  auto git = run_command_capturing_output(
      {"/bin/sh", "-c", "PATH='" + g_plain_path + "'; command -v git"}, std::nullopt);
  ASSERT_TRUE(git);
  // The output of `command -v` ends with a line break, which is cut off. The new folder then holds
  // `git` and nothing else, so `gh` cannot be found on a PATH made of it alone.
  fs::create_symlink(std::string(git->output.substr(0, git->output.size() - 1)),
                     base / "onlygit" / "git");
  setenv("PATH", (base / "onlygit").c_str(), 1);
  r = inspect_checkout(clone);
  setenv("PATH", ((base / "state/shims").string() + ":" + bin.string() + ":" + old_path).c_str(),
         1);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->pr_error);
  EXPECT_TRUE(r->pr_error->starts_with("failed to start `gh`: ")) << *r->pr_error;
  EXPECT_EQ(starting_point_verdict(*r, false, 0), StartingPointVerdict::Unknown);
}

// Whole runs of digits are compared by value: 123 is not found inside 1234, and 007 equals 7. A
// number too large for 64 bits matches nothing, not even 0.
TEST(StartingPoint, IssueNumbersInBranchNames) {
  EXPECT_TRUE(branch_mentions_issue("fix-1234-crash", 1234));
  EXPECT_FALSE(branch_mentions_issue("fix-1234-crash", 123));
  EXPECT_TRUE(branch_mentions_issue("issue-007", 7));
  EXPECT_FALSE(branch_mentions_issue("n-99999999999999999999999", 0));
  CheckoutInspection c;
  c.branch = "topic";
  EXPECT_EQ(starting_point_verdict(c, false, 0), StartingPointVerdict::StaleEmpty);
}

TEST(IssueLinks, GithubIssueUrls) {
  // Outer spaces, the fragment and the query are dropped, and the scheme may be left out. The host
  // is compared with its case, so `GITHUB.com` is refused below.
  EXPECT_EQ(parse_github_issue_url("  https://github.com/o/r/issues/42#x "),
            (GithubIssueRef{"o", "r", 42}));
  EXPECT_EQ(parse_github_issue_url("www.github.com/o/r/issues/7?a=1"),
            (GithubIssueRef{"o", "r", 7}));
  for (auto bad : {"https://github.com/o/r/pull/3", "https://github.com/o/r",
                   "https://GITHUB.com/o/r/issues/3", "https://github.com/o/r/issues/x",
                   "https://github.com//r/issues/3", "https://github.com/o/r/issues"}) {
    EXPECT_FALSE(parse_github_issue_url(bad)) << bad;
  }
  EXPECT_TRUE(looks_like_foreign_issue_url("https://gitlab.example/g/p/-/issues/7"));
  EXPECT_FALSE(looks_like_foreign_issue_url("https://github.com/o/r/pull/3"));
  EXPECT_FALSE(looks_like_foreign_issue_url("fix things in /issues/ folder"));
}

TEST_F(Sandbox, DoKindDecision) {
  const std::string issue = "https://github.com/o/r/issues/42";
  // A given kind is trimmed and wins without asking `gh`. This has to be checked first, while the
  // log does not exist yet.
  EXPECT_EQ(decide_do_kind(issue, " meta "), true);
  EXPECT_FALSE(gh_ran());
  auto caps = decide_do_kind(issue, "Meta");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().message(), "DORV_DO_KIND=Meta is not `single` or `meta`");

  // A blank kind counts as not given, so the sub-issues decide: one open among them means meta,
  // only closed ones mean single.
  gh(R"(echo '[{"state":"closed"},{"state":"open"}]')");
  EXPECT_EQ(decide_do_kind(issue, "   "), true);
  gh(R"(echo '[{"state":"closed"}]')");
  EXPECT_EQ(decide_do_kind(issue, std::nullopt), false);
  // An answer that is valid JSON but not a list is an error, not an empty list.
  gh(R"(echo '{"message":"x"}')");
  EXPECT_EQ(decide_do_kind(issue, std::nullopt).error().message(),
            "unexpected sub-issues response for " + issue);
  gh("echo 'auth required' >&2; exit 1");
  auto failed = decide_do_kind(issue, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find(
                "(`gh api repos/o/r/issues/42/sub_issues?per_page=100` exited 1: "
                "auth required)"),
            std::string::npos)
      << failed.error().message();

  // Sub-issues cannot be looked up on another host, so the kind must be given there. A pull
  // request link is no issue at all and counts as single.
  const std::string foreign = "https://gitlab.example/g/p/-/issues/7";
  EXPECT_TRUE(
      decide_do_kind(foreign, std::nullopt).error().message().starts_with("`dorv do` cannot tell"));
  EXPECT_EQ(decide_do_kind(foreign, "single"), false);
  EXPECT_EQ(decide_do_kind("https://github.com/o/r/pull/3", std::nullopt), false);
}
