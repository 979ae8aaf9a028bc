// The launch reaper's engine as tables: tracking state, roles, the decisions for an exited tool
// shell, deferrals, and what is left at the end of a launch.
#include "runner/platform/windows/job_reaper.hpp"

#include <gtest/gtest.h>

using namespace dorv;
namespace jr = dorv::platform::windows::job_orphan_reaper;
using reap_log::ReapAction;
using reap_log::ReapReason;

namespace {

jr::TrackedProcess proc(std::uint32_t pid, std::uint32_t parent, std::string image,
                        bool alive = true, std::uint64_t start = 1000) {
  jr::TrackedProcess p;
  p.pid = pid;
  p.parent_pid = parent;
  p.image_name = std::move(image);
  p.start_time = start;
  p.alive = alive;
  if (!alive) p.exited_at_ms = 0;
  return p;
}

std::map<std::uint32_t, jr::TrackedProcess> table(std::vector<jr::TrackedProcess> ps) {
  std::map<std::uint32_t, jr::TrackedProcess> out;
  for (auto& p : ps) out[p.pid] = p;
  return out;
}

// The agent "claude" (pid 10) under the launcher (1); its tool shell is 20.
const std::vector<jr::BackendRoot> kRoots = {jr::new_backend_root(10, "claude", 1000)};

std::string summary(const std::vector<reap_log::ReapDecision>& ds) {
  std::string out;
  for (const auto& d : ds)
    out += std::string(reap_log::action_text(d.action)) + ":" +
           (d.candidate_root_pid ? std::to_string(*d.candidate_root_pid) : "-") + ":" +
           std::string(reap_log::reason_text(d.reason)) + " ";
  return out;
}

}  // namespace

TEST(JobReaperState, NotificationsRetriesAndExits) {
  jr::ReaperState s;
  // A creation time of 0 is unreadable metadata: the pid waits.
  jr::record_new_process(s, 5, proc(5, 1, "node", true, 0));
  EXPECT_TRUE(s.pending_metadata.contains(5));
  EXPECT_FALSE(s.tracked.contains(5));
  // It exits still unresolved: a give-up; one that resolves on exit is tracked as exited.
  EXPECT_TRUE(jr::record_process_exit(s, 5, std::nullopt, 7));
  EXPECT_FALSE(s.pending_metadata.contains(5));
  jr::record_new_process(s, 6, std::nullopt);
  EXPECT_FALSE(jr::record_process_exit(s, 6, proc(6, 1, "node"), 8));
  ASSERT_TRUE(s.tracked.contains(6));
  EXPECT_FALSE(s.tracked[6].alive);
  EXPECT_EQ(s.tracked[6].exited_at_ms, 8u);
  // Given up on the tenth retry, not the ninth.
  jr::record_new_process(s, 9, std::nullopt);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(jr::expire_pending_metadata(s).empty()) << i;
  EXPECT_EQ(jr::expire_pending_metadata(s), std::vector<std::uint32_t>{9});
  EXPECT_TRUE(s.metadata_attempts.empty());
}

