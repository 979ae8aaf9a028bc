/*
 * Moves bytes through small reader and writer interfaces, repeating calls that a signal
 * interrupts. write_all drives a ByteWriter until the buffer is gone, FdStream serves sockets and
 * other descriptors alike, and BufferedReader refills from its inner reader when its buffer runs
 * empty.
 */
#include "ravelproc/stream.hpp"
#include "common/error.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace ravelproc {

common::Result<void, common::IoError> write_all(ByteWriter& w, const char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto r = w.write(buf + done, n - done);
    if (!r) {
      if (r.error().code == EINTR) continue;
      return std::unexpected(r.error());
    }
    // A writer that accepts nothing would make this loop spin forever.
    if (*r == 0)
      return std::unexpected(
          common::IoError::custom(common::IoKind::WriteZero, "failed to write whole buffer"));
    done += *r;
  }
  return {};
}

common::Result<std::size_t, common::IoError> FdStream::read(char* buf, std::size_t n) {
  while (true) {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r >= 0) return std::size_t(r);
    if (errno != EINTR) return std::unexpected(common::IoError::os_error());
  }
}

common::Result<std::size_t, common::IoError> FdStream::write(const char* buf, std::size_t n) {
  while (true) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE without SIGPIPE, but works on sockets alone;
    // ENOTSOCK leads to plain write below.
    ssize_t r = ::send(fd_.get(), buf, n, MSG_NOSIGNAL);
    if (r >= 0) return std::size_t(r);
    if (errno == EINTR) continue;
    if (errno != ENOTSOCK) return std::unexpected(common::IoError::os_error());
    break;
  }
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r;
  do {
    r = ::write(fd_.get(), buf, n);
  } while (r < 0 && errno == EINTR);
  int e = errno;
  // The failed write left SIGPIPE pending, so it is consumed before the mask is restored, unless
  // the caller already had it blocked.
  if (r < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r < 0) return std::unexpected(common::IoError::os_error(e));
  return std::size_t(r);
}

common::Result<std::size_t, common::IoError> BufferedReader::read(char* buf, std::size_t n) {
  if (pos_ == end_) {
    // Large reads skip the extra copy.
    if (n >= buf_.size()) return inner_.read(buf, n);
    auto r = inner_.read(buf_.data(), buf_.size());
    if (!r) return r;
    pos_ = 0;
    end_ = *r;
    if (end_ == 0) return std::size_t(0);
  }
  std::size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace ravelproc
