#pragma once
// The daemon's orphan sweeps reap any orphan of a dead dorv on the machine, which includes the
// workers and agents of another test's daemon. Tests that run a daemon with sessions take turns
// with the sweep tests through one machine-wide lock held for their scope.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace dorv::test {

struct SweepTurn {
  int fd = -1;
  SweepTurn() {
    fd = ::open("/tmp/dorv-orphan-sweep-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~SweepTurn() {
    if (fd >= 0) ::close(fd);
  }
  SweepTurn(const SweepTurn&) = delete;
  SweepTurn& operator=(const SweepTurn&) = delete;
};

}  // namespace dorv::test
