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

// Both ids are 40 characters long, like a full Git commit id. The base is upper case on purpose,
// so a passing run also shows that capital hex digits are accepted.
const std::string kHead(40, 'a');
const std::string kBase(40, 'B');

// The script answers any call whose first argument is `pr` with the given JSON and runs `api` for
// everything else, by default a plain failure. The folder name holds the process id, so two live
// objects in one process would share one script and the first to die would delete it for both.
// Keep one alive at a time.
struct FakeGh {
  fs::path dir, path;
  explicit FakeGh(const std::string& view_json, const std::string& api = "exit 1") {
    dir = fs::temp_directory_path() / ("gh41-am-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = dir / "gh";
    // The JSON sits between single quotes in the shell script, so it must not contain one. The
    // stream is a temporary that closes at the end of this statement; a script still open for
    // writing could not be executed.
    std::ofstream(path) << "#!/bin/sh\nif [ \"$1\" = pr ]; then echo '" << view_json
                        << "'; exit 0; fi\n"
                        << api << "\n";
    // A file made by ofstream has no execute bit, and without it the guard could not start the
    // script.
    fs::permissions(path, fs::perms::owner_all);
  }
  ~FakeGh() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The number stays 7 whatever URL is passed, which lets a test make the two disagree.
std::string pr_json(std::string url = "https://github.com/o/r/pull/7") {
  return "{\"number\":7,\"url\":\"" + url + "\",\"headRefOid\":\"" + kHead +
         "\",\"baseRefOid\":\"" + kBase + "\",\"title\":\"t\"}";
}

}  // namespace

TEST(AdminMergeGuard, ScanOfFlagsAndSelectors) {
  // The repository is given twice, once before `pr` and once in the cluster `-dR`, where `R` takes
  // the next word as its value. The later one wins, so `x/y` replaces `o/r`.
  auto c = am::parse_merge_command(W{"--repo", "o/r", "pr", "merge", "7", "--admin", "-dR", "x/y"});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->admin);
  EXPECT_EQ(c->selector, "7");
  EXPECT_EQ(c->repo, "x/y");
  // The selector and the repository are kept in their own fields and left out here, and `-dR`
  // shrinks to `-d`.
  EXPECT_EQ(c->pass_through, (W{"--admin", "-d"}));
  EXPECT_FALSE(am::parse_merge_command(W{"pr", "view", "7"}));
  // A `--` ahead of `pr` ends the search, so this is not taken for a merge.
  EXPECT_FALSE(am::parse_merge_command(W{"--", "pr", "merge"}));
  // Words after `--` are selectors. Two of them still parse and are marked, which leaves the
  // refusal to the guard.
  auto two = am::parse_merge_command(W{"pr", "merge", "--admin", "--", "1", "2"});
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->several_selectors);
  auto body = am::parse_merge_command(W{"pr", "merge", "7", "--body", "--admin"});
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->admin);  // the flag is the body's text
}

