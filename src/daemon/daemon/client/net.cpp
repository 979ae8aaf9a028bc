#include "daemon/daemon/client/net.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <cstdio>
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
IoError from_ec(const boost::system::error_code& ec) {
  return IoError::from_errno(ec.value(), ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

std::expected<void, IoError> set_timeout(int fd, int opt, std::optional<Millis> t) {
  timeval tv{};
  if (t) {
    auto ms = std::max<long long>(t->count(), 1);
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}
}  // namespace

std::expected<Socket, IoError> connect_loopback(std::uint16_t port, std::optional<Millis> timeout) {
  Socket s(blocking_io());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  s.open(tcp::v4(), ec);
  if (ec) return std::unexpected(from_ec(ec));
  if (!timeout) {
    s.connect(ep, ec);
    if (ec) return std::unexpected(from_ec(ec));
    return s;
  }
  s.non_blocking(true, ec);
  s.connect(ep, ec);
  if (ec == asio::error::would_block || ec == asio::error::in_progress) {
    pollfd p{s.native_handle(), POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(timeout->count(), 0)));
    if (n == 0) return std::unexpected(IoError::of(IoError::Kind::TimedOut, "connection timed out"));
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return std::unexpected(IoError::from_errno(err));
    ec.clear();
  }
  if (ec) return std::unexpected(from_ec(ec));
  s.non_blocking(false, ec);
  return s;
}

std::expected<void, IoError> set_read_timeout(Socket& s, std::optional<Millis> t) {
  return set_timeout(s.native_handle(), SO_RCVTIMEO, t);
}
std::expected<void, IoError> set_write_timeout(Socket& s, std::optional<Millis> t) {
  return set_timeout(s.native_handle(), SO_SNDTIMEO, t);
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
    }
    if (n == 0)
      return std::unexpected(IoError::of(IoError::Kind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, IoError> read_line(int fd, const LineLimits& limits) {
  using clock = std::chrono::steady_clock;
  const auto end = limits.deadline ? std::optional(clock::now() + *limits.deadline) : std::nullopt;
  std::string line;
  char buf[8192];
  for (;;) {
    if (end) {
      auto left = std::chrono::duration_cast<Millis>(*end - clock::now());
      if (left.count() <= 0) return std::unexpected(IoError::of(IoError::Kind::TimedOut, limits.timeout_text));
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n == 0) return std::unexpected(IoError::of(IoError::Kind::TimedOut, limits.timeout_text));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::unexpected(IoError::of(IoError::Kind::TimedOut, limits.timeout_text));
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return line;
    std::string_view got(buf, static_cast<std::size_t>(n));
    auto nl = got.find('\n');
    std::size_t take = nl == std::string_view::npos ? got.size() : nl + 1;
    if (line.size() + take > limits.max_bytes)
      return std::unexpected(IoError::of(IoError::Kind::InvalidData, limits.size_text));
    line.append(got.substr(0, take));
    if (nl != std::string_view::npos) return line;
  }
}

namespace {
// "0100007F:1F90" and its IPv6 form, as /proc/net/tcp writes addresses.
std::string proc_address(const tcp::endpoint& ep, bool v6) {
  char out[64];
  auto a = ep.address();
  if (!v6) {
    auto b = a.to_v4().to_bytes();
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X:%04X", b[3], b[2], b[1], b[0], ep.port());
    return out;
  }
  asio::ip::address_v6 a6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4())
                                      : a.to_v6();
  auto b = a6.to_bytes();
  std::string s;
  for (int w = 0; w < 4; ++w) {
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X", b[w * 4 + 3], b[w * 4 + 2], b[w * 4 + 1],
                  b[w * 4]);
    s += out;
  }
  std::snprintf(out, sizeof out, ":%04X", ep.port());
  return s + out;
}
}  // namespace

std::optional<std::uint32_t> tcp_peer_uid(const tcp::endpoint& local, const tcp::endpoint& peer) {
  for (bool v6 : {false, true}) {
    std::ifstream f(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!f) continue;
    const std::string want_local = proc_address(peer, v6);
    const std::string want_remote = proc_address(local, v6);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, la, ra, st, q, tm, retr, uid;
      if (!(in >> sl >> la >> ra >> st >> q >> tm >> retr >> uid)) continue;
      if (la == want_local && ra == want_remote) return static_cast<std::uint32_t>(std::stoul(uid));
    }
  }
  return std::nullopt;
}

}  // namespace dorv::daemon::client
