#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"
#include "workflow/grind_reconcile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dorv::grind_reconcile;
using nlohmann::json;
using K = ReconcileAction::Kind;

// A stand-in for `gh` over a small issue graph kept in gh-state.json in its working directory;
// every call is logged to gh-calls.jsonl.
constexpr const char* kFakeGh = R"py(#!/usr/bin/env python3
import json, re, sys
args = sys.argv[1:]
state = json.load(open("gh-state.json"))
with open("gh-calls.jsonl", "a") as log:
    log.write(json.dumps(args) + "\n")
def out(v):
    print(json.dumps(v)); sys.exit(0)
def fail():
    print("not found", file=sys.stderr); sys.exit(1)
if args[:2] == ["repo", "view"]:
    out({"defaultBranchRef": {"name": "main"}})
if args[:2] == ["pr", "list"]:
    out(state["prs"])
if args[:2] == ["issue", "view"]:
    issue = state["issues"].get(args[2])
    if issue is None: fail()
    if args[4] == "comments": out({"comments": issue.get("comments", [])})
    out({"number": int(args[2]), "state": issue["state"], "labels": issue.get("labels", [])})
if args[:2] == ["pr", "view"]:
    pr = state["feature_prs"].get(args[2])
    if pr is None: fail()
    out(pr)
if args[:2] in (["issue", "reopen"], ["issue", "comment"], ["issue", "close"]):
    sys.exit(1 if args[2] in state.get("fail_actions", []) else 0)
if args[0] == "api" and args[1] == "graphql":
    q = args[-1]
    m = re.search(r"issue\(number:(\d+)\)\{timelineItems", q)
    if m:
        closer = state["closers"].get(m.group(1), None)
        out({"data": {"repository": {"issue": {"timelineItems": {"nodes": [{"closer": closer}]}}}}})
    repo = {}
    for n in re.findall(r"i(\d+):issue", q):
        repo["i" + n] = {"parent": state["parents"].get(n)}
    out({"data": {"repository": repo}})
if args[0] == "api":
    path = args[1]
    m = re.match(r"repos/\{owner\}/\{repo\}/branches/(.*)", path)
    if m: sys.exit(0 if m.group(1) in state["branches"] else 1)
    m = re.match(r"repos/\{owner\}/\{repo\}/compare/main\.\.\.(.*)", path)
    if m:
        status = state["compare"].get(m.group(1))
        if status is None: fail()
        out({"status": status})
    m = re.match(r"repos/\{owner\}/\{repo\}/issues/(\d+)/sub_issues\?per_page=100&page=(\d+)", path)
    if m:
        subs = state["subs"].get(m.group(1), [])
        page = int(m.group(2))
        out(subs[(page - 1) * 100: page * 100])
fail()
)py";

json marker_comment(int feature, const char* who, const char* at = "2026-01-01T00:00:00Z") {
  return {{"body",
           "landed <!-- grind:v1 run=r1 branch=b feature-pr=#" + std::to_string(feature) + " -->"},
          {"authorAssociation", who},
          {"createdAt", at}};
}

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    gh_ = dir_.path() / "gh";
    dorv::test::write_file(gh_, kFakeGh);
    ::chmod(gh_.c_str(), 0755);
  }
  struct Run {
    common::Result<bool> result;
    std::string out, err;
  };
  Run run(const json& state) {
    dorv::test::write_file(dir_.path() / "gh-state.json", state.dump());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = run_reconcile({.dir = dir_.path(), .program = gh_.string()});
    auto out = testing::internal::GetCapturedStdout();
    return {std::move(r), out, testing::internal::GetCapturedStderr()};
  }
  std::vector<json> calls() const {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "gh-calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::size_t count_calls(const std::vector<std::string>& prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls()) {
      auto args = c.get<std::vector<std::string>>();
      if (args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin()))
        ++n;
    }
    return n;
  }

  dorv::test::TempDir dir_{"dorv-reconcile"};
  fs::path gh_;
};

