#include "daemon/daemon/client/net.hpp"
#include "common/error.hpp"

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
IoError from_ec(const boost::system::error_code& ec) {
  return IoError::from_errno(ec.value(),
                             ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

common::Result<void, IoError> set_timeout(int fd, int opt, std::optional<Millis> t) {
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

common::Result<Socket, IoError> connect_loopback(std::uint16_t port,
                                                 std::optional<Millis> timeout) {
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
    if (n == 0)
      return std::unexpected(IoError::of(IoError::Kind::TimedOut, "connection timed out"));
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

common::Result<void, IoError> set_read_timeout(Socket& s, std::optional<Millis> t) {
  return set_timeout(s.native_handle(), SO_RCVTIMEO, t);
}
common::Result<void, IoError> set_write_timeout(Socket& s, std::optional<Millis> t) {
  return set_timeout(s.native_handle(), SO_SNDTIMEO, t);
}

common::Result<void, IoError> write_all(int fd, std::string_view bytes) {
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

common::Result<std::string, IoError> read_line(int fd, const LineLimits& limits) {
  using clock = std::chrono::steady_clock;
  const auto end = limits.deadline ? std::optional(clock::now() + *limits.deadline) : std::nullopt;
  std::string line;
  char buf[8192];
  for (;;) {
    if (end) {
      auto left = std::chrono::duration_cast<Millis>(*end - clock::now());
      if (left.count() <= 0)
        return std::unexpected(IoError::of(IoError::Kind::TimedOut, limits.timeout_text));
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
      if (errno == EAGAIN)
        return std::unexpected(IoError::of(IoError::Kind::TimedOut, limits.timeout_text));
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
  asio::ip::address_v6 a6 =
      a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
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

namespace {
// The same socket table as /proc/net/tcp, asked through sock_diag for the one connection, so the
// cost does not grow with the thousands of TIME_WAIT entries a busy port leaves behind.
std::optional<std::uint32_t> diag_uid(const tcp::endpoint& local, const tcp::endpoint& peer) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  const bool v6 = peer.address().is_v6();
  msg.req.sdiag_family = v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination is us.
  msg.req.id.idiag_sport = htons(peer.port());
  msg.req.id.idiag_dport = htons(local.port());
  if (v6) {
    auto a = peer.address().to_v6().to_bytes(), b = local.address().to_v6().to_bytes();
    std::memcpy(msg.req.id.idiag_src, a.data(), 16);
    std::memcpy(msg.req.id.idiag_dst, b.data(), 16);
  } else {
    auto a = peer.address().to_v4().to_bytes(), b = local.address().to_v4().to_bytes();
    std::memcpy(msg.req.id.idiag_src, a.data(), 4);
    std::memcpy(msg.req.id.idiag_dst, b.data(), 4);
  }
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::uint32_t> uid;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      uid = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      break;
    }
  }
  ::close(fd);
  return uid;
}
}  // namespace

std::optional<std::uint32_t> tcp_peer_uid(const tcp::endpoint& local, const tcp::endpoint& peer) {
  if (auto uid = diag_uid(local, peer)) return uid;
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

std::optional<std::uint32_t> peer_uid(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return std::nullopt;
  auto to_ep = [](const sockaddr_storage& s) {
    boost::asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), &s, std::min<std::size_t>(sizeof s, ep.capacity()));
    ep.resize(s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    return ep;
  };
  return tcp_peer_uid(to_ep(local), to_ep(peer));
}

}  // namespace dorv::daemon::client