TEST(AdminMergeGuard, RefusalsBeforeGitHubIsAsked) {
  // Nothing exists at this path, so a guard that tried to run gh could not produce the exact texts
  // expected below.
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
  // The result has two layers: an error is a refusal, and a success may still hold no command.
  // These three lines succeed with an empty value, meaning the guard has nothing to replace, and
  // they too get by without gh.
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
  // The selector `7` becomes the URL GitHub returned, followed by the pinned head, the repository
  // and then the remaining flags. `--skip-attestation` is consumed by the guard and does not reach
  // gh.
  EXPECT_EQ(**r, (W{"pr", "merge", "https://github.com/o/r/pull/7", "--match-head-commit", kHead,
                    "--repo", "o/r", "--admin", "--squash"}));
  // A pin from the caller is compared with the head GitHub reports; `beef` is not that head, so
  // the merge is refused instead of the pin being replaced.
  auto other = am::guard_admin_merge(gh.path, {"pr", "merge", "7", "--admin", "--skip-attestation",
                                               "--match-head-commit", "beef"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "PR #7 head " + kHead + " differs from --match-head-commit");
  // Without the skip the head must be attested; a base without the policy fails the check.
  auto unverified = am::guard_admin_merge(gh.path, {"pr", "merge", "7", "--admin"});
  ASSERT_FALSE(unverified);
  // The attestation check calls gh with something other than `pr`, which lands in the fake's `exit
  // 1`. That failure becomes the second line of the refusal.
  EXPECT_EQ(unverified.error().message(),
            "PR #7 head " + kHead +
                " is not attested; run ./push (tamsel) or pass --admin "
                "--skip-attestation\n" +
                gh.path.string() + " exited with status 1");
}

TEST(AdminMergeGuard, TheUrlMustMatchTheNumberAndRepository) {
  // The URL ends in 8 while the number is 7. No skip flag is given, so getting this error and not
  // the attestation one shows that the URL is checked first.
  FakeGh wrong(pr_json("https://github.com/o/r/pull/8"));
  auto r = am::guard_admin_merge(wrong.path, {"pr", "merge", "7", "--admin"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GitHub returned a PR URL that does not match the PR number");
  // Each URL ends in `/pull/7`, so the number is not the reason: the first has the wrong scheme,
  // the second a path segment too many, the third one too few.
  for (auto url : {"http://github.com/o/r/pull/7", "https://github.com/o/r/x/pull/7",
                   "https://github.com/o/pull/7"}) {
    am::PullRequest pr{url, 7, kHead, kBase};
    auto u = am::repository_url(pr);
    ASSERT_FALSE(u) << url;
    EXPECT_EQ(u.error().message(), "GitHub returned an invalid repository URL");
  }
  // All four fields are present with the right types. A URL of `u` is accepted in the next test,
  // so it is the short commit ids that fail here.
  EXPECT_FALSE(
      am::read_pull_request_json("{\"number\":7,\"url\":\"u\",\"headRefOid\":\"x\","
                                 "\"baseRefOid\":\"y\"}"));
}

// What `gh pr view --json` texts read as, or the error they get: recorded from the reader before
// it moved to one field list, so the texts stay the same.
TEST(AdminMergeGuard, PullRequestTextsReadAsBefore) {
  // Different letters make a swap of head and base visible in the two-character prefixes of the
  // summary.
  const std::string a(40, 'a'), b(40, 'b');
  auto summary = [](const std::string& text) {
    auto pr = am::read_pull_request_json(text);
    if (!pr) return pr.error().message();
    return pr->url + "|" + std::to_string(pr->number) + "|" + pr->head_ref_oid.substr(0, 2) + "|" +
           pr->base_ref_oid.substr(0, 2);
  };
  // Entries pair by index with `expected`. An unknown field is ignored, key order is free, and an
  // array is read by position as url, number, head, base.
  const std::string texts[] = {
      R"({"url":"u","number":7,"headRefOid":")" + a + R"(","baseRefOid":")" + b + R"("})",
      R"({"baseRefOid":")" + b + R"(","headRefOid":")" + a + R"(","number":7,"url":"u","x":[1]})",
      R"({"url":"u","number":7,"headRefOid":")" + a + R"("})",
      R"({"url":"u","number":"7","headRefOid":")" + a + R"(","baseRefOid":")" + b + R"("})",
      R"({"url":"u","number":-7,"headRefOid":")" + a + R"(","baseRefOid":")" + b + R"("})",
      R"({"url":"u","url":"v","number":7,"headRefOid":")" + a + R"(","baseRefOid":")" + b + R"("})",
      R"({"url":null,"number":7,"headRefOid":")" + a + R"(","baseRefOid":")" + b + R"("})",
      R"(["u",7,")" + a + R"(",")" + b + R"("])",
      R"(["u",7])",
      R"({"url":"u","number":7,"headRefOid":")" + a + R"(","baseRefOid":")" + b + R"("} x)",
      "",
      "[]",
  };
  // Columns count from 1 and name the last character read. In the text with the number `"7"`, the
  // url part takes 11 characters, `"number":` 9 more and the quoted value 3, which gives column
  // 23.
  const std::vector<std::string> expected = {
      R"(u|7|aa|bb)",
      R"(u|7|aa|bb)",
      R"(missing field `baseRefOid` at line 1 column 78)",
      R"(invalid type: string "7", expected u64 at line 1 column 23)",
      R"(invalid value: integer `-7`, expected u64 at line 1 column 22)",
      R"(duplicate field `url` at line 1 column 16)",
      R"(invalid type: null, expected a string at line 1 column 11)",
      R"(u|7|aa|bb)",
      R"(invalid length 2, expected struct PullRequest with 4 elements at line 1 column 7)",
      R"(trailing characters at line 1 column 136)",
      R"(EOF while parsing a value at line 1 column 0)",
      R"(invalid length 0, expected struct PullRequest with 4 elements at line 1 column 2)",
  };
  // The loop indexes both lists, so a text added without its expected result has to stop the test
  // here.
  ASSERT_EQ(expected.size(), std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i)
    EXPECT_EQ(summary(texts[i]), expected[i]) << texts[i];
}
