// `gc branches` over a real repository whose origin is a local bare repository, with a fake `gh`
// on PATH answering the pull-request records.
#include "gc/branches/branches.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace dorv::gc::branches {
namespace {

namespace fs = std::filesystem;

// Builds four branches in different states, then runs the command in-process with its output
// captured. "merged" is pushed and covered by a pull-request record, "squash" has landed on main
// as one commit, "unpushed" exists only locally, and "hostile" has a record whose commit id is not
// an id. The tests first check the report, then that retiring touches only the two landed
// branches.
class GcBranches : public ::testing::Test {
 protected:
  void SetUp() override {
    git_.emplace(dir_.path());
    // The remote's URL names the GitHub host, so the pull-request lookup asks the fake `gh`.
    origin_ = dir_.path() / "github.com" / "o" / "r.git";
    repo_ = dir_.path() / "repo";
    fs::create_directories(origin_);
    // Steps are joined with && so that a failed one stops the rest. "squash" gets two commits and
    // is never pushed. "hostile" is created while "unpushed" is checked out, so it contains that
    // branch's commit as well.
    sh("git init -q --bare " + q(origin_) + " && git clone -q " + q(origin_) + " " + q(repo_) +
       " 2>/dev/null && cd " + q(repo_) +
       " && echo base > a && git add a && git commit -qm base && git push -q origin main" +
       " && git switch -qc merged && echo m > m && git add m && git commit -qm m" +
       " && git push -q origin merged && git switch -q main" +
       " && git switch -qc squash && echo s > s && git add s && git commit -qm s1" +
       " && echo s2 >> s && git commit -qam s2 && git switch -q main" +
       " && git switch -qc unpushed && echo u > u && git add u && git commit -qm u" +
       " && git switch -qc hostile && echo h > h && git add h && git commit -qm h" +
       " && git switch -q main");
    // A second clone plays the other developer. It lands both changes on main as single commits,
    // so neither branch tip is an ancestor of main. The text "s\ns2\n" equals the sum of the two
    // "squash" commits, which is what a patch match needs. repo_ learns of this only by fetching.
    auto other = dir_.path() / "other";
    sh("git clone -q " + q(origin_) + " " + q(other) + " && cd " + q(other) +
       " && git merge -q --squash origin/merged && git commit -qm 'merge #1'" +
       " && printf 's\\ns2\\n' > s && git add s && git commit -qm 'squash of s' && git push -q");
    // Returns the commit a branch points at, with the newline printed by git removed so that it
    // can be embedded in JSON.
    auto tip = [&](const std::string& b) {
      std::string out;
      auto cmd = "git -C " + q(repo_) + " rev-parse " + b;
      FILE* p = ::popen(cmd.c_str(), "r");
      char buf[128];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    };
    // Has to be read before the script is written, because the record for pull request 1 must name
    // the branch's real tip to count as proof.
    merged_tip_ = tip("merged");
    auto bin = dir_.path() / "bin";
    // "pr" prints two merged records, "api" answers false for the delete-on-merge setting, and
    // anything else fails. The second record's head id, "--output=x", has the form of a
    // command-line option, and the report must call that branch unverifiable in spite of its
    // MERGED state.
    test::write_file(
        bin / "gh",
        "#!/bin/sh\ncase \"$1\" in\n  pr) cat <<'EOF'\n"
        R"([{"number":1,"state":"MERGED","headRefName":"merged","headRefOid":")" +
            merged_tip_ +
            R"(","baseRefName":"main"},)"
            R"({"number":2,"state":"MERGED","headRefName":"hostile","headRefOid":"--output=x","baseRefName":"main"}])"
            "\nEOF\n;;\n  api) echo false ;;\n  *) exit 1 ;;\nesac\n");
    // The script needs the execute bit to be found and run through PATH.
    fs::permissions(bin / "gh", fs::perms::owner_all);
    // The fake's directory comes first and so hides an installed gh, while the rest of PATH stays
    // available for git.
    path_.emplace("PATH", bin.string() + ":" + common::env::get("PATH").value_or("/usr/bin:/bin"));
  }
  static std::string q(const fs::path& p) { return test::shq(p); }
  static void sh(const std::string& cmd) { test::sh(cmd); }
  // Clears both buffers first, so a test that runs the command twice checks each run's output
  // alone.
  int run(const dorv::cli::GcBranchesArgs& args) {
    out_.clear();
    err_.clear();
    return run_gc_branches(
        args, repo_, [&](std::string_view t) { out_ += t; },
        [&](std::string_view t) { err_ += t; });
  }

  // Declared first and therefore destroyed last, after the environment guards that hold paths
  // inside it.
  test::TempDir dir_;
  std::optional<test::GitIdentity> git_;
  std::optional<test::ScopedEnv> path_;
  fs::path origin_, repo_;
  std::string merged_tip_, out_, err_;
};

