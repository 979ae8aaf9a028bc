#include "guards/worktrees/verdicts.hpp"

#include <gtest/gtest.h>

#include "guards/worktrees/porcelain.hpp"
#include "guards/worktrees/pr_records.hpp"

namespace dorv::worktrees {
namespace {

WorktreeEvidence clean() {
  WorktreeEvidence e;
  e.dirty = Tri::No;
  e.untracked = Tri::No;
  e.landed = Tri::No;
  return e;
}

TEST(WorktreeVerdict, RulesApplyInOrder) {
  struct Case {
    const char* name;
    WorktreeEvidence e;
    std::string reason;
    ReclaimClass cls;
  };
  auto with = [](auto f) {
    auto e = clean();
    f(e);
    return e;
  };
  using C = ReclaimClass;
  std::vector<Case> cases = {
      {"missing", with([](auto& e) { e.exists = false; }), "path missing", C::dangling},
      {"lock before dirty", with([](auto& e) {
         e.locked_live = true;
         e.dirty = Tri::Yes;
       }),
       "locked by live pid", C::pinned},
      {"status unreadable", with([](auto& e) { e.dirty = Tri::Unknown; }), "unverifiable",
       C::pinned},
      {"untracked", with([](auto& e) { e.untracked = Tri::Yes; }), "untracked", C::pinned},
      {"abandoned empty", with([](auto& e) {
         e.own_commits_known = true;
         e.inside_root = true;
         e.activity_known = true;
         e.idle_secs = 172800;
       }),
       "abandoned-empty", C::reclaimable},
      {"empty in grace", with([](auto& e) {
         e.own_commits_known = true;
         e.inside_root = true;
         e.activity_known = true;
         e.idle_secs = 82800;
       }),
       "grace", C::pinned},
      {"empty outside root", with([](auto& e) {
         e.own_commits_known = true;
         e.activity_known = true;
         e.idle_secs = 172800;
       }),
       "unverifiable", C::pinned},
      {"merged covers", with([](auto& e) {
         e.pr_state = PrState::Merged;
         e.merged_head = Tri::Yes;
         e.pr_number = 7;
         e.landed = Tri::Unknown;
       }),
       "merged via PR #7", C::reclaimable},
      {"commits after merge", with([](auto& e) {
         e.pr_state = PrState::Merged;
         e.merged_head = Tri::No;
         e.pr_number = 7;
       }),
       "commits after merge", C::pinned},
      {"merged by patch", with([](auto& e) {
         e.pr_state = PrState::Merged;
         e.merged_head = Tri::No;
         e.pr_number = 7;
         e.landed = Tri::Yes;
       }),
       "merged via PR #7 (patch match)", C::reclaimable},
      {"open, empty, unpublished", with([](auto& e) {
         e.pr_state = PrState::Open;
         e.pr_number = 3;
         e.own_commits_known = true;
         e.inside_root = true;
         e.activity_known = true;
         e.idle_secs = 999999;
       }),
       "open PR #3", C::pinned},
      {"no PR landed", with([](auto& e) {
         e.pr_state = PrState::None;
         e.landed = Tri::Yes;
       }),
       "landed by patch match", C::reclaimable},
      {"closed", with([](auto& e) {
         e.pr_state = PrState::Closed;
         e.pr_number = 12;
       }),
       "closed PR #12", C::pinned},
  };
  for (const auto& c : cases) {
    auto v = worktree_verdict(c.e);
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.cls, c.cls) << c.name;
  }
}

TEST(ReservationVerdict, AgeBoundaryAndCheckouts) {
  ReservationEvidence e;
  e.emptiness = Emptiness::Empty;
  e.age_known = true;
  e.age_secs = 86399;
  EXPECT_EQ(reservation_verdict(e).reason, "grace");
  e.age_secs = 86400;
  EXPECT_EQ(reservation_verdict(e).reason, "reserved-unused");
  EXPECT_EQ(reservation_verdict(e).cls, ReclaimClass::reclaimable);
  e.unlisted_checkout = true;
  e.emptiness = Emptiness::HasEntries;
  EXPECT_EQ(reservation_verdict(e).reason, "unlisted checkout");
}

TEST(BranchVerdict, StaleAfterFifteenDaysAndCheckouts) {
  BranchEvidence e;
  e.pr_state = PrState::Closed;
  e.pr_number = 12;
  e.own_commits_known = true;
  e.own_commits = 2;
  e.last_commit_known = true;
  e.behind_known = true;
  e.behind = 4;
  e.landed = Tri::No;
  e.last_commit_days = 15;
  EXPECT_EQ(branch_verdict(e).reason, "closed PR #12, last commit 15d ago, 4 behind");
  EXPECT_EQ(branch_verdict(e).cls, BranchClass::stale);
  e.last_commit_days = 14;
  EXPECT_EQ(branch_verdict(e).reason, "closed PR #12");
  EXPECT_EQ(branch_verdict(e).cls, BranchClass::keep);
  e.checkout = 2;
  EXPECT_EQ(branch_verdict(e).reason, "in a worktree");
  BranchEvidence m;
  m.pr_state = PrState::Merged;
  m.pr_number = 5;
  m.merged_head = Tri::No;
  m.landed = Tri::No;
  EXPECT_EQ(branch_verdict(m).cls, BranchClass::follow_up);
  EXPECT_EQ(branch_verdict(m).reason, "commits after merged PR #5");
  BranchEvidence empty;
  empty.pr_state = PrState::None;
  empty.own_commits_known = true;
  empty.landed = Tri::No;
  EXPECT_EQ(branch_verdict(empty).reason, "contained in default branch");
  empty.checkout = 1;
  empty.dirty = Tri::No;
  EXPECT_EQ(branch_verdict(empty).reason, "no commits yet");
}

TEST(RowDrift, FirstDifferenceWins) {
  ReclaimRow rec{"/w/a", "/r", "landed by patch match", ReclaimClass::reclaimable, "feat", "abc"};
  EXPECT_EQ(row_drift_reason(rec, std::nullopt), "gone from git worktree list");
  auto fresh = rec;
  EXPECT_EQ(row_drift_reason(rec, fresh), std::nullopt);
  fresh.head = "def";
  EXPECT_EQ(row_drift_reason(rec, fresh), "tip moved");
  fresh.head.reset();
  EXPECT_EQ(row_drift_reason(rec, fresh), "tip unknown");
  fresh.branch = "other";
  EXPECT_EQ(row_drift_reason(rec, fresh), "branch changed");
  fresh.status = ReclaimClass::pinned;
  fresh.reason = "dirty";
  EXPECT_EQ(row_drift_reason(rec, fresh), "now dirty");
}

TEST(WorktreePorcelain, RecordsLocksAndBranches) {
  auto list = parse_worktree_porcelain(
      "HEAD ignored\r\nworktree /r/main repo\r\nHEAD 1111\r\nbranch refs/heads/main\r\n\r\n"
      "worktree /w/a\nHEAD 2222\nbranch refs/heads/feature/x\nlocked  pid 4242 \n"
      "worktree /w/b\ndetached\nlocked\nprunable gone\nbranch refs/heads/\n");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "/r/main repo");
  EXPECT_EQ(list[0].branch, "main");
  EXPECT_EQ(list[1].branch, "feature/x");
  EXPECT_EQ(list[1].lock_reason, "pid 4242");
  EXPECT_EQ(parse_lock_pid(*list[1].lock_reason), 4242u);
  EXPECT_TRUE(list[2].locked && list[2].detached && list[2].prunable);
  EXPECT_EQ(list[2].lock_reason, std::nullopt);
  EXPECT_EQ(list[2].branch, "");
  for (auto [s, t] : {std::pair{59, "59s"},
                      {60, "1m"},
                      {3599, "59m"},
                      {3600, "1h"},
                      {86399, "23h"},
                      {86400, "1d"},
                      {1000000, "11d"}})
    EXPECT_EQ(format_age_compact(s), t);
}

