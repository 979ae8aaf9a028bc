// Ending a process subtree leaves first, and the reaper's bookkeeping of its decisions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/process_scan/scan.hpp"
#include "daemon/http_response/dashboard_views.hpp"
#include "daemon/http_response/reap.hpp"
#include "daemon/reap_decisions/decisions.hpp"
#include "test_support/temp_dir.hpp"

namespace hr = dorv::daemon::http_response;
namespace ps = dorv::process_scan;
namespace rl = dorv::daemon::reap_decisions;
using namespace std::chrono_literals;

namespace {

// A scripted process table; `one` answers from `now`, which a test may change between the walk
// and the kills.
struct FakeSystem {
  std::map<std::uint32_t, ps::ProcInfo> table;
  std::map<std::uint32_t, ps::ProcInfo> now;
  std::vector<std::uint32_t> killed, held, released;
  std::size_t held_at_first_kill = 0;
  void add(std::uint32_t pid, std::uint32_t ppid, std::uint64_t start, std::string comm = "sh") {
    ps::ProcInfo p;
    p.pid = pid;
    p.ppid = ppid;
    p.start_secs = start;
    p.state = 'S';
    p.comm = std::move(comm);
    table[pid] = p;
    now[pid] = p;
  }
  hr::ReapPlatform platform() {
    return {[this] { return table; },
            [this](std::uint32_t pid) -> std::optional<ps::ProcInfo> {
              auto it = now.find(pid);
              if (it == now.end()) return std::nullopt;
              return it->second;
            },
            [this](std::uint32_t pid) {
              if (killed.empty()) held_at_first_kill = held.size();
              killed.push_back(pid);
            },
            [this](std::uint32_t pid, bool hold) { (hold ? held : released).push_back(pid); }};
  }
};

auto all = [](std::uint32_t) { return true; };

}  // namespace

TEST(SubtreeReap, LeavesFirstRootLast) {
  FakeSystem sys;
  sys.add(10, 1, 100);
  sys.add(11, 10, 101);
  sys.add(12, 11, 102);
  sys.add(13, 10, 103);
  sys.add(20, 1, 100);  // not in the tree
  hr::reap_process_subtree(100, 10, all, sys.platform());
  ASSERT_EQ(sys.killed.size(), 4u);
  EXPECT_EQ(sys.killed.back(), 10u);
  auto pos = [&](std::uint32_t pid) {
    return std::find(sys.killed.begin(), sys.killed.end(), pid) - sys.killed.begin();
  };
  EXPECT_LT(pos(12), pos(11));
  EXPECT_LT(pos(11), pos(10));
  EXPECT_LT(pos(13), pos(10));
  // Held still first, the root before anything below it, and none let go.
  ASSERT_EQ(sys.held.size(), 4u);
  EXPECT_EQ(sys.held_at_first_kill, 4u);
  EXPECT_EQ(sys.held.front(), 10u);
  EXPECT_TRUE(sys.released.empty());
}

TEST(SubtreeReap, OneSparedAfterItWasHeldIsLetGo) {
  FakeSystem sys;
  sys.add(10, 1, 100);
  sys.add(11, 10, 101);
  int asked_for_11 = 0;
  // The predicate changes its mind about 11 between the hold and the kill.
  hr::reap_process_subtree(
      100, 10, [&](std::uint32_t pid) { return pid != 11 || ++asked_for_11 <= 2; }, sys.platform());
  EXPECT_EQ(sys.held, (std::vector<std::uint32_t>{10, 11}));
  EXPECT_EQ(sys.released, (std::vector<std::uint32_t>{11}));
  EXPECT_EQ(sys.killed, (std::vector<std::uint32_t>{10}));
}