TEST_F(GcBranches, ReportJudgesMergedSquashedUnpushedAndHostileBranches) {
  ASSERT_EQ(run({}), 0) << err_;
  // The whole report is compared, so an extra line or a changed order fails too. The path is
  // canonical because the temporary directory may be reached through a symlink. The count of 2
  // covers "merged" and "squash".
  EXPECT_EQ(out_,
            "branches of " + fs::canonical(repo_).string() +
                " (default main)\n"
                "  retire     merged    merged via PR #1\n"
                "  retire     squash    landed by patch match\n"
                "  keep       hostile   unverifiable\n"
                "  keep       unpushed  no PR\n"
                "2 landed local branch(es). Run `\"$DORV_EXE\" gc branches --retire` to switch "
                "back to main and delete them. It re-verifies each branch at its tip before "
                "deleting it and leases every origin delete; a bare `git switch` leaves them "
                "behind.\n"
                "warning: this repository has GitHub's \"Automatically delete head branches\" "
                "(delete_branch_on_merge) off, so every merged PR leaves its branch on origin. Ask "
                "the repository admin to enable it: `gh api -X PATCH repos/{owner}/{repo} -F "
                "delete_branch_on_merge=true`\n");
  ASSERT_EQ(run({.json = true}), 0);
  auto j = nlohmann::json::parse(out_);
  EXPECT_EQ(j["prs_available"], true);
  EXPECT_EQ(j["delete_branch_on_merge"], false);
  // The JSON order differs from the report's: "merged" is entry 1 here but is printed first above.
  EXPECT_EQ(j["branches"][1]["name"], "merged");
  EXPECT_EQ(j["branches"][1]["remote_tip"], merged_tip_);
}

TEST_F(GcBranches, RetireDeletesOnlyLandedBranchesAndTheirProvenOriginCopies) {
  ASSERT_EQ(run({.retire = true}), 0) << err_;
  EXPECT_NE(out_.find("  merged: deleted merged; deleted origin/merged\n"), std::string::npos)
      << out_;
  // The newline straight after the name matters: "squash" was never pushed, so no origin deletion
  // may be claimed for it.
  EXPECT_NE(out_.find("  squash: deleted squash\n"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("--retire`"), std::string::npos);
  // Asks git itself instead of trusting the printed text. Both kept branches must still resolve,
  // both landed ones must be gone locally, and "merged" must be gone from the origin as well.
  sh("cd " + q(repo_) + " && git rev-parse -q --verify unpushed >/dev/null && git rev-parse -q " +
     "--verify hostile >/dev/null && ! git rev-parse -q --verify merged >/dev/null && ! git " +
     "rev-parse -q --verify squash >/dev/null && ! git --git-dir=" + q(origin_) +
     " rev-parse -q --verify merged >/dev/null");
}

TEST_F(GcBranches, OutsideACheckoutWithAnOriginItSaysSo) {
  fs::create_directories(dir_.path() / "plain");
  // run() reads repo_ at call time, so changing it redirects the command. The new directory lies
  // beside the checkout, not inside it, so git finds no repository belonging to this fixture.
  repo_ = dir_.path() / "plain";
  EXPECT_EQ(run({.no_fetch = true}), 1);
  EXPECT_EQ(err_, "error: not a git checkout with an origin default branch\n");
}

}  // namespace
}  // namespace dorv::gc::branches
