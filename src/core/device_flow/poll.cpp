/*
 * Merges configured and server-sent times into milliseconds, then drives the login's polling loop
 * with them. The sums and products saturate, because a wrapped value would come out small and
 * shorten a wait or hide that the bound is reached.
 */
#include "core/device_flow/poll.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

namespace dorv::device_flow {

namespace {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
// The test for 0 comes first because the overflow check divides by b.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

void pause_ms(std::uint64_t ms) {
  if (ms == 0) return;
  // A sleep longer than the clock can hold is cut to a day at a time.
  constexpr std::uint64_t kDay = 86'400'000;
  while (ms > 0) {
    const std::uint64_t step = ms > kDay ? kDay : ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    ms -= step;
  }
}

}  // namespace

// With 5000 configured, a server value of 10 gives 10000, while 3 or 0 leaves 5000.
std::uint64_t poll_interval_ms(std::uint64_t configured_ms, std::uint64_t server_seconds) {
  const std::uint64_t server = sat_mul(server_seconds, 1000);
  return server > configured_ms ? server : configured_ms;
}

// Zero needs its own case, since as the smaller value it would win and end the login at once. With
// 900000 configured, 600 seconds gives 600000.
std::uint64_t poll_bound_ms(std::uint64_t configured_ms, std::uint64_t server_seconds) {
  if (server_seconds == 0) return configured_ms;
  const std::uint64_t server = sat_mul(server_seconds, 1000);
  return server < configured_ms ? server : configured_ms;
}

common::Result<void> poll_until(const PollSchedule& s,
                                const std::function<common::Result<PollStep>()>& poll) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    const auto d = std::chrono::steady_clock::now() - start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  };
  std::uint64_t wait = s.interval_ms;
  for (;;) {
    if (s.order == PollOrder::check_pause_poll) {
      // Reaching the bound exactly already fails here, so a bound of 0 ends the loop before any
      // poll.
      if (elapsed() >= s.bound_ms) return common::fail(s.expired_message);
      pause_ms(wait);
    } else if (s.order == PollOrder::pause_check_poll) {
      pause_ms(wait);
      if (elapsed() > s.bound_ms) return common::fail(s.expired_message);
    }
    // A failed poll leaves the loop at once; nothing is retried here, so `poll` must report a
    // passing condition as pending.
    const PollStep step = DORV_TRY(poll());
    if (step == PollStep::granted) return {};
    // The longer wait stays for the rest of the loop, and each further slow_down adds to it.
    if (step == PollStep::slow_down) wait = sat_add(wait, s.slow_down_ms);
    if (s.order == PollOrder::poll_check_pause) {
      // Gives up before a pause that would reach the bound. With a wait of 5000 and a bound of
      // 12000, polls run at about 0, 5000 and 10000; then 15000 is too late.
      if (sat_add(elapsed(), wait) >= s.bound_ms) return common::fail(s.expired_message);
      pause_ms(wait);
    }
  }
}

}  // namespace dorv::device_flow