TEST(SubtreeReap, GuardsAgainstReuseConsoleHostsAndRefusals) {
  {  // the root's pid now belongs to another process
    FakeSystem sys;
    sys.add(10, 1, 999);
    hr::reap_process_subtree(100, 10, all, sys.platform());
    EXPECT_TRUE(sys.killed.empty());
  }
  {  // unknown creation time
    FakeSystem sys;
    sys.add(10, 1, 100);
    hr::reap_process_subtree(0, 10, all, sys.platform());
    EXPECT_TRUE(sys.killed.empty());
  }
  {  // a console host is neither killed nor descended into; a refused child keeps its subtree
    FakeSystem sys;
    sys.add(10, 1, 100);
    sys.add(11, 10, 100, "conhost");
    sys.add(12, 11, 100);
    sys.add(13, 10, 100);
    sys.add(14, 13, 100);
    sys.add(15, 10, 100);
    hr::reap_process_subtree(
        100, 10, [](std::uint32_t pid) { return pid != 13; }, sys.platform());
    EXPECT_EQ(sys.killed, (std::vector<std::uint32_t>{15, 10}));
    EXPECT_EQ(sys.held, (std::vector<std::uint32_t>{10, 15}));
  }
  {  // a child that exits, or is replaced, between the walk and its turn is skipped
    FakeSystem sys;
    sys.add(10, 1, 100);
    sys.add(11, 10, 100);
    sys.add(12, 10, 100);
    sys.now.erase(11);
    sys.now[12].start_secs = 555;
    hr::reap_process_subtree(100, 10, all, sys.platform());
    EXPECT_EQ(sys.killed, (std::vector<std::uint32_t>{10}));
  }
}

TEST(SubtreeReap, ConsoleHostNames) {
  for (auto name : {"conhost", "OpenConsole", "CONHOST.EXE", "openconsole.exe"})
    EXPECT_TRUE(hr::is_console_host_image(name)) << name;
  for (auto name : {"conhost2", "conhost.exe.bak", "xconhost", ""})
    EXPECT_FALSE(hr::is_console_host_image(name)) << name;
}

