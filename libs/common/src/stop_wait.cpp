#include "common/stop_wait.hpp"

#include <condition_variable>
#include <mutex>

namespace common {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::steady_clock::duration wait) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies the variable: the wait ends at the deadline or on the stop request.
  cv.wait_until(lock, stop, std::chrono::steady_clock::now() + wait, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace common
