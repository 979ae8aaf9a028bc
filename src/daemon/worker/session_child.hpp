#pragma once
// The agent process of one session: a child in a pseudo-terminal, or a plain subprocess whose
// standard output and error are read as one stream of lines.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ravelproc/native_process.hpp"
#include "ravelproc/pty.hpp"

namespace dorv::daemon::worker {

class SessionChild {
 public:
  explicit SessionChild(std::shared_ptr<ravelproc::NativePtyProcess> pty) : pty_(std::move(pty)) {}
  explicit SessionChild(std::shared_ptr<ravelproc::NativeProcess> sub) : sub_(std::move(sub)) {}

  std::optional<std::uint32_t> pid() const;
  // Ends the agent's whole process tree: TERM, a pause, KILL, then the package's own tree kill.
  void terminate();
  // Pseudo-terminal only; a subprocess session takes no input.
  void write_input(std::string_view bytes, bool submit);
  void resize(std::uint16_t rows, std::uint16_t cols);

  ravelproc::NativePtyProcess* pty() const { return pty_.get(); }
  ravelproc::NativeProcess* subprocess() const { return sub_.get(); }

 private:
  std::shared_ptr<ravelproc::NativePtyProcess> pty_;
  std::shared_ptr<ravelproc::NativeProcess> sub_;
};

enum class Signal { Term, Kill };

// Sends the signal to the descendants of `pid` (deepest found last is signalled first) and then
// to the process itself; a KILL is sent to the process twice. A pid that is not running is
// ignored.
void signal_process(std::uint32_t pid, Signal signal);

}  // namespace dorv::daemon::worker
