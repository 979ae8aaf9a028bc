#include "core/peer_uid/peer_uid.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dorv::peer_uid {

namespace asio = boost::asio;
using asio::ip::tcp;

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

}  // namespace dorv::peer_uid
