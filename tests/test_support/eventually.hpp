#pragma once
// Polls a condition until it holds or a time limit passes: tests of threads and child processes
// wait for what they expect instead of sleeping a fixed time.
#include <chrono>
#include <thread>

namespace dorv::test {

template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace dorv::test
