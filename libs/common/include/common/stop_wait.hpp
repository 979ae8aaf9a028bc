#pragma once
#include <chrono>
#include <stop_token>

namespace common {

// Waits `wait`, or less when a stop is requested on `stop` meanwhile (it wakes at once). True when
// the whole time passed without a stop request.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration wait);

}  // namespace common
