/*
 * Wraps flock in a single non-blocking attempt, on which both waiting forms build by polling with
 * growing pauses.
 */
#include "core/file_lock.hpp"
#include "common/error.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace dorv::file_lock {

common::Result<bool, std::error_code> try_lock(int fd, Mode mode) {
  int op = (mode == Mode::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    // A signal interrupted the call, which says nothing about the lock, so it is tried again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

common::Result<void, std::error_code> lock_waiting(int fd, Mode mode) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = try_lock(fd, mode);
    if (!got) return std::unexpected(got.error());
    if (*got) return {};
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

common::Result<bool, std::error_code> lock_within(int fd, Mode mode,
                                                  std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = try_lock(fd, mode);
    if (!got || *got) return got;
    // Gives up when the next pause would overrun the deadline, so false can come a little early:
    // with a limit of 10 ms the tries fall at about 0, 1, 3 and 7 ms, and the 8 ms pause is not
    // begun. A limit of 0 still gets one try.
    if (std::chrono::steady_clock::now() + pause > until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void unlock(int fd) {
  ::flock(fd, LOCK_UN);
}

}  // namespace dorv::file_lock