TEST(PrEvidence, OpenWinsThenNewestCoveringMergeAndHostileHeadsNeverReachGit) {
  auto recs = parse_pr_records(
      R"([{"number":3,"state":"Merged","headRefName":"feat","headRefOid":"--output=x","baseRefName":"main"},
          {"number":9,"state":"merged","headRefName":"feat","headRefOid":")" +
          std::string(40, 'a') + R"(","baseRefName":"main"},
          {"number":7,"state":"CLOSED","headRefName":"old","headRefOid":"x","baseRefName":"main"},
          {"number":12,"state":"closed","headRefName":"old","headRefOid":"x","baseRefName":"main"}])",
      true);
  ASSERT_TRUE(recs);
  std::vector<std::string> asked;
  auto check = [&](const std::string& oid) {
    asked.push_back(oid);
    return Tri::No;
  };
  auto ev = judge_pr_evidence("feat", recs, check);
  EXPECT_EQ(ev.state, PrState::Merged);
  // The hostile head id answers unknown without being asked about; it is reported first.
  EXPECT_EQ(ev.number, 3u);
  EXPECT_EQ(ev.head_covers, Tri::Unknown);
  EXPECT_EQ(asked, std::vector<std::string>{std::string(40, 'a')});
  EXPECT_EQ(judge_pr_evidence("old", recs, check).number, 12u);
  EXPECT_EQ(judge_pr_evidence("old", recs, check).state, PrState::Closed);
  EXPECT_EQ(judge_pr_evidence("none", recs, check).state, PrState::None);
  EXPECT_EQ(judge_pr_evidence("feat", std::nullopt, check).state, PrState::NoInfo);
  // One record with a missing or repeated key makes the whole list unreadable.
  EXPECT_FALSE(parse_pr_records(R"([{"number":1,"state":"OPEN","headRefName":"a"}])", false));
  EXPECT_FALSE(parse_pr_records(
      R"([{"number":1,"number":2,"state":"OPEN","headRefName":"a","headRefOid":"b"}])", false));
  EXPECT_FALSE(parse_pr_records(
      R"([{"number":-1,"state":"OPEN","headRefName":"a","headRefOid":"b"}])", false));
}

