// The admin-merge guard: which lines it touches, its refusals before GitHub is asked, the head
// pinned in the command that finally runs, and a verification failure carried into the refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "guards/shim_admin_merge/admin_merge.hpp"

namespace fs = std::filesystem;
namespace am = dorv::shim_admin_merge;
using W = std::vector<std::string>;

namespace {

const std::string kHead(40, 'a');
const std::string kBase(40, 'B');

struct FakeGh {
  fs::path dir, path;
  explicit FakeGh(const std::string& view_json, const std::string& api = "exit 1") {
    dir = fs::temp_directory_path() / ("gh41-am-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = dir / "gh";
    std::ofstream(path) << "#!/bin/sh\nif [ \"$1\" = pr ]; then echo '" << view_json
                        << "'; exit 0; fi\n"
                        << api << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  ~FakeGh() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string pr_json(std::string url = "https://github.com/o/r/pull/7") {
  return "{\"number\":7,\"url\":\"" + url + "\",\"headRefOid\":\"" + kHead +
         "\",\"baseRefOid\":\"" + kBase + "\",\"title\":\"t\"}";
}

}  // namespace

TEST(AdminMergeGuard, ScanOfFlagsAndSelectors) {
  auto c = am::parse_merge_command(W{"--repo", "o/r", "pr", "merge", "7", "--admin", "-dR", "x/y"});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->admin);
  EXPECT_EQ(c->selector, "7");
  EXPECT_EQ(c->repo, "x/y");
  EXPECT_EQ(c->pass_through, (W{"--admin", "-d"}));
  EXPECT_FALSE(am::parse_merge_command(W{"pr", "view", "7"}));
  EXPECT_FALSE(am::parse_merge_command(W{"--", "pr", "merge"}));
  auto two = am::parse_merge_command(W{"pr", "merge", "--admin", "--", "1", "2"});
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->several_selectors);
  auto body = am::parse_merge_command(W{"pr", "merge", "7", "--body", "--admin"});
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->admin);  // the flag is the body's text
}

TEST(AdminMergeGuard, RefusalsBeforeGitHubIsAsked) {
  const fs::path nogh = "/nonexistent/gh";
  auto refusal = [&](W args) {
    auto r = am::guard_admin_merge(nogh, args);
    return r ? std::string("passed") : r.error().message();
  };
  EXPECT_EQ(refusal({"pr", "merge", "12", "--squash", "--skip-attestation"}),
            "--skip-attestation requires --admin");
  EXPECT_EQ(refusal({"pr", "merge", "12", "--admin", "--auto"}),
            "--admin does not support --auto: the verified head must be merged immediately");
  EXPECT_EQ(refusal({"pr", "merge", "1", "2", "--admin"}),
            "gh pr merge accepts at most one PR selector");
  EXPECT_EQ(refusal({"pr", "merge", "--admin", "--help", "--skip-attestation"}),
            "Use --help separately from --skip-attestation");
  for (W pass : {W{"pr", "merge", "12", "--squash"}, W{"pr", "merge", "--admin", "--help"},
                 W{"issue", "list"}}) {
    auto r = am::guard_admin_merge(nogh, pass);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(AdminMergeGuard, TheVerifiedHeadIsPinned) {
  FakeGh gh(pr_json());
  auto r = am::guard_admin_merge(
      gh.path, {"pr", "merge", "7", "--admin", "--skip-attestation", "--squash", "-R", "o/r"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (W{"pr", "merge", "https://github.com/o/r/pull/7", "--match-head-commit", kHead,
                    "--repo", "o/r", "--admin", "--squash"}));
  auto other = am::guard_admin_merge(gh.path, {"pr", "merge", "7", "--admin", "--skip-attestation",
                                               "--match-head-commit", "beef"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "PR #7 head " + kHead + " differs from --match-head-commit");
  // Without the skip the head must be attested; a base without the policy fails the check.
  auto unverified = am::guard_admin_merge(gh.path, {"pr", "merge", "7", "--admin"});
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().message(),
            "PR #7 head " + kHead +
                " is not attested; run ./push (tamsel) or pass --admin "
                "--skip-attestation\n" +
                gh.path.string() + " exited with status 1");
}

TEST(AdminMergeGuard, TheUrlMustMatchTheNumberAndRepository) {
  FakeGh wrong(pr_json("https://github.com/o/r/pull/8"));
  auto r = am::guard_admin_merge(wrong.path, {"pr", "merge", "7", "--admin"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GitHub returned a PR URL that does not match the PR number");
  for (auto url : {"http://github.com/o/r/pull/7", "https://github.com/o/r/x/pull/7",
                   "https://github.com/o/pull/7"}) {
    am::PullRequest pr{url, 7, kHead, kBase};
    auto u = am::repository_url(pr);
    ASSERT_FALSE(u) << url;
    EXPECT_EQ(u.error().message(), "GitHub returned an invalid repository URL");
  }
  EXPECT_FALSE(
      am::read_pull_request_json("{\"number\":7,\"url\":\"u\",\"headRefOid\":\"x\","
                                 "\"baseRefOid\":\"y\"}"));
}
