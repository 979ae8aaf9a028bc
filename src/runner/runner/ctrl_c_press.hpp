#pragma once
// Ctrl+C presses that reach dorv as signals (the user's terminal is not raw, or the press comes
// from outside): a first press is soft and asks for a second within the window; a second press
// in the window, or any press when double presses are off, interrupts the run. Termination
// signals interrupt at once.
#include <atomic>
#include <cstdint>
#include <thread>

namespace dorv::runner {

struct CtrlCPress {
  bool interrupt = false;
  std::uint64_t window_ms = 0;
};

CtrlCPress on_ctrl_c_press(bool verbose, bool double_press_enabled, std::atomic<bool>& interrupted);

// Owns the signal handlers of a run: the handlers only write the signal number to a pipe; a
// thread of its own ("dorv-ctrl-handler") records it and judges the press. Destroying it puts
// the previous handlers back.
class ConsoleCtrlHandler {
 public:
  ConsoleCtrlHandler(std::atomic<bool>& interrupted, bool verbose, bool double_press_enabled);
  ~ConsoleCtrlHandler();
  ConsoleCtrlHandler(const ConsoleCtrlHandler&) = delete;
  ConsoleCtrlHandler& operator=(const ConsoleCtrlHandler&) = delete;

 private:
  std::jthread thread_;
  int pipe_[2] = {-1, -1};
};

}  // namespace dorv::runner