TEST(SubtreeReap, EndsARealProcessTree) {
  // sh -> sh -> sleep, and a sleep beside it.
  pid_t root = ::fork();
  ASSERT_GE(root, 0);
  if (root == 0) {
    ::execl("/bin/sh", "sh", "-c", "sh -c 'sleep 300; :' & sleep 300; :", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(300ms);
  auto table = ps::process_table();
  auto kids = ps::collect_descendant_pids(table, static_cast<std::uint32_t>(root));
  ASSERT_GE(kids.size(), 3u);
  auto start = ps::process_start_secs(static_cast<std::uint32_t>(root));
  ASSERT_TRUE(start);
  hr::reap_process_subtree(*start, static_cast<std::uint32_t>(root), all);
  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  EXPECT_TRUE(WIFSIGNALED(status));
  for (int i = 0; i < 50; ++i) {
    bool any = false;
    for (auto k : kids) any = any || ps::process_start_secs(k).has_value();
    if (!any) break;
    std::this_thread::sleep_for(20ms);
  }
  for (auto k : kids) EXPECT_FALSE(ps::process_start_secs(k)) << k;
}

TEST(SubtreeReap, ASupervisorCannotStartAChildAgainBeforeItsOwnKill) {
  // A parent that starts a child again the moment it dies: killed leaves first without being
  // held still, it had a fresh child running past the reap, reparented and alive.
  dorv::test::TempDir dir("dorv-reap-respawn");
  const auto log = dir.path() / "started";
  pid_t root = ::fork();
  ASSERT_GE(root, 0);
  if (root == 0) {
    const std::string script =
        "while :; do sleep 300 & echo $! >> '" + log.string() + "'; wait; done";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  auto started = [&] {
    std::vector<std::uint32_t> pids;
    std::ifstream in(log);
    for (std::uint32_t p; in >> p;) pids.push_back(p);
    return pids;
  };
  for (int i = 0; i < 500 && started().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started().size(), 1u);
  auto start = ps::process_start_secs(static_cast<std::uint32_t>(root));
  ASSERT_TRUE(start);
  hr::reap_process_subtree(*start, static_cast<std::uint32_t>(root), all);
  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  EXPECT_TRUE(WIFSIGNALED(status));
  std::this_thread::sleep_for(100ms);
  for (auto p : started()) {
    EXPECT_FALSE(ps::process_start_secs(p)) << "a child started again survived: " << p;
    ::kill(static_cast<pid_t>(p), SIGKILL);
  }
}

TEST(ReapDecisions, ProtectionAndPredicates) {
  std::vector<rl::ReapDecision> ds(3);
  ds[0].action = rl::ReapAction::Spare;
  ds[0].candidate_root_pid = 40;
  ds[1].action = rl::ReapAction::Reap;
  ds[1].candidate_root_pid = 41;
  ds[2].action = rl::ReapAction::Spare;  // no candidate pid
  auto set = rl::protected_pids(ds, {7});
  EXPECT_EQ(set, (std::set<std::uint32_t>{7, 40}));
  EXPECT_FALSE(rl::is_unprotected_pid(set, 40));
  EXPECT_TRUE(rl::is_unprotected_pid(set, 41));
  EXPECT_TRUE(rl::is_unprotected_pid({}, 40));
  EXPECT_FALSE(hr::may_reap_pid({}, 5, 6, 5));
  EXPECT_FALSE(hr::may_reap_pid({}, 5, 6, 6));
  EXPECT_FALSE(hr::may_reap_pid({9}, 5, 6, 9));
  EXPECT_TRUE(hr::may_reap_pid({9}, 5, 6, 8));
}

TEST(ReapDecisions, CountsLogsAndChangedCandidates) {
  dorv::test::TempDir dir("reap-log");
  rl::ReaperShared shared;
  std::vector<std::string> lines;
  shared.log_writer = [&](std::string_view l) { lines.emplace_back(l); };

  rl::ReapDecision handoff;
  handoff.action = rl::ReapAction::Handoff;
  rl::execute_reap_decision(shared, handoff, rl::ReapTrigger::Runtime, {}, 1, dir.path());
  EXPECT_EQ(shared.counters.decisions_emitted, 0u);
  EXPECT_TRUE(lines.empty());

  // Our own pid with a creation second it never had: restarted under the same pid.
  rl::ReapDecision changed;
  changed.action = rl::ReapAction::Reap;
  changed.reason = rl::ReapReason::LeakedToolClient;
  changed.candidate_root_pid = static_cast<std::uint32_t>(::getpid());
  changed.candidate_root_start_time = 1;
  rl::execute_reap_decision(shared, changed, rl::ReapTrigger::Exit, {}, 2, dir.path());
  EXPECT_EQ(shared.counters.decisions_emitted, 1u);
  EXPECT_EQ(shared.counters.spared, 1u);
  EXPECT_EQ(shared.counters.reaped_at_exit, 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("candidate_identity_changed"), std::string::npos);

  rl::ReapDecision reap;
  reap.action = rl::ReapAction::Reap;
  rl::record_decision(shared, reap, rl::ReapTrigger::Runtime, 3);
  EXPECT_EQ(shared.counters.reaped_runtime, 1u);

  std::ifstream events(dir.path() / "daemon-events.jsonl");
  std::string all((std::istreambuf_iterator<char>(events)), {});
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);  // the handoff is logged too
  EXPECT_NE(all.find("\"op\":\"foreground_tool_shell_decision\""), std::string::npos);
  EXPECT_NE(all.find("\"action\":\"handoff\""), std::string::npos);
}

// A reap decision whose candidate has an unreadable (0) creation time is spared, never killed.
TEST(ReapDecisions, ZeroStartTimeIsNeverAnIdentity) {
  dorv::test::TempDir dir("reap-zero");
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  rl::ReaperShared shared;
  std::vector<std::string> lines;
  shared.log_writer = [&](std::string_view l) { lines.emplace_back(l); };
  rl::ReapDecision reap;
  reap.action = rl::ReapAction::Reap;
  reap.reason = rl::ReapReason::LeakedToolClient;
  reap.candidate_root_pid = static_cast<std::uint32_t>(child);
  reap.candidate_root_start_time = 0;
  rl::execute_reap_decision(shared, reap, rl::ReapTrigger::Runtime, {}, 1, dir.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("candidate_identity_changed"), std::string::npos) << lines[0];
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}
