// The launch's reaper: spawn records, the tracked table a real child fills, tool-shell exits,
// the report, and the listener's health file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/process_scan/scan.hpp"
#include "runner/runner/reaper.hpp"
#include "test_support/temp_home.hpp"

using namespace dorv;
using namespace std::chrono_literals;

namespace {

pid_t start_shell(const char* script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

TEST(Reaper, SpawnRecordImages) {
  EXPECT_EQ(runner::spawn_record_for(7, "/usr/bin/Claude", 9).images,
            (std::vector<std::string>{"claude.exe", "node.exe"}));
  EXPECT_EQ(runner::spawn_record_for(7, "codex", 0).images, std::vector<std::string>{"codex.exe"});
  EXPECT_EQ(runner::spawn_record_for(7, "C:\\x\\dsh.EXE", 0).images,
            std::vector<std::string>{"dsh.exe"});
}

TEST(Reaper, TracksAChildOnceCountsItsShellExitAndReports) {
  runner::ReapListenerHandle h;
  // Nothing seen: no pending exits, no report even when verbose.
  EXPECT_EQ(runner::sweep_abandoned_at_exit(h), 0u);
  EXPECT_TRUE(runner::take_reaper_report(h, true).empty());

  const pid_t shell = start_shell("sleep 0.4; true");
  std::this_thread::sleep_for(100ms);
  (void)runner::track_spawned_child(h, static_cast<std::uint32_t>(shell), "claude");
  (void)runner::track_spawned_child(h, static_cast<std::uint32_t>(shell), "claude");
  {
    std::lock_guard lk(h.spawned_mu);
    ASSERT_EQ(h.spawned.size(), 1u);
    EXPECT_EQ(h.spawned[0].pid, static_cast<std::uint32_t>(shell));
  }
  {
    std::lock_guard lk(h.state_mu);
    EXPECT_EQ(h.tracked.count(static_cast<std::uint32_t>(shell)), 1u);
  }
  ::waitpid(shell, nullptr, 0);
  (void)h.reconcile();  // the shell is gone: one tool-shell exit
  EXPECT_EQ(runner::sweep_abandoned_at_exit(h), 1u);
  const auto lines = runner::take_reaper_report(h, true);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("reaper: ", 0), 0u);
  EXPECT_NE(lines[0].find("| 1 shell exits | 0 finalized, 1 abandoned, 0 still pending"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines.back().find("peak_batch="), std::string::npos);
  // The report moves what is pending into the totals: a second one shows the same totals.
  EXPECT_EQ(runner::take_reaper_report(h, false)[0], lines[0]);
}

TEST(Reaper, ListenerWritesTheHealthFileAndLogUnderTheStateDirectory) {
  test::TempHome home;
  test::ScopedEnv tests("DORV_INTEGRATION_TESTS", "1");
  auto h = runner::start_reap_listener();
  ASSERT_TRUE(h);
  std::optional<std::filesystem::path> log, health;
  {
    std::lock_guard lk(h->log_mu);
    log = h->log.path;
    health = h->log.health_path;
  }
  ASSERT_TRUE(log && health);
  EXPECT_NE(log->string().find("/test-sessions/" + std::to_string(::getpid()) + "__"),
            std::string::npos)
      << *log;
  const pid_t child = start_shell("sleep 0.5; true");
  for (int i = 0; i < 40 && !std::filesystem::exists(*health); ++i)
    std::this_thread::sleep_for(100ms);
  ::waitpid(child, nullptr, 0);
  std::this_thread::sleep_for(400ms);
  const auto lines = runner::take_reaper_report(*h, false);
  h.reset();
  std::ifstream in(*health);
  const auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_GT(doc["counters"]["ticks"].get<std::uint64_t>(), 0u);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::filesystem::exists(*log));
}
