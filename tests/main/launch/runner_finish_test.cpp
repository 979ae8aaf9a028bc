// A plain launch in a terminal, through the built binary: the fake agent leaves a background
// process behind and exits; nothing it started outlives the launch, the reaper reports what it
// tracked, and the launch is recorded with its exit and its timing lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ravelproc/pty.hpp"
#include "test_support/sweep_turn.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

using dorv::test::slurp;

bool alive(pid_t pid) {
  // A zombie is gone for our purposes.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

struct TerminalLaunch {
  dorv::test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::path work = dir.path() / "work";
  std::string screen;

  TerminalLaunch() {
    for (const auto& d : {home, bin, work}) std::filesystem::create_directories(d);
    const auto agent = bin / "claude";
    // clang-format off
    std::ofstream(agent) << R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.90 (Claude Code)"; exit 0; fi
# Started from a subshell that ends at once: the sleep is orphaned (dorv becomes its parent),
# outside the agent's own process tree.
(sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > "$HOME/orphan.pid")
echo "marker=$RAVELPROC_ORIGINATOR"
exit 3
)sh";
    // clang-format on
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  }

  int run(std::vector<std::string> args) {
    std::vector<std::string> argv{DORV_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> env{
        {"HOME", home.string()},
        {"PATH", bin.string() + ":/usr/bin:/bin"},
        {"TERM", "xterm-256color"},
        {"DORV_DAEMON_TEST_MODE", "1"},
        {"DORV_EXIT_TIMING_FILE", (home / "timing.txt").string()}};
    auto p = ravelproc::NativePtyProcess::create(argv, work.string(), env, 30, 120);
    EXPECT_TRUE(p.has_value());
    auto& pty = **p;
    EXPECT_TRUE(pty.start().has_value());
    // Read until the terminal closes, so the screen holds the whole session.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto c = pty.read_chunk(0.2);
      if (!c) break;
      if (*c) screen += **c;
    }
    auto code = pty.wait(30.0);
    return code ? *code : -1000;
  }

  pid_t orphan() { return static_cast<pid_t>(std::stol("0" + slurp(home / "orphan.pid"))); }
};

}  // namespace

TEST(LaunchFinish, WhatTheAgentLeftRunningIsReapedAndTheLaunchRecorded) {
  TerminalLaunch t;
  EXPECT_EQ(t.run({"--no-daemon"}), 3) << t.screen;
  const pid_t orphan = t.orphan();
  ASSERT_GT(orphan, 0) << t.screen;
  EXPECT_NE(t.screen.find("marker=DORV:"), std::string::npos) << t.screen;
  EXPECT_NE(t.screen.find("[dorv] reaper: "), std::string::npos) << t.screen;
  EXPECT_NE(t.screen.find("[dorv] reaper log: "), std::string::npos) << t.screen;
  for (int i = 0; i < 50 && alive(orphan); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(orphan));

  // One launch record with the exit.
  const auto launches = t.home / ".dorv" / "state" / "launches";
  std::vector<std::filesystem::path> records;
  for (const auto& e : std::filesystem::directory_iterator(launches)) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  const auto doc = nlohmann::json::parse(slurp(records[0]));
  EXPECT_EQ(doc["source"], "direct");
  EXPECT_EQ(doc["backend"], "claude");
  EXPECT_EQ(doc["launch_mode"], "pty");
  EXPECT_EQ(doc["exit_code"], 3);
  EXPECT_TRUE(doc.contains("exited_at_ms"));
  EXPECT_EQ(doc["dorv_argv"][1], "--no-daemon");

  // The timing file alone gets the stage lines; the terminal shows none of them.
  const std::string timing = slurp(t.home / "timing.txt");
  EXPECT_NE(timing.find("launch-stage begin backend_run\n"), std::string::npos) << timing;
  EXPECT_NE(timing.find("exit-stage done scan_and_report="), std::string::npos) << timing;
  EXPECT_NE(timing.find("exit-stage done tracker_drop="), std::string::npos) << timing;
  EXPECT_EQ(t.screen.find("launch-stage"), std::string::npos) << t.screen;
  EXPECT_EQ(t.screen.find("exit timing:"), std::string::npos) << t.screen;
}

