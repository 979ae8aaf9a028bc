/*
 * Opens the two ends of a pseudo-terminal and sets its window size. The slave can be opened by
 * name only after the master was granted and unlocked, which fixes the order of the calls.
 */
#include "platform/pty_open.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace ravelproc::platform {

common::Result<void, common::IoError> set_window_size(int master, std::uint16_t rows,
                                                      std::uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return std::unexpected(common::IoError::os_error());
  return {};
}

common::Result<PtyPair, common::IoError> open_pty_pair(std::uint16_t rows, std::uint16_t cols) {
  PtyPair p;
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
  p.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) return std::unexpected(common::IoError::os_error());
  char name[128];
  if (::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0 ||
      ::ptsname_r(p.master.get(), name, sizeof name) != 0) {
    return std::unexpected(common::IoError::os_error());
  }
  (void)set_window_size(p.master.get(), rows, cols);
  // The size is set before this open, so a user of the slave finds it from the start; failing to
  // set it does not fail the opening.
  p.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) return std::unexpected(common::IoError::os_error());
  return p;
}

}  // namespace ravelproc::platform
