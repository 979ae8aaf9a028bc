#include "remote/remote_connect/transport.hpp"
#include "common/error.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace dorv::remote_connect::transport {

DeadlineSocket::~DeadlineSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Sets the receive or send time-out to the time left, rounded up to whole milliseconds so it is
// never zero (which the platform reads as no time-out at all).
common::Result<void, std::error_code> DeadlineSocket::arm(int option) {
  auto left = *deadline_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero())
    return std::unexpected(std::make_error_code(std::errc::timed_out));
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

namespace {
std::error_code io_error(int err) {
  // A receive or send that ran into the time-out reports EAGAIN here.
  if (err == EAGAIN || err == EWOULDBLOCK) return std::make_error_code(std::errc::timed_out);
  return std::error_code(err, std::generic_category());
}
}  // namespace

common::Result<std::size_t, std::error_code> DeadlineSocket::read(std::span<char> buffer) {
  if (deadline_)
    if (auto a = arm(SO_RCVTIMEO); !a) return std::unexpected(a.error());
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(io_error(errno));
  }
}

common::Result<std::size_t, std::error_code> DeadlineSocket::write(std::string_view bytes) {
  if (deadline_)
    if (auto a = arm(SO_SNDTIMEO); !a) return std::unexpected(a.error());
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(io_error(errno));
  }
}

}  // namespace dorv::remote_connect::transport