TEST_F(Reconcile, ActsOnMembersMarkersAndOwnPullRequestsOnly) {
  json subs = json::array();
  for (int i = 0; i < 150; ++i) subs.push_back({{"number", 1000 + i}, {"state", "open"}});
  subs[149] = {{"number", 1149}, {"state", "CLOSED"}, {"closed_at", "2026-02-01T00:00:00Z"}};
  const std::string recent = "2099-01-01T00:00:00Z";
  json state = {
      {"prs",
       {{{"headRefName", "grind/meta-x"},
         {"body", "Closes #1\nFixes: #2, resolves #3 and fixes #10"},
         {"isCrossRepository", false}},
        {{"headRefName", "grind/meta-fork"}, {"body", "closes #50"}, {"isCrossRepository", true}},
        {{"headRefName", "grind/metaX"}, {"body", "closes #60"}}}},
      {"issues",
       {{"1",
         {{"state", "OPEN"},
          {"labels", {{{"name", "Meta"}}}},
          {"comments", {marker_comment(100, "MEMBER")}}}},
        {"2", {{"state", "CLOSED"}, {"comments", {marker_comment(100, "NONE")}}}},
        {"3", {{"state", "OPEN"}, {"comments", {marker_comment(200, "OWNER")}}}},
        {"10", {{"state", "CLOSED"}, {"comments", {marker_comment(100, "COLLABORATOR")}}}}}},
      {"feature_prs",
       {{"100",
         {{"state", "OPEN"},
          {"headRefName", "feat-100"},
          {"updatedAt", recent},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"mergeable", "MERGEABLE"},
          {"isDraft", false},
          {"reviewDecision", "REVIEW_REQUIRED"}}},
        {"200",
         {{"state", "MERGED"}, {"baseRefName", "main"}, {"mergedAt", "2026-01-02T00:00:00Z"}}}}},
      {"branches", {"feat-100"}},
      {"closers",
       {{"10", {{"__typename", "Commit"}, {"oid", "abc"}}},
        {"1149", nullptr},
        {"7", {{"__typename", "PullRequest"}, {"merged", true}, {"baseRefName", "main"}}},
        {"8", {{"__typename", "PullRequest"}, {"merged", true}, {"baseRefName", "main"}}}}},
      {"compare", json::object()},
      {"parents", {{"1", {{"number", 500}, {"state", "OPEN"}}}}},
      {"subs",
       {{"1", subs},
        {"500", {{{"number", 7}, {"state", "closed"}}, {{"number", 8}, {"state", "closed"}}}}}}};
  auto r = run(state);
  ASSERT_TRUE(r.result) << r.result.error().message();
  // Issue 10's closing commit could not be compared: an error, never a reopen.
  EXPECT_TRUE(*r.result);
  EXPECT_NE(r.err.find("`gh api repos/{owner}/{repo}/compare/main...abc` exited 1"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out,
            "#1149: reopen (closed by hand before the fix landed)\n"
            "#1149: comment\n"
            "#3: close (Fixed by feature PR #200, merged into `main`.)\n"
            "#3: resolved (feature PR #200)\n"
            "#500: close (Closed by `dorv grind reconcile`: every sub-issue is closed by a merge "
            "into `main`.)\n"
            "open feature PRs (their fixes have not reached `main`):\n"
            "  feature PR #100 (feat-100): ready, waiting for review; waiting: #1\n");
  EXPECT_EQ(count_calls({"pr", "view", "100"}), 1u);
  EXPECT_EQ(count_calls({"issue", "view", "50"}), 0u);
  EXPECT_EQ(count_calls({"issue", "view", "60"}), 0u);
  EXPECT_EQ(count_calls({"issue", "reopen", "2"}), 0u);
  EXPECT_EQ(count_calls({"issue", "reopen", "10"}), 0u);
  EXPECT_EQ(count_calls({"api", "repos/{owner}/{repo}/issues/1/sub_issues?per_page=100&page=2"}),
            1u);
}

