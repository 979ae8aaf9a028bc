// The wedge watchdog: the streak rules, a real spinning child, and the watcher threads' owners.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "ravelproc/spawn.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "runner/runner/reaper.hpp"
#include "runner/runner/wedge_watchdog.hpp"
#include "test_support/thread_names.hpp"

using namespace std::chrono_literals;
using dorv::runner::WedgeSample;
using dorv::runner::WedgeStreak;
using dorv::runner::WedgeWatchdogSettings;

namespace {
// One thread's share of ten seconds: 0.9 becomes 9 s of CPU time, which the report shows as 90
// percent. The ids 42 and 43 have no meaning beyond having to turn up again in the trace line.
WedgeSample sample(double share, std::uint64_t written = 0) {
  WedgeSample s;
  s.elapsed = 10s;
  s.cpu = std::chrono::duration_cast<std::chrono::nanoseconds>(10s * share);
  s.written_bytes = written;
  s.hot_pid = 42;
  s.hot_tid = 43;
  return s;
}
}  // namespace

TEST(WedgeStreakLogic, WarnsOncePerStreak) {
  WedgeWatchdogSettings settings;
  WedgeStreak streak;
  // Eight hot samples make a streak of 80 s and stay silent; the ninth brings it to 90 s and is
  // the one that reports.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(streak.observe(sample(1.0), settings, 7, "claude"));
  auto report = streak.observe(sample(0.9), settings, 7, "claude");  // exactly 0.9 is hot
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->warning,
            "dorv: WARNING \u2014 claude TUI appears wedged (1 thread at 90% CPU, no console "
            "output for 90s). The session may still be working underneath. Consider restarting "
            "the TUI: Ctrl+C, then `dorv -c` (or `dorv --resume`) to reconnect the claude "
            "session.");
  // The eight samples before were at 100 percent, yet user_pct is 90.0, so the figure is not an
  // average over the streak. streak_secs is nine samples of 10 s.
  EXPECT_EQ(report->trace,
            "wedge-watchdog: WEDGED root_pid=7 hot_pid=42 hot_tid=43 user_pct=90.0 "
            "io_write_delta_bytes=0 streak_secs=90 tick=10000ms");
  EXPECT_FALSE(streak.observe(sample(1.0), settings, 7, "claude")) << "once per streak";
  // One byte over the 4096 still counted as silence. It ends the streak and arms the report again,
  // so eight more hot samples must pass before the next one can warn.
  EXPECT_FALSE(streak.observe(sample(1.0, 4097), settings, 7, "claude")) << "output resets";
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(streak.observe(sample(1.0, 4096), settings, 7, "x"));
  EXPECT_TRUE(streak.observe(sample(1.0, 4096), settings, 7, "x")) << "4096 bytes is no progress";
  EXPECT_FALSE(streak.observe(WedgeSample{}, settings, 7, "x"))
      << "an empty sample changes nothing";
}

TEST(WedgeWatchdog, SpinningChildIsReported) {
  // Without a root pid there is nothing to watch, and the caller gets a null owner.
  EXPECT_EQ(dorv::runner::start_wedge_watchdog(std::nullopt, "claude"), nullptr);

  ravelproc::CommandSpec cmd;
  cmd.program = "/bin/sh";
  // The colon is a shell builtin, so the loop burns CPU in the shell itself and starts no further
  // processes.
  cmd.args = {"-c", "while :; do :; done"};
  auto child =
      ravelproc::spawn_in_kill_on_close_job(cmd, {}, ravelproc::EnvironmentSource::Inherit);
  ASSERT_TRUE(child.has_value());
  WedgeWatchdogSettings fast;
  fast.interval = 200ms;
  // Three samples 200 ms apart let a streak complete in well under a second.
  fast.hot_samples = 3;
  // A loaded machine gives the spinner only part of a CPU.
  fast.hot_fraction = 0.2;
  fast.busy_fraction = 0.1;
  auto dog = dorv::runner::start_wedge_watchdog(child->pid, "spinner", fast);
  ASSERT_TRUE(dog && dog->running());
  std::string seen;
  // At most 40 rounds of 250 ms, about ten seconds. The report comes once per streak, so the text
  // of all rounds is gathered in `seen`.
  for (int i = 0; i < 40 && seen.find("wedge-watchdog: WEDGED") == std::string::npos; ++i) {
    dorv::hold_lines::begin_holding_lines();
    std::this_thread::sleep_for(250ms);
    // The watchdog's lines are read from what end_holding_lines returns. Standard error is
    // captured around that call and thrown away, to keep anything printed there out of the test's
    // own output.
    testing::internal::CaptureStderr();
    for (const auto& l : dorv::hold_lines::end_holding_lines()) seen += l + "\n";
    testing::internal::GetCapturedStderr();
  }
  dog.reset();
  EXPECT_NE(seen.find("spinner TUI appears wedged"), std::string::npos) << seen;
  EXPECT_NE(seen.find("wedge-watchdog: WEDGED root_pid=" + std::to_string(child->pid)),
            std::string::npos);
}

// The launch's watcher threads carry their names and end with their owners at once, even when
// their next tick is an hour away.
TEST(WatcherThreads, OwnersStopAndJoinTheirNamedThreads) {
  using dorv::test::threads_named;
  // Two seconds is far below the one-hour tick, so an owner that waited for its thread's next tick
  // would fail here.
  const auto quick = [](auto&& drop) {
    const auto t0 = std::chrono::steady_clock::now();
    drop();
    return std::chrono::steady_clock::now() - t0 < 2s;
  };
  WedgeWatchdogSettings slow;
  slow.interval = 1h;  // it never samples: the root it watches does not matter
  // Linux keeps 15 characters of a thread name, hence the cut spelling. The count taken before the
  // start is the baseline for both later checks.
  const std::size_t dogs = threads_named("dorv-wedge-watc");
  auto dog =
      dorv::runner::start_wedge_watchdog(static_cast<std::uint32_t>(::getpid()), "self", slow);
  ASSERT_TRUE(dog);
  // A new thread may not show under its name at once, so this polls for up to a second.
  for (int i = 0; i < 100 && threads_named("dorv-wedge-watc") == dogs; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_named("dorv-wedge-watc"), dogs + 1);
  EXPECT_TRUE(quick([&] { dog.reset(); }));
  EXPECT_TRUE(dorv::test::threads_named_become("dorv-wedge-watc", dogs));

  // The same steps for the reaper's listener: baseline, start with an hour's tick, wait for the
  // name, drop, back to the baseline.
  const std::size_t listeners = threads_named("dorv-reap-liste");
  auto reaper = std::make_unique<dorv::runner::ReapListenerHandle>();
  reaper->start_listener(1h);
  for (int i = 0; i < 100 && threads_named("dorv-reap-liste") == listeners; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_named("dorv-reap-liste"), listeners + 1);
  EXPECT_TRUE(quick([&] { reaper.reset(); }));
  EXPECT_TRUE(dorv::test::threads_named_become("dorv-reap-liste", listeners));
}
