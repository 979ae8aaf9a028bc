#pragma once
// What the loop's iteration outcome and verification need of the full-screen loop view, when one
// is open: a line to show, a poll for the operator's keys, and closing it.
#include <string>

namespace dorv::loop_files {

class LoopDashboard {
 public:
  struct Poll {
    enum class Kind { Nothing, Restart, CtrlC, Error } kind = Kind::Nothing;
    std::string error;
  };
  virtual ~LoopDashboard() = default;
  virtual void show_line(const std::string& line) = 0;
  virtual Poll poll() = 0;
  virtual void close() = 0;
};

}  // namespace dorv::loop_files