TEST_F(Reconcile, NothingToDoAndEarlyStops) {
  json empty = {{"prs", json::array()}};
  auto r = run(empty);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_FALSE(*r.result);
  EXPECT_EQ(r.out, "");

  json missing = {
      {"prs", {{{"headRefName", "grind/meta-"}, {"body", "fixes #1 fixes #2 fixes #3"}}}},
      {"issues", {{"1", {{"state", "OPEN"}}}, {"2", {{"state", "OPEN"}}}}}};
  auto stop = run(missing);
  ASSERT_FALSE(stop.result);
  EXPECT_EQ(stop.result.error().message(), "`gh issue view 3 --json number,state,labels` exited 1");
  EXPECT_EQ(count_calls({"issue", "comment"}), 0u);

  auto no_gh = run_reconcile({.dir = dir_.path(), .program = (dir_.path() / "absent").string()});
  EXPECT_FALSE(no_gh);
}

TEST(ReconcileText, MarkersKeywordsAndTimes) {
  EXPECT_EQ(parse_marker("<!-- grind:v1 feature-pr=42\n  branch=b run= -->"),
            (GrindMarker{"", "b", std::nullopt, 42}));
  EXPECT_EQ(parse_marker("<!-- grind:v1 run=a branch=b feature-pr=#7 goal-pr=3 --> "
                         "<!-- grind:v1 run=x branch=y -->")
                ->feature_pr,
            7u);
  EXPECT_FALSE(parse_marker("<!-- grind:v1 run=a branch=b feature-pr=# -->"));
  EXPECT_FALSE(parse_marker("<!-- grind:v1 run=a branch=b feature-pr=#4x -->"));
  EXPECT_FALSE(parse_marker("<!-- grind:v1 run=a branch=b feature-pr=4"));
  std::vector<IssueComment> comments{{"<!-- grind:v1 run=a branch=b feature-pr=4 -->", 10},
                                     {"<!-- grind:v1 run=a -->", 20},
                                     {reconcile_marker("resolved", 4), 30},
                                     {reconcile_marker("stale", 42), 40}};
  EXPECT_EQ(latest_marker(comments)->feature_pr, 4u);
  EXPECT_TRUE(already_resolved(comments, 4));
  EXPECT_FALSE(latest_reconcile_comment(comments, "stale", 4, 99));
  EXPECT_EQ(latest_reconcile_comment(comments, "stale", 42, 99), 40);

  EXPECT_EQ(closing_issue_numbers("Fixes: #12, RESOLVES #12 prefixes #4 closes\t#5 closes #1, #2 "
                                  "closes #99999999999999999999"),
            (std::vector<std::uint64_t>{1, 12, 4}));

  EXPECT_EQ(parse_timestamp("2024-03-01T00:00:00Z"), 1709251200);
  EXPECT_EQ(parse_timestamp("1970-01-01T00:00:00"), 0);
  EXPECT_EQ(parse_timestamp("1969-12-31T23:59:59Z"), -1);
  EXPECT_FALSE(parse_timestamp("1970-01-01T00:00:0"));
  // Leap days, years far from the epoch, signed fields, and dates outside the calendar.
  EXPECT_EQ(parse_timestamp("2024-02-29T12:00:00Z"), 1709208000);
  EXPECT_EQ(parse_timestamp("2000-03-01T00:00:00.123+02:00"), 951868800);
  EXPECT_EQ(parse_timestamp("0000-01-01T00:00:00Z"), -62167219200);
  EXPECT_EQ(parse_timestamp("9999-12-31T23:59:59Z"), 253402300799);
  EXPECT_EQ(parse_timestamp("1970-+1-+1T+1:-1:+1Z"), 3600 - 60 + 1);
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z",
                          "2024-01-00T00:00:00Z", "2024-04-31T00:00:00Z", "2024--1-01T00:00:00Z",
                          "20x4-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_timestamp(bad)) << bad;

  const auto members = member_comments(json::parse(
      R"([{"body":"a","authorAssociation":"MEMBER","createdAt":"1970-01-01T00:00:05Z"},
          {"body":"b","authorAssociation":"CONTRIBUTOR"},{"body":"c"}])"));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].created, 5);
}

