#pragma once
// Whole-file locks shared between processes. flock is used rather than fcntl record locks, which
// a process loses when any of its descriptors of the file closes.
#include <chrono>
#include <expected>
#include <system_error>

#include "common/error.hpp"

namespace dorv::file_lock {

enum class Mode { shared, exclusive };

// Takes the lock, waiting as long as another process holds it: tries without blocking, then
// sleeps 1 ms, doubling the pause up to 20 ms and then 20 ms between tries, with no overall
// limit. Any error other than "would block" is returned at once.
common::Result<void, std::error_code> lock_waiting(int fd, Mode mode);

// As lock_waiting, but gives up once `limit` has passed: false when the lock was still held then.
common::Result<bool, std::error_code> lock_within(int fd, Mode mode,
                                                  std::chrono::milliseconds limit);

// One try without waiting; false when another process holds a conflicting lock.
common::Result<bool, std::error_code> try_lock(int fd, Mode mode);

void unlock(int fd);

}  // namespace dorv::file_lock