// Which `gh pr list --json` texts read, with and without the base branch asked for: recorded from
// the reader before it moved to one field list.
TEST(PrEvidence, PrListTextsReadAsBefore) {
  auto summary = [](const char* text, bool with_base) {
    auto recs = parse_pr_records(text, with_base);
    if (!recs) return std::string("unreadable");
    std::string out;
    for (const auto& r : *recs)
      out += std::to_string(r.number) + ":" + r.state + ":" + r.headRefName + ":" + r.headRefOid +
             ":" + r.baseRefName + ";";
    return out;
  };
  const char* texts[] = {
      R"([{"number":1,"state":"OPEN","headRefName":"a","headRefOid":"h","baseRefName":"main"}])",
      R"([{"baseRefName":"m","headRefOid":"h","headRefName":"a","state":"S","number":2,"x":{}}])",
      R"([{"number":1,"state":"OPEN","headRefName":"a","headRefOid":"h"}])",
      R"([{"number":1,"state":"OPEN","headRefName":"a","headRefOid":"h","baseRefName":1}])",
      R"([[3,"OPEN","a","h","main"]])",
      R"([[3,"OPEN","a","h"]])",
      R"([])",
      R"({})",
      R"([{"number":1,"state":"OPEN","headRefName":"a","headRefOid":"h","baseRefName":"m"}] x)",
  };
  const std::vector<std::string> expected = {
      R"(1:OPEN:a:h:main;)",
      R"(1:OPEN:a:h:;)",
      R"(2:S:a:h:m;)",
      R"(2:S:a:h:;)",
      R"(unreadable)",
      R"(1:OPEN:a:h:;)",
      R"(unreadable)",
      R"(1:OPEN:a:h:;)",
      R"(3:OPEN:a:h:main;)",
      R"(unreadable)",
      R"(unreadable)",
      R"(3:OPEN:a:h:;)",
      R"()",
      R"()",
      R"(unreadable)",
      R"(unreadable)",
      R"(unreadable)",
      R"(unreadable)",
  };
  ASSERT_EQ(expected.size(), 2 * std::size(texts));
  std::size_t i = 0;
  for (const char* text : texts)
    for (bool with_base : {true, false})
      EXPECT_EQ(summary(text, with_base), expected[i++]) << text << " " << with_base;
}

TEST(PrEvidence, GithubOwnerRepo) {
  EXPECT_EQ(github_owner_repo("git@github.com:o/r.git"), "o/r");
  EXPECT_EQ(github_owner_repo("https://github.com/o/r/"), "o/r");
  EXPECT_EQ(github_owner_repo("https://github.com/o/r/tree/main"), std::nullopt);
  EXPECT_EQ(github_owner_repo("https://gitlab.com/o/r"), std::nullopt);
}

}  // namespace
}  // namespace dorv::worktrees
