/*
 * Checks when watched directories are reported, first on the schedule alone and then through the
 * service loop. The schedule takes the time as an argument, so the first test steps through
 * minutes of back-off without waiting. The second runs the loop on a real thread, fed through a
 * channel, and ends it by dropping the sender.
 */
#include <gtest/gtest.h>

#include <thread>

#include "gc/daemon/gc_service/watch_service.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace dorv::daemon::gc_service;
using namespace std::chrono_literals;

TEST(WatchSchedule, BackOffActivityAndDuplicates) {
  WatchSchedule s;
  auto t0 = Clock::time_point{} + 1000s;
  WatchRegistration a{"worktree", "/w/a", std::nullopt};
  ASSERT_TRUE(s.add(a, t0));
  EXPECT_FALSE(s.add(a, t0)) << "a known registration is not reported again";
  auto second = s.add({"scratch", "/w/a", "/w"}, t0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 2u) << "a new registration reports all of the directory's";
  EXPECT_EQ(s.deadline(t0), t0 + 30s);
  EXPECT_TRUE(s.reports(t0 + 29s).empty());

  // Back-off: 30 s, then 60, 120, ... capped at 900.
  auto t = t0 + 30s;
  std::vector<Clock::duration> seen;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(s.reports(t).size(), 1u);
    seen.push_back(*s.interval_of("/w/a"));
    // Steps exactly to the next due time. The interval doubles from 30 s, and 480 s would become
    // 960 s but is capped at 900 s.
    t += *s.interval_of("/w/a");
  }
  EXPECT_EQ(seen, (std::vector<Clock::duration>{60s, 120s, 240s, 480s, 900s, 900s, 900s}));

  // Activity: a burst gives one report 50 ms after its last event, and the back-off restarts.
  auto relevant = [](const fs::path& p, const WatchRegistration& r) {
    return p.string().starts_with(r.watch_dir);
  };
  // The last report was at t - 900 s and the next is due at t, so a report near u can only come
  // from events.
  auto u = t - 800s;  // between two back-off reports
  s.on_events({{"/elsewhere/x"}, false}, relevant, u);
  EXPECT_TRUE(s.reports(u + 60ms).empty());
  s.on_events({{"/w/a/f"}, false}, relevant, u);
  s.on_events({{"/w/a/g"}, false}, relevant, u + 30ms);
  EXPECT_TRUE(s.reports(u + 60ms).empty());
  // The second event moved the due time from u + 50 ms to u + 80 ms.
  EXPECT_EQ(s.reports(u + 80ms).size(), 1u);
  EXPECT_EQ(*s.interval_of("/w/a"), 30s);
  // A rescan notice or an empty batch concerns every directory.
  s.on_events({{}, true}, relevant, u + 1s);
  EXPECT_EQ(s.reports(u + 2s).size(), 1u);
  // With nothing registered, the schedule still asks to be woken after one second.
  EXPECT_EQ(WatchSchedule().deadline(t), t + 1s);
}

TEST(WatchService, RegistrationsAreNormalisedAndTheThreadEndsWithItsSenders) {
  dorv::test::TempDir tmp;
  std::mutex mu;
  std::vector<std::vector<WatchRegistration>> seen;
  auto made = WatchChannel::make();
  auto channel = made.first;
  // Kept in an optional so that it can be destroyed before the join, which would otherwise wait
  // for a loop that never ends.
  std::optional<WatchChannel::Sender> sender(std::move(made.second));
  std::thread t([channel, &mu, &seen] {
    watch_service_loop(
        channel, std::nullopt,
        [&](const std::vector<WatchRegistration>& r) {
          std::lock_guard lock(mu);
          seen.push_back(r);
          return true;
        },
        [](const fs::path&, const WatchRegistration&) { return true; });
  });
  sender->send(WatchRegistration{"worktree", (tmp.path() / "." / "").string(), std::nullopt});
  sender->send(WatchRegistration{"worktree", tmp.path().string(), std::nullopt});
  std::this_thread::sleep_for(100ms);
  sender.reset();
  t.join();  // every sender gone: the loop ends
  // The thread has been joined, so seen can be read without the lock.
  ASSERT_EQ(seen.size(), 1u) << "both spellings name one directory and one registration";
  EXPECT_EQ(seen[0][0].watch_dir, fs::canonical(tmp.path()).string());
  EXPECT_EQ(normalize_watch_path("rel"), fs::current_path() / "rel");
}

}  // namespace
