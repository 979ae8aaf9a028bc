// The identified kill against a real child process: only a matching, known start time kills.
#include "daemon/process_kill/kill.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace dorv::daemon::process_kill;

pid_t spawn_sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Whether the child ended by SIGKILL within a generous deadline.
bool killed_within(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(ProcessKill, IdentifiedKillNeedsTheRecordedStartTime) {
  pid_t pid = spawn_sleeper();
  ASSERT_GT(pid, 0);
  const auto me = static_cast<std::uint32_t>(pid);
  std::optional<std::uint64_t> start;
  for (int i = 0; i < 500 && !start; ++i) {
    start = dorv::process_scan::process_start_secs(me);
    if (!start) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(start && *start != 0);

  // An unknown (0) or a different start time proves nothing, so the process lives on.
  kill_identified_process_tree({me, 0}, Signal::Kill);
  kill_identified_process_tree({me, *start + 1}, Signal::Kill);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "killed without a matching start time";

  kill_identified_process_tree({me, *start}, Signal::Kill);
  const bool killed = killed_within(pid, std::chrono::seconds(60));
  if (!killed) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(killed);
}
