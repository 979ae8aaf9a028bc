#pragma once
// Opening a pseudo-terminal pair: the master (ours) and the slave (the child's terminal).
#include <cstdint>
#include <expected>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "ravelproc/fd.hpp"

namespace ravelproc::platform {

struct PtyPair {
  Fd master;
  Fd slave;
};

// posix_openpt + grantpt + unlockpt, the window size set on the master, the slave opened;
// every descriptor close-on-exec.
common::Result<PtyPair, common::IoError> open_pty_pair(std::uint16_t rows, std::uint16_t cols);
common::Result<void, common::IoError> set_window_size(int master, std::uint16_t rows,
                                                      std::uint16_t cols);

}  // namespace ravelproc::platform