TEST(ReconcileDecisions, Cases) {
  const std::string d = "main";
  DecisionInput closed_unmerged{.state = {FeaturePrState::Kind::Closed}, .feature_pr = 9};
  auto a = decide_actions(closed_unmerged, d);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], (ReconcileAction{K::Reopen, "feature PR #9 was closed without merging"}));
  EXPECT_EQ(a[1].text,
            "Feature PR #9 was closed without merging: the fix is not on `main`. Its commits "
            "remain at `refs/pull/9/head`.\n\n<!-- grind:reconcile unmerged feature-pr=#9 -->");

  DecisionInput by_commit{.state = {FeaturePrState::Kind::Open},
                          .closer = {IssueCloser::Kind::Commit, true},
                          .feature_pr = 9};
  EXPECT_EQ(decide_actions(by_commit, d), (std::vector<ReconcileAction>{{K::Resolve, ""}}));

  DecisionInput stale{.last_stale = 0,
                      .state = {FeaturePrState::Kind::Open, "", true},
                      .feature_pr = 9,
                      .now = 1'209'599,
                      .issue_open = true,
                      .is_meta = true};
  EXPECT_EQ(decide_actions(stale, d).size(), 1u);
  stale.now = 1'209'600;
  auto due = decide_actions(stale, d);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].kind, K::Comment);
  EXPECT_EQ(due[1],
            (ReconcileAction{
                K::Attention,
                "it is stale (no activity in 14 days, conflicting, or its branch is gone)"}));

  DecisionInput other_base{
      .state = {FeaturePrState::Kind::Merged, "dev"}, .feature_pr = 9, .issue_open = true};
  EXPECT_EQ(decide_actions(other_base, d),
            (std::vector<ReconcileAction>{
                {K::Attention, "it was merged into `dev`, not the default branch `main`"}}));

  EXPECT_EQ(feature_pr_state(json::parse(R"({"state":"OPEN","mergedAt":"x","baseRefName":"main"})"),
                             0, true),
            (FeaturePrState{FeaturePrState::Kind::Merged, "main"}));
  EXPECT_EQ(feature_pr_state(json::parse(R"({"state":"OPEN","updatedAt":"1970-01-01T00:00:00Z"})"),
                             1'209'600, true)
                .stale,
            false);
  EXPECT_EQ(feature_pr_summary(json::parse(R"({"isDraft":true,"mergeable":"CONFLICTING"})")),
            "draft, conflicting");

  SubIssue not_planned{5, false, "not_planned", std::nullopt};
  EXPECT_TRUE(sub_issue_actions(not_planned, {}, 9, std::nullopt, d).empty());
  SubIssue early{5, false, std::nullopt, 10};
  EXPECT_TRUE(sub_issue_actions(early, {}, 9, 20, d).empty());
  IssueCloser unmerged{IssueCloser::Kind::PullRequest, false, false, "main"};
  EXPECT_EQ(sub_issue_actions({5, false}, unmerged, 9, 20, d)[0].text, "closed by an unmerged PR");

  EXPECT_EQ(
      parse_sub_issue(json::parse(R"({"number":3,"state":"CLOSED","state_reason":"NOT_PLANNED"})")),
      (SubIssue{3, false, "not_planned", std::nullopt}));
  EXPECT_EQ(parse_sub_issue(json::parse(R"({"number":3})"))->open, true);
  EXPECT_FALSE(parse_sub_issue(json::parse(R"({"number":-3})")));
}

}  // namespace
