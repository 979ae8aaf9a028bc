// The session's forwarder threads end by themselves when a side goes away, keep order, and the
// size watcher sends only the first and the changed sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runner/runner/forwarders.hpp"

using namespace dorv::runner;
using namespace std::chrono_literals;

TEST(Forwarders, SizeWatcherSendsFirstAndChangedSizesAndEndsWhenTheQueryFails) {
  auto [tx, rx] = Pipe<TerminalSize>::open();
  std::atomic<int> calls{0};
  // 80x24 three times, then 100x30, then the query fails.
  SizeQuery q = [&]() -> std::optional<TerminalSize> {
    const int n = calls++;
    if (n < 3) return TerminalSize{80, 24};
    if (n < 5) return TerminalSize{100, 30};
    return std::nullopt;
  };
  std::thread t(resize_watch_thread, std::move(tx), q, 1ms);
  EXPECT_EQ(rx.recv(), (TerminalSize{80, 24}));
  EXPECT_EQ(rx.recv(), (TerminalSize{100, 30}));
  EXPECT_EQ(rx.recv(), std::nullopt);  // the watcher ended and closed its side
  t.join();
}

TEST(Forwarders, AGoneReceiverEndsTheForwarderAtItsNextSend) {
  auto [sizes_tx, sizes_rx] = Pipe<TerminalSize>::open();
  auto [events_tx, events_rx] = Pipe<ForwardedEvent>::open();
  std::thread t(forward_resize_thread, std::move(sizes_rx), std::move(events_tx));
  sizes_tx.send({80, 24});
  auto e = events_rx.recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<ResizeEvent>(*e).size, (TerminalSize{80, 24}));
  events_rx.reset();  // the pump is gone
  sizes_tx.send({90, 24});
  t.join();  // ended at its failed send
  EXPECT_FALSE(sizes_tx.send({91, 24}));
}

TEST(Forwarders, MergeKeepsEachSourcesOrderAndClosesWhenBothHaveEnded) {
  auto [a_tx, a_rx] = Pipe<std::string>::open();
  auto [b_tx, b_rx] = Pipe<std::string>::open();
  // One source alone comes back as it is, with no thread.
  auto [c_tx, c_rx] = Pipe<std::string>::open();
  auto same = merge_extra_input(std::move(c_rx), std::nullopt);
  c_tx.send("x");
  EXPECT_EQ(same->recv(), "x");

  auto merged = merge_extra_input(std::move(a_rx), std::move(b_rx));
  ASSERT_TRUE(merged);
  for (int i = 0; i < 50; ++i) {
    a_tx.send("a" + std::to_string(i));
    b_tx.send("b" + std::to_string(i));
  }
  a_tx.reset();
  b_tx.reset();
  int next_a = 0, next_b = 0;
  while (auto v = merged->recv()) {
    if ((*v)[0] == 'a') {
      EXPECT_EQ(*v, "a" + std::to_string(next_a++));
    } else {
      EXPECT_EQ(*v, "b" + std::to_string(next_b++));
    }
  }
  EXPECT_EQ(next_a, 50);
  EXPECT_EQ(next_b, 50);
}

TEST(Forwarders, StopOnDropThreadJoinsBeforeReleasingWhatItOwns) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  std::atomic<bool> ran_to_end{false};
  StopOnDropThread guard(flag, std::jthread([flag, &ran_to_end] {
                           while (!flag->load()) std::this_thread::sleep_for(1ms);
                           ran_to_end = true;
                         }),
                         std::move(owned));
  guard.stop();
  EXPECT_TRUE(ran_to_end);
  EXPECT_TRUE(watch.expired());
  guard.stop();  // twice is harmless
  StopOnDropThread never_started(std::make_shared<std::atomic<bool>>(false), std::jthread());
  never_started.stop();
}
