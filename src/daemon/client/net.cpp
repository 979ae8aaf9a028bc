/*
 * Works on plain blocking descriptors: sockets are opened through Asio on one shared io_context,
 * while timeouts, polling and reads go straight to the system calls. Failures from Asio, errno and
 * expired deadlines all come back as IoError values. A caller connects, may set socket timeouts,
 * writes its bytes and reads one line back. Line reading can charge what it holds to a LineBudget,
 * an atomic counter that several readers share.
 */
#include "daemon/client/net.hpp"

#include <fcntl.h>
#include "common/error.hpp"
#include "common/write_all.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dorv::daemon::client {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::io_context& blocking_io() {
  static asio::io_context io;
  return io;
}

namespace {
common::IoError from_ec(const boost::system::error_code& ec) {
  return common::IoError::from_errno(
      ec.value(), ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

common::Result<void, common::IoError> set_timeout(int fd, int opt, std::optional<Millis> t) {
  timeval tv{};
  if (t) {
    // An all-zero timeval tells the kernel to wait without limit, so a given timeout is raised to
    // at least 1 ms. For example, 1500 ms becomes 1 s and 500000 us.
    auto ms = std::max<long long>(t->count(), 1);
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0)
    return std::unexpected(common::IoError::os_error(errno));
  return {};
}
}  // namespace

common::Result<Socket, common::IoError> connect_loopback(std::uint16_t port,
                                                         std::optional<Millis> timeout) {
  Socket s(blocking_io());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  s.open(tcp::v4(), ec);
  if (ec) return std::unexpected(from_ec(ec));
  // The agent and its tools are started while daemon connections are open: none may inherit one.
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!timeout) {
    s.connect(ep, ec);
    if (ec) return std::unexpected(from_ec(ec));
    return s;
  }
  // The connect must return at once so that the poll below can bound the wait.
  s.non_blocking(true, ec);
  s.connect(ep, ec);
  if (ec == asio::error::would_block || ec == asio::error::in_progress) {
    pollfd p{s.native_handle(), POLLOUT, 0};
    // A negative poll timeout would wait forever, so it is clamped to 0.
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(timeout->count(), 0)));
    if (n == 0)
      return std::unexpected(
          common::IoError::custom(common::IoKind::TimedOut, "connection timed out"));
    if (n < 0) return std::unexpected(common::IoError::os_error(errno));
    // Writability only says that the attempt has ended. SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return std::unexpected(common::IoError::os_error(err));
    ec.clear();
  }
  if (ec) return std::unexpected(from_ec(ec));
  // Later reads and writes expect a socket that blocks, so the mode is restored before it is
  // handed over.
  s.non_blocking(false, ec);
  return s;
}

common::Result<void, common::IoError> set_read_timeout(Socket& s, std::optional<Millis> t) {
  return set_timeout(s.native_handle(), SO_RCVTIMEO, t);
}
common::Result<void, common::IoError> set_write_timeout(Socket& s, std::optional<Millis> t) {
  return set_timeout(s.native_handle(), SO_SNDTIMEO, t);
}

common::Result<void, common::IoError> write_all(int fd, std::string_view bytes) {
  if (!common::write_all(fd, bytes)) return std::unexpected(common::IoError::os_error(errno));
  return {};
}

bool LineBudget::take(std::size_t n) {
  auto cur = held_.load();
  do {
    // Testing n against the cap first keeps cap_ - n from wrapping, and no sum is formed that
    // could overflow. With a cap of 100 and 90 held, taking 20 fails because 90 > 80. A failed
    // exchange reloads cur, so the test runs again on the fresh value.
    if (n > cap_ || cur > cap_ - n) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n));
  return true;
}

void LineBudget::give(std::size_t n) {
  // Callers must return exactly what take granted; giving back more would wrap the unsigned
  // counter.
  held_.fetch_sub(n);
}

common::Result<std::string, common::IoError> read_line(int fd, const LineLimits& limits) {
  using clock = std::chrono::steady_clock;
  // The end is fixed once on a steady clock, so a peer that trickles bytes cannot extend it.
  const auto end = limits.deadline ? std::optional(clock::now() + *limits.deadline) : std::nullopt;
  std::string line;
  // What this line holds of the shared budget, given back however the read ends.
  struct Held {
    LineBudget* budget;
    std::size_t* read;
    std::size_t bytes = 0;  // of the budget
    std::size_t got = 0;    // of the line (the line itself may be moved out by then)
    ~Held() {
      if (budget) budget->give(bytes);
      if (read) *read = got;
    }
  } held{limits.budget, limits.bytes_read};
  char buf[8192];
  for (;;) {
    if (end) {
      // The cast drops fractions, so less than one millisecond left counts as expired.
      auto left = std::chrono::duration_cast<Millis>(*end - clock::now());
      if (left.count() <= 0)
        return std::unexpected(
            common::IoError::custom(common::IoKind::TimedOut, limits.timeout_text));
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n == 0)
        return std::unexpected(
            common::IoError::custom(common::IoKind::TimedOut, limits.timeout_text));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(common::IoError::os_error(errno));
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A socket receive timeout shows up here as EAGAIN and is reported like a missed deadline.
      if (errno == EAGAIN)
        return std::unexpected(
            common::IoError::custom(common::IoKind::TimedOut, limits.timeout_text));
      return std::unexpected(common::IoError::os_error(errno));
    }
    // End of stream is not an error: the result may be empty or lack its line feed, and the caller
    // has to check for that.
    if (n == 0) return line;
    std::string_view got(buf, static_cast<std::size_t>(n));
    auto nl = got.find('\n');
    std::size_t take = nl == std::string_view::npos ? got.size() : nl + 1;
    // The test comes before the append, so the line never grows past the cap. With a cap of 10 and
    // 8 bytes held, a take of 3 is refused.
    if (line.size() + take > limits.max_bytes)
      return std::unexpected(
          common::IoError::custom(common::IoKind::InvalidData, limits.size_text));
    if (held.budget) {
      if (!held.budget->take(take))
        return std::unexpected(
            common::IoError::custom(common::IoKind::InvalidData, limits.budget_text));
      // Raised only after a successful take, so the destructor gives back exactly what was
      // granted.
      held.bytes += take;
    }
    line.append(got.substr(0, take));
    held.got += take;
    if (nl != std::string_view::npos) return line;
  }
}

}  // namespace dorv::daemon::client
