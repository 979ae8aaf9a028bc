// The orphan scan at the end of a launch, against real processes this test starts with its own
// originator marker: candidates are reaped tree by tree, spared images and declared daemons are
// left with their subtrees, --keep-orphans only reports, --quiet-orphans prints nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/orphan_reaper/exit_scan.hpp"
#include "test_support/temp_dir.hpp"

using namespace dorv;
using namespace std::chrono_literals;

namespace {

// A child running `argv` with this test as its originator; `extra` adds variables.
pid_t start(std::vector<std::string> argv, std::vector<std::string> extra = {}) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin",
                               "RAVELPROC_ORIGINATOR=DORV:" + std::to_string(::getpid())};
  for (auto& e : extra) env.push_back(std::move(e));
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    ::execve(argv[0].c_str(), a.data(), e.data());
    ::_exit(127);
  }
  // The scan reads the environment of the program, not of the fork before exec.
  for (int i = 0; i < 100; ++i) {
    if (process_scan::environ_value(static_cast<std::uint32_t>(pid), "RAVELPROC_ORIGINATOR") &&
        process_scan::command_line(static_cast<std::uint32_t>(pid)).find(argv[0]) !=
            std::string::npos)
      break;
    std::this_thread::sleep_for(10ms);
  }
  return pid;
}

bool running(pid_t pid) {
  const auto table = process_scan::process_table();
  auto it = table.find(static_cast<std::uint32_t>(pid));
  return it != table.end() && it->second.state != 'Z' && it->second.state != 'X';
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Captured {
  orphan_reaper::SweepOutcome out;
  std::string err;
};
Captured scan(orphan_reaper::SweepOptions o) {
  testing::internal::CaptureStderr();
  Captured c;
  c.out = orphan_reaper::scan_orphans_on_exit(static_cast<std::uint32_t>(::getpid()), o);
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

}  // namespace

TEST(ExitScan, ReapsWhatThisLaunchStartedAndSparesConfiguredImages) {
  test::ScopedEnv spare("DORV_REAPER_SPARE_IMAGES", " tail ;;, ");
  const pid_t sleeper = start({"/bin/sleep", "60"});
  const pid_t tail = start({"/usr/bin/tail", "-f", "/dev/null"});
  const auto c = scan({});
  EXPECT_EQ(c.out.found, 2u) << c.err;
  EXPECT_EQ(c.out.reaped_pids, std::vector<std::uint32_t>{static_cast<std::uint32_t>(sleeper)});
  ASSERT_EQ(c.out.spared.size(), 1u);
  EXPECT_EQ(c.out.spared[0].spare_class, "configured_image");
  const std::string head =
      "[dorv] orphan scan on exit (originator=DORV:" + std::to_string(::getpid()) +
      "): 2 env-tagged descendant(s) (reaping)\n";
  EXPECT_EQ(c.err.rfind(head, 0), 0u) << c.err;
  EXPECT_NE(c.err.find("         1x  sleep                           pids=[" +
                       std::to_string(sleeper) + "]\n"),
            std::string::npos)
      << c.err;
  EXPECT_NE(c.err.find("spared (configured_image)  pids=[" + std::to_string(tail) + "]"),
            std::string::npos)
      << c.err;
  EXPECT_NE(c.err.find("[dorv] reaped 1 of 2 env-tagged descendant(s)\n"), std::string::npos);
  EXPECT_NE(c.err.find("[dorv] spared 1 descendant(s) protected by an OS daemon signal: 1x tail\n"),
            std::string::npos)
      << c.err;
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(running(tail));
  end(tail);
}

TEST(ExitScan, KeepReportsOnlyQuietPrintsNothingAndExplainShowsCommands) {
  const pid_t sleeper = start({"/bin/sleep", "61"});
  auto kept = scan({.keep_orphans = true, .explain_orphans = true});
  EXPECT_EQ(kept.out.found, 1u);
  EXPECT_TRUE(kept.out.reaped_pids.empty());
  EXPECT_NE(kept.err.find("(--keep-orphans set, leaving alive)"), std::string::npos) << kept.err;
  EXPECT_NE(kept.err.find("            pid=" + std::to_string(sleeper)), std::string::npos);
  EXPECT_NE(kept.err.find("/bin/sleep 61"), std::string::npos) << kept.err;
  EXPECT_EQ(kept.err.find("[dorv] reaped"), std::string::npos);
  EXPECT_TRUE(running(sleeper));

  auto quiet = scan({.quiet_orphans = true});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out.reaped, 1u);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_FALSE(running(sleeper));
  // Nothing left: nothing printed.
  EXPECT_EQ(scan({}).err, "");
}

TEST(ExitScan, ADeclaredDaemonKeepsItsSubtree) {
  // The daemon's own child inherits both markers: it is a candidate too, spared as a daemon.
  const pid_t daemon = start({"/bin/sh", "-c", "sleep 62 & wait"}, {"RAVELPROC_IS_DAEMON=1"});
  std::this_thread::sleep_for(200ms);
  const auto c = scan({});
  EXPECT_EQ(c.out.reaped, 0u) << c.err;
  EXPECT_NE(c.err.find("(all spared)"), std::string::npos) << c.err;
  EXPECT_NE(c.err.find("protected by a daemon spare signal"), std::string::npos) << c.err;
  EXPECT_TRUE(running(daemon));
  const auto table = process_scan::process_table();
  for (auto pid : process_scan::collect_descendant_pids(table, static_cast<std::uint32_t>(daemon)))
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  end(daemon);
}

// A creation second of 0 proves nothing about who holds the pid now, so the tree kill leaves that
// process alone; with its real creation second it is killed.
TEST(ExitScan, TreeKillNeverSkipsTheIdentityCheckOnAZeroStart) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto pid = static_cast<std::uint32_t>(child);
  std::optional<std::uint64_t> start;
  for (int i = 0; i < 200 && !start; ++i) {
    start = process_scan::process_start_secs(pid);
    if (!start) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(start);
  std::map<std::uint32_t, process_scan::ProcInfo> table;
  table[pid] = process_scan::ProcInfo{.pid = pid, .ppid = 1, .start_secs = 0, .state = 'S'};
  orphan_reaper::kill_tree_in_table(table, pid, {});
  std::this_thread::sleep_for(100ms);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "killed on an unreadable creation time";
  table[pid].start_secs = *start;
  orphan_reaper::kill_tree_in_table(table, pid, {});
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
}