TEST(LaunchFinish, TheNextLaunchEndsWhatAKilledLaunchLeftRunning) {
  // The killed launch's leftover is an orphan of a dead dorv: the daemon sweep tests would reap it.
  dorv::test::SweepTurn turn;
  TerminalLaunch t;
  // This agent leaves a process of its own session behind (a terminal hang-up does not reach it),
  // then waits to be killed with its launcher.
  const auto agent = t.bin / "claude";
  // clang-format off
  std::ofstream(agent, std::ios::trunc) << R"sh(#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.90 (Claude Code)"; exit 0; fi
if [ -f "$HOME/second" ]; then echo "second run"; exit 0; fi
setsid sleep 1000 </dev/null >/dev/null 2>&1 &
echo $! > "$HOME/orphan.pid"
echo "agent ready"
exec sleep 1000
)sh";
  // clang-format on
  std::vector<std::pair<std::string, std::string>> env{
      {"HOME", t.home.string()},
      {"PATH", t.bin.string() + ":/usr/bin:/bin"},
      {"TERM", "xterm-256color"},
      {"DORV_DAEMON_TEST_MODE", "1"}};
  // Starts the launch, kills its launcher alone (its finish never runs) and gives the leftover's
  // pid while it still runs. A daemon's periodic sweep elsewhere on the machine may end the
  // leftover before the second launch does: then there is nothing to judge, and the scene is
  // set up again.
  const auto killed_launch_leftover = [&]() -> pid_t {
    std::filesystem::remove(t.home / "orphan.pid");
    auto p = ravelproc::NativePtyProcess::create({DORV_EXE, "--no-daemon"}, t.work.string(), env,
                                                 30, 120);
    if (!p.has_value()) ADD_FAILURE() << "the pty launch could not be created";
    if (!p.has_value()) return -1;
    auto& first = **p;
    if (!first.start().has_value()) ADD_FAILURE() << "the pty launch did not start";
    std::string screen;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (screen.find("agent ready") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      auto c = first.read_chunk(0.2);
      if (!c) break;
      if (*c) screen += **c;
    }
    if (screen.find("agent ready") == std::string::npos) ADD_FAILURE() << screen;
    const pid_t orphan = t.orphan();
    if (orphan <= 0) ADD_FAILURE() << "the agent wrote no leftover pid";
    if (::kill(static_cast<pid_t>(*first.pid()), SIGKILL) != 0) ADD_FAILURE() << "kill failed";
    (void)first.wait(30.0);
    std::this_thread::sleep_for(300ms);
    return orphan > 0 && alive(orphan) ? orphan : 0;
  };
  pid_t orphan = 0;
  for (int attempt = 0; attempt < 3 && orphan == 0; ++attempt) orphan = killed_launch_leftover();
  if (HasFailure()) return;
  ASSERT_GT(orphan, 0) << "the killed launch's leftover should still run before the sweep";

  std::ofstream(t.home / "second") << "1";
  EXPECT_EQ(t.run({"--no-daemon"}), 0) << t.screen;
  for (int i = 0; i < 50 && alive(orphan); ++i) std::this_thread::sleep_for(50ms);
  const bool survived = alive(orphan);
  if (survived) ::kill(orphan, SIGKILL);
  // A daemon's sweep elsewhere on the machine (another launch's exit) may end it first, so the
  // report of this launch is not required; that it is gone is.
  EXPECT_FALSE(survived) << t.screen;
}

TEST(LaunchFinish, QuietOrphansSendsTheReaperReportThroughTheStampedTraceChannel) {
  TerminalLaunch t;
  EXPECT_EQ(t.run({"--no-daemon", "--quiet-orphans"}), 3) << t.screen;
  const auto at = t.screen.find("[dorv] reaper: ");
  ASSERT_NE(at, std::string::npos) << t.screen;
  // "<seconds> [dorv] reaper: ..." rather than the plain line.
  EXPECT_NE(t.screen.rfind(" ", at - 1), std::string::npos);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(t.screen[at - 2]))) << t.screen;
}

TEST(LaunchFinish, TheRuntimeCacheHopRunsTheCopyAndPassesItsExitCode) {
  TerminalLaunch t;
  const std::string cmd = "cd " + t.work.string() + " && env HOME=" + t.home.string() +
                          " PATH=" + t.bin.string() +
                          ":/usr/bin:/bin DORV_USE_RUNTIME_CACHE= " + DORV_EXE +
                          " --no-daemon -p hi </dev/null >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_TRUE(std::filesystem::exists(t.home / ".dorv" / "runtime" / "dorv-2.8.78" / "dorv"));
}