TEST(JobReaperState, PruneKeepsLiveAncestorsAndUnsettledShells) {
  jr::ReaperState s;
  s.tracked = table({proc(2, 1, "node", false), proc(3, 2, "node"), proc(4, 1, "bash", false),
                     proc(7, 1, "node", false, 50)});
  s.deferrals[{7, 49}] = 0;  // the pid now names a process of another second
  jr::prune_tracking_state(s, 10'000);
  EXPECT_TRUE(s.tracked.contains(2));   // a live child below it
  EXPECT_TRUE(s.tracked.contains(4));   // a shell stays until settled
  EXPECT_FALSE(s.tracked.contains(7));  // exited 10 s ago
  EXPECT_TRUE(s.deferrals.empty());
  s.tracked[3].alive = false;
  s.tracked[3].exited_at_ms = 9'000;
  // No live child holds the parent any more; the child itself exited only 3 s ago.
  jr::prune_tracking_state(s, 12'000);
  EXPECT_FALSE(s.tracked.contains(2));
  EXPECT_TRUE(s.tracked.contains(3));
  jr::prune_tracking_state(s, 14'000);
  EXPECT_FALSE(s.tracked.contains(3));
  s.finalized.insert({4, 1000});
  jr::prune_tracking_state(s, 14'000);
  EXPECT_FALSE(s.tracked.contains(4));
  EXPECT_FALSE(s.finalized.contains({4, 1000}));
}

TEST(JobReaperGraph, RolesFollowTheRegisteredRoot) {
  auto t = table({proc(10, 1, "claude"), proc(11, 10, "node"), proc(20, 11, "bash", false),
                  proc(21, 20, "bash"), proc(22, 21, "python3")});
  auto g = jr::build_process_graph(t, {jr::new_backend_root(10, "/opt/dsh", 1000)});
  EXPECT_EQ(g.roles.at(10), jr::ProcessRole::BackendRoot);
  EXPECT_EQ(g.roles.at(11), jr::ProcessRole::BackendBootstrap);
  g = jr::build_process_graph(t, kRoots);
  EXPECT_EQ(g.roles.at(10), jr::ProcessRole::AgentHost);
  EXPECT_EQ(g.roles.at(11), jr::ProcessRole::Client);  // node under the agent host is a client
  auto t2 = table({proc(10, 1, "claude"), proc(20, 10, "bash", false), proc(21, 20, "bash"),
                   proc(22, 21, "python3")});
  g = jr::build_process_graph(t2, kRoots);
  EXPECT_EQ(g.roles.at(20), jr::ProcessRole::ToolShellRoot);
  EXPECT_EQ(g.roles.at(21), jr::ProcessRole::ShellHandoff);
  EXPECT_EQ(g.roles.at(22), jr::ProcessRole::Client);
  // A root registered without a creation time, or whose pid names another process now.
  EXPECT_TRUE(jr::build_process_graph(t2, {jr::new_backend_root(10, "claude", 0)}).roles.empty());
  EXPECT_TRUE(jr::build_process_graph(t2, {jr::new_backend_root(10, "claude", 999)}).roles.empty());
  EXPECT_EQ(jr::new_backend_root(1, "C:\\x\\Claude.EXE", 1).images,
            (std::vector<std::string>{"claude.exe", "node.exe"}));
}

TEST(JobReaperDecisions, ShellExitTable) {
  struct Case {
    const char* name;
    std::vector<jr::TrackedProcess> below;  // the processes below the tool shell 20
    jr::ProtectionReasons reasons;
    std::uint32_t trigger;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"leaked child, covered grandchild, protected great-grandchild",
       {proc(30, 20, "node"), proc(31, 30, "node"), proc(32, 31, "esbuild")},
       {{32, ReapReason::ListeningEndpoint}},
       20,
       "reap:30:leaked_tool_client spare:32:listening_endpoint "},
      {"console host is never a target",
       {proc(30, 20, "conhost.exe"), proc(31, 30, "node")},
       {},
       20,
       "spare:30:console_host_never_targeted "},
      {"exited declared daemon passes its reason down",
       {proc(30, 20, "node", false), proc(31, 30, "node")},
       {{30, ReapReason::DeclaredDaemon}},
       20,
       "spare:31:declared_daemon "},
      {"a shell started by a client detaches",
       {proc(30, 20, "python3", false), proc(31, 30, "sh")},
       {},
       20,
       "spare:31:nested_shell_detach "},
      {"only exited processes left",
       {proc(30, 20, "node", false)},
       {},
       20,
       "spare:-:no_live_clients "},
      {"trigger is the agent host", {proc(30, 20, "node")}, {}, 10, ""},
      {"trigger outside every root", {proc(30, 20, "node")}, {}, 99, ""},
  };
  for (const auto& c : cases) {
    std::vector<jr::TrackedProcess> all = {proc(10, 1, "claude"), proc(20, 10, "bash", false),
                                           proc(99, 1, "bash", false)};
    all.insert(all.end(), c.below.begin(), c.below.end());
    const auto g = jr::build_process_graph(table(all), kRoots);
    const auto ds = jr::decide_for_shell_exit(g, c.reasons, c.trigger);
    EXPECT_EQ(summary(ds), c.want) << c.name;
    for (const auto& d : ds) {
      EXPECT_EQ(d.trigger_shell_pid, c.trigger);
      EXPECT_EQ(d.trigger_role, "tool_shell_root");
    }
  }
  // A bash tool shell whose live bash child re-executes it hands off and decides nothing else.
  const auto g = jr::build_process_graph(table({proc(10, 1, "claude"), proc(20, 10, "bash", false),
                                                proc(21, 20, "bash"), proc(22, 21, "node")}),
                                         kRoots);
  EXPECT_EQ(summary(jr::decide_for_shell_exit(g, {}, 20)), "handoff:21:git_bash_reexec ");
}

TEST(JobReaperDecisions, ProtectionReasonsFollowTheClassOrder) {
  orphan_reaper::ProtectionFacts f;
  f.foreign_token_owner = {30};
  f.listening_endpoint = {30, 31};
  f.declared_daemon = {32};
  f.spare_images = {"C:\\tools\\Foo.EXE"};
  f.unknown_kinds = {2, 6};
  const auto g = jr::build_process_graph(
      table({proc(30, 1, "a"), proc(31, 1, "b"), proc(32, 1, "c"), proc(33, 1, "foo.exe"),
             proc(34, 1, "com.docker.backend.exe"), proc(35, 1, "docker-compose.exe")}),
      {});
  const auto r = jr::protection_reasons(g, f);
  EXPECT_EQ(r.at(30), ReapReason::ForeignTokenOwner);
  EXPECT_EQ(r.at(31), ReapReason::ListeningEndpoint);
  EXPECT_EQ(r.at(32), ReapReason::DeclaredDaemon);
  EXPECT_EQ(r.at(33), ReapReason::ConfiguredSpareList);
  EXPECT_EQ(r.at(34), ReapReason::DockerDesktopProcessFamily);
  EXPECT_FALSE(r.contains(35));
  // An unknown kind never spares, and for job membership overrides the set.
  f.outside_job = {35};
  EXPECT_EQ(orphan_reaper::classify_spare(f, 35, "x"), orphan_reaper::SpareClass::OutsideJobObject);
  f.unknown_kinds.insert(0);
  EXPECT_FALSE(orphan_reaper::classify_spare(f, 35, "x"));
}

TEST(JobReaperReconcile, DeferralsSettleAndAbandon) {
  const auto no_facts = [](const auto&) { return orphan_reaper::ProtectionFacts{}; };
  jr::ReaperState s;
  // 20 has no role yet (no root): given up 3 s after the first pass that saw it.
  s.tracked = table({proc(20, 1, "bash", false)});
  s.tracked[20].exited_at_ms = 0;
  auto plan = jr::plan_reconcile(s, {}, no_facts, 100, false);
  EXPECT_TRUE(plan.expired.empty());
  plan = jr::plan_reconcile(s, {}, no_facts, 3099, true);
  EXPECT_TRUE(plan.expired.empty());
  plan = jr::plan_reconcile(s, {}, no_facts, 3100, true);
  ASSERT_EQ(plan.expired.size(), 1u);
  ASSERT_EQ(s.abandoned.size(), 1u);
  EXPECT_EQ(s.abandoned.front(), (jr::Identity{20, 1000}));
  EXPECT_EQ(jr::plan_reconcile(s, {}, no_facts, 3200, true).candidates, 0u);

  // No live clients: settled by the first quiet pass after the one that saw it.
  jr::ReaperState q;
  q.tracked = table({proc(10, 1, "claude"), proc(20, 10, "bash", false)});
  EXPECT_TRUE(jr::plan_reconcile(q, kRoots, no_facts, 0, true).decision_lists.empty());
  plan = jr::plan_reconcile(q, kRoots, no_facts, 200, true);
  ASSERT_EQ(plan.decision_lists.size(), 1u);
  EXPECT_EQ(summary(plan.decision_lists[0]), "spare:-:no_live_clients ");
  // Without a quiet pass it is abandoned after 60 s.
  jr::ReaperState busy;
  busy.tracked = q.tracked;
  busy.finalized.clear();
  EXPECT_TRUE(jr::plan_reconcile(busy, kRoots, no_facts, 0, false).expired.empty());
  EXPECT_TRUE(jr::plan_reconcile(busy, kRoots, no_facts, 59'999, false).expired.empty());
  EXPECT_EQ(jr::plan_reconcile(busy, kRoots, no_facts, 60'000, false).expired.size(), 1u);

  // While any metadata is pending nothing is decided or deferred; once decided, never again.
  jr::ReaperState p;
  p.tracked = table({proc(10, 1, "claude"), proc(20, 10, "bash", false), proc(30, 20, "node")});
  p.pending_metadata = {77};
  EXPECT_TRUE(jr::plan_reconcile(p, kRoots, no_facts, 0, false).decision_lists.empty());
  EXPECT_TRUE(p.deferrals.empty());
  p.pending_metadata.clear();
  plan = jr::plan_reconcile(p, kRoots, no_facts, 10, false);
  ASSERT_EQ(plan.decision_lists.size(), 1u);
  EXPECT_EQ(summary(plan.decision_lists[0]), "reap:30:leaked_tool_client ");
  EXPECT_TRUE(jr::plan_reconcile(p, kRoots, no_facts, 20, false).decision_lists.empty());
  // Only live processes are probed for protection.
  std::vector<std::uint32_t> probed;
  jr::ReaperState again;
  again.tracked = p.tracked;
  (void)jr::plan_reconcile(
      again, kRoots,
      [&](const auto& live) {
        for (const auto& [pid, start] : live) probed.push_back(pid);
        return orphan_reaper::ProtectionFacts{};
      },
      30, false);
  EXPECT_EQ(probed, (std::vector<std::uint32_t>{10, 30}));
}

TEST(JobReaperReconcile, AbandonedListIsBoundedWithoutDuplicates) {
  jr::ReaperState s;
  jr::abandon_identity(s, {1, 1});
  jr::abandon_identity(s, {1, 1});
  EXPECT_EQ(s.abandoned.size(), 1u);
  for (std::uint32_t i = 2; i <= 257; ++i) jr::abandon_identity(s, {i, 1});
  EXPECT_EQ(s.abandoned.size(), 256u);
  EXPECT_EQ(s.abandoned.front(), (jr::Identity{2, 1}));
}

TEST(JobReaperExit, MembersAreClassifiedEvenWithoutAName) {
  // 41 has no known image but listens, 42 has none and is idle, 43 declares itself a daemon.
  const std::map<std::uint32_t, std::string> names = {
      {40, "Docker Desktop.exe"}, {44, "node"}, {45, "C:\\bin\\keep.exe"}};
  std::vector<std::uint32_t> asked;
  const auto verdicts = jr::classify_job_members({40, 41, 42, 43, 44, 45}, names,
                                                 [&](const std::vector<std::uint32_t>& rest) {
                                                   asked = rest;
                                                   orphan_reaper::ProtectionFacts f;
                                                   f.listening_endpoint = {41};
                                                   f.declared_daemon = {43};
                                                   f.spare_images = {"keep.exe"};
                                                   return f;
                                                 },
                                                 {"keep.exe"});
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{41, 42, 43, 44}));
  ASSERT_EQ(verdicts.size(), 6u);
  EXPECT_EQ(verdicts[0].spared_as, "docker_desktop_process_family");
  EXPECT_EQ(verdicts[1].spared_as, "listening_endpoint");
  EXPECT_FALSE(verdicts[1].image_name);
  EXPECT_FALSE(verdicts[2].spared_as);
  EXPECT_EQ(verdicts[3].spared_as, "declared_daemon");
  EXPECT_FALSE(verdicts[4].spared_as);
  EXPECT_EQ(verdicts[5].spared_as, "configured_spare_list");
}
