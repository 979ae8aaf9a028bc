#pragma once
// The one poll loop of the device logins: ask the token endpoint, wait, ask again, until the
// account holder approves, the server ends it, or the wait bound runs out. The logins differ only
// in where the bound is tested against the pause, so that is part of the schedule.
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace dorv::device_flow {

// What one poll found: the grant (kept by the caller), not yet, or asked to poll less often.
enum class PollStep : std::uint8_t { granted, pending, slow_down };

enum class PollOrder : std::uint8_t {
  check_pause_poll,  // bound test, pause, poll: no poll once the bound has passed
  pause_check_poll,  // pause, then a bound test that fails only past it, then poll
  poll_check_pause,  // the first poll at once; the test counts the pause to come
};

struct PollSchedule {
  std::uint64_t interval_ms = 5000;
  std::uint64_t slow_down_ms = 5000;  // added to the interval on each slow_down, saturating
  std::uint64_t bound_ms = 0;         // the whole wait, from the loop's start
  PollOrder order = PollOrder::check_pause_poll;
  std::string expired_message;
};

// The larger of the configured interval and the server's (whole seconds, 0 or absent ignored).
std::uint64_t poll_interval_ms(std::uint64_t configured_ms, std::uint64_t server_seconds);
// The smaller of the configured bound and the server's expiry (0 or absent ignored).
std::uint64_t poll_bound_ms(std::uint64_t configured_ms, std::uint64_t server_seconds);

// Runs `poll` on the schedule until it answers `granted` or fails; the bound's end fails with
// the schedule's message. The pause is a plain sleep of the calling thread on a steady clock.
common::Result<void> poll_until(const PollSchedule& schedule,
                                const std::function<common::Result<PollStep>()>& poll);

}  // namespace dorv::device_flow
