/*
 * Exercises the CPU banner from its threshold up to its thread. advance_state is fed hand-made
 * samples and yields start and end events, and build_toasts turns an event or a live reading into
 * banner text. Those tests need no waiting because time travels inside each sample. The last two
 * use a real child process and a real thread, so they poll with a deadline instead of trusting one
 * fixed delay.
 */
#include "entry/cpu_banner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "test_support/thread_names.hpp"

using namespace dorv::cpu_banner;
using namespace std::chrono_literals;

namespace {

// Feeds one state machine sample by sample and keeps the kinds of the events it returned, so a
// test can check a whole sequence; times are offsets from a fixed t0, which makes runs repeatable.
struct Episode {
  CpuBannerConfig config;
  CpuBannerState state;
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  std::vector<Event::Kind> events;
  std::optional<Event> step(Clock::duration at, float cpu) {
    Sample s{t0 + at, at, 1 << 20, 3, cpu};
    auto e = advance_state(state, s, config);
    if (e) events.push_back(e->kind);
    return e;
  }
};

}  // namespace

TEST(CpuBanner, ThresholdPerCoreCount) {
  // The limit is 20 % per core with a floor of 50: eight cores give 160, while two would give 40
  // and are raised to 50.
  EXPECT_EQ(threshold(1), 50.0f);
  EXPECT_EQ(threshold(2), 50.0f);
  EXPECT_EQ(threshold(8), 160.0f);
}

TEST(CpuBanner, ConfigSwitches) {
  EXPECT_TRUE(cpu_banner_config({}, 1).enabled);
  for (auto s : {BannerSwitches{.no_cpu_banner = true}, BannerSwitches{.dry_run = true},
                 BannerSwitches{.detach = true}, BannerSwitches{.detachable = true},
                 BannerSwitches{.settings_enabled = false}})
    EXPECT_FALSE(cpu_banner_config(s, 1).enabled);
  // A disabled configuration yields no banner object, so callers must test the result of start
  // before using it.
  EXPECT_FALSE(start(cpu_banner_config({.dry_run = true}, 1), {}));
}

TEST(CpuBanner, TwoHighSamplesThenALowOneShowNothing) {
  Episode r;
  r.config.cores = 2;
  r.step(2s, 80);
  r.step(4s, 80);
  // The low sample breaks the run of high ones, so the one at 8 s counts as the first again; a
  // start takes three in a row.
  r.step(6s, 10);
  r.step(8s, 80);
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(r.state.active);
}

TEST(CpuBanner, ShortEpisodeEndsSilentlyLongOneEndsWithSuppression) {
  Episode r;
  r.config.cores = 2;  // threshold 50
  // Samples at 2, 4 and 6 s; the third one starts the episode, so its length is counted from 6 s.
  for (int i = 1; i <= 3; ++i) r.step(i * 2s, 60);
  EXPECT_EQ(r.events, std::vector<Event::Kind>{Event::Kind::start});
  // 40 is 80 % of the threshold of 50; an episode goes on until a sample falls below 35, which
  // keeps the banner from flickering around the limit.
  r.step(20s, 40);  // between 70 % and 100 % of the threshold: still going
  EXPECT_TRUE(r.state.active);
  r.step(36s, 10);  // 30 s episode: no end event, no suppression
  EXPECT_FALSE(r.state.active);
  EXPECT_FALSE(r.state.suppressed_until);
  EXPECT_EQ(r.events.size(), 1u);

  for (int i = 1; i <= 3; ++i) r.step(40s + i * 2s, 60);  // starts at 46 s
  auto end = r.step(146s, 10);                            // 100 s later
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Event::Kind::end);
  // These samples run from 148 to 166 s, while the suppression that began at 146 s lasts until 206
  // s.
  for (int i = 1; i <= 10; ++i) r.step(146s + i * 2s, 90);  // inside the 60 s suppression
  EXPECT_FALSE(r.state.active);
  for (int i = 1; i <= 3; ++i) r.step(210s + i * 2s, 90);
  EXPECT_TRUE(r.state.active);
}

TEST(CpuBanner, ToastsForEachSituation) {
  auto now = Clock::now();
  // Durations are cut down to whole units, not rounded: 90 s reads as 1 m, as 7300 s reads as 2 h
  // below.
  Event end{Event::Kind::end, 90s, 512ull << 20, 4, 2, 0, 50};
  auto t = build_toasts(true, end, std::nullopt, {}, now);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, "cpu back to normal · 512 MiB · 4 procs · 1 m");
  EXPECT_EQ(t[0].expires, now + 10s);
  LiveLine hot{200, 1536ull << 20, 12, 2, 50, 59s};
  t = build_toasts(false, std::nullopt, hot, 5s, now);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].severity, 2);
  EXPECT_EQ(t[0].text, "cpu 200 % · 2.0 / 2 cores · rss 1.50 GiB · 12 procs · 59 s");
  hot.cpu = 199;
  EXPECT_EQ(build_toasts(false, std::nullopt, hot, 5s, now)[0].severity, 1);
  t = build_toasts(true, std::nullopt, std::nullopt, {}, now);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_FALSE(t[0].text);  // removes the banner
  EXPECT_TRUE(build_toasts(false, std::nullopt, std::nullopt, {}, now).empty());
  EXPECT_EQ(duration_text(3599s), "59 m");
  EXPECT_EQ(duration_text(7300s), "2 h");
}

TEST(CpuBanner, SamplerSeesABusyChildTree) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", "while :; do :; done", nullptr);
    ::_exit(127);
  }
  // Ended on every way out: a busy loop left behind would hold the test's output open.
  struct Reaper {
    pid_t pid;
    // The wait after the kill collects the child, so no zombie is left to be counted in a later
    // sample of this process's tree.
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  TreeSampler sampler;
  auto first = sampler.sample(::getpid());
  // The busy loop gets a whole core only when the machine has one to spare: under a parallel
  // test run it may be starved for a window, so look at windows of 400 ms until one shows it.
  Sample second;
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    std::this_thread::sleep_for(400ms);
    second = sampler.sample(::getpid());
    if (second.cpu > 40.0f) break;
  }
  // This process and the forked child make two, whether or not the child has reached its exec yet.
  EXPECT_GE(first.processes, 2u);
  EXPECT_GT(second.cpu, 40.0f);
  EXPECT_GT(second.rss, 0u);
}

TEST(CpuBanner, StopEndsTheThreadPromptly) {
  auto config = cpu_banner_config({}, ::getpid());
  std::atomic<int> toasts{0};
  const std::size_t before = dorv::test::threads_named("dorv-cpu-banner");
  auto banner = start(config, [&](const Toast&) { ++toasts; });
  ASSERT_TRUE(banner);
  // The new thread may not carry its name yet when start returns, so wait up to about 1 s for the
  // count to change.
  for (int i = 0; i < 100 && dorv::test::threads_named("dorv-cpu-banner") == before; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dorv::test::threads_named("dorv-cpu-banner"), before + 1);
  auto t0 = Clock::now();
  EXPECT_TRUE(banner->stop());
  EXPECT_LT(Clock::now() - t0, 1s);
  // Joined, not left running.
  EXPECT_TRUE(dorv::test::threads_named_become("dorv-cpu-banner", before));
  EXPECT_EQ(toasts.load(), 0);
}
