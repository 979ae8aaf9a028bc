/*
 * Times real waits on the steady clock to check that a stoppable sleep returns true after a full
 * wait and false once its token is stopped.
 */
#include "common/stop_wait.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopWait, AStopRequestWakesTheWaitAtOnce) {
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    source.request_stop();
  });
  const auto start = Clock::now();
  // The wait of 60s is twice the bound below, so the test passes only if the stop at about 50ms
  // cuts it short.
  EXPECT_FALSE(common::sleep_unless_stopped(source.get_token(), 60s));
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(StopWait, TheWholeWaitPassesWithoutAStopAndNoneAfterOne) {
  std::stop_source source;
  const auto start = Clock::now();
  EXPECT_TRUE(common::sleep_unless_stopped(source.get_token(), 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  source.request_stop();
  EXPECT_FALSE(common::sleep_unless_stopped(source.get_token(), 60s));
  // A token that can never be stopped is a plain sleep.
  EXPECT_TRUE(common::sleep_unless_stopped(std::stop_token{}, 1ms));
}
