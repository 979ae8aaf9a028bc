/*
 * Finds which user owns the far end of a connected TCP socket, and which processes hold a given
 * socket open. The two addresses of the descriptor become End values, and one netlink query asks
 * the kernel for that connection; if it gives nothing, the tables under /proc/net are searched for
 * the same pair. Both lookups describe the connection from the peer's side, so they can only find
 * a peer whose socket is in this host's own tables. The inode found along with the uid is what
 * socket_owner_pids matches against the descriptor links in /proc.
 */
#include "core/peer_uid/peer_uid.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace dorv::peer_uid {

namespace {

// One end of a TCP connection, IPv4 addresses kept in their own form.
struct End {
  bool v6 = false;
  unsigned char addr[16] = {};  // the first 4 bytes for IPv4, in network order
  std::uint16_t port = 0;       // host order
};

// Gives none for a family other than IPv4 and IPv6, which makes peer_socket give none as well.
std::optional<End> end_of(const sockaddr_storage& s) {
  End e;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    std::memcpy(e.addr, &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    e.v6 = true;
    std::memcpy(e.addr, &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

bool v4_mapped(const End& e) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return e.v6 && std::memcmp(e.addr, kPrefix, 12) == 0;
}

// "0100007F:1F90" and its IPv6 form, as /proc/net/tcp writes addresses; none when the end cannot
// stand in that table (an IPv6 address that maps no IPv4 one, in the IPv4 table).
std::optional<std::string> proc_address(const End& e, bool v6_table) {
  char out[64];
  if (!v6_table) {
    if (e.v6 && !v4_mapped(e)) return std::nullopt;
    // A mapped address carries its IPv4 bytes at positions 12 to 15.
    const unsigned char* b = e.v6 ? e.addr + 12 : e.addr;
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X:%04X", b[3], b[2], b[1], b[0], e.port);
    return std::string(out);
  }
  unsigned char b[16] = {};
  if (e.v6) {
    std::memcpy(b, e.addr, 16);
  } else {
    b[10] = b[11] = 0xFF;
    std::memcpy(b + 12, e.addr, 4);
  }
  std::string s;
  // The bytes are reversed within each 32-bit word, while the four words keep their order.
  for (int w = 0; w < 4; ++w) {
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X", b[w * 4 + 3], b[w * 4 + 2], b[w * 4 + 1],
                  b[w * 4]);
    s += out;
  }
  std::snprintf(out, sizeof out, ":%04X", e.port);
  return s + out;
}

// The same socket table as /proc/net/tcp, asked through sock_diag for the one connection, so the
// cost does not grow with the thousands of TIME_WAIT entries a busy port leaves behind.
std::optional<PeerSocket> diag_socket(const End& local, const End& peer) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag this asks for one socket, not for a listing.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = peer.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination is us.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  // One length serves both addresses because peer_socket has already turned away ends of different
  // families.
  const std::size_t len = peer.v6 ? 16 : 4;
  std::memcpy(msg.req.id.idiag_src, peer.addr, len);
  std::memcpy(msg.req.id.idiag_dst, local.addr, len);
  // The socket's cookie is not known here; this value tells the kernel not to compare it.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<PeerSocket> found;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // An error reply, such as the one for a connection the kernel does not find, leaves `found`
      // empty, and peer_socket goes on to the tables.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      const auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
      found = PeerSocket{m->idiag_uid, m->idiag_inode};
      break;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

std::optional<std::uint32_t> peer_uid(int fd) {
  if (auto s = peer_socket(fd)) return s->uid;
  return std::nullopt;
}

std::optional<PeerSocket> peer_socket(int fd) {
  sockaddr_storage ls{}, ps{};
  socklen_t ll = sizeof ls, pl = sizeof ps;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&ps), &pl) != 0)
    return std::nullopt;
  const auto local = end_of(ls), peer = end_of(ps);
  if (!local || !peer || local->v6 != peer->v6) return std::nullopt;
  if (auto s = diag_socket(*local, *peer)) return s;
  // Both tables are tried for an IPv4 connection, since the peer may have made it through an IPv6
  // socket.
  for (bool v6 : {false, true}) {
    // The ends are swapped: in the peer's own row, the local address is the peer's and the remote
    // one is ours.
    const auto want_local = proc_address(*peer, v6), want_remote = proc_address(*local, v6);
    if (!want_local || !want_remote) continue;
    std::ifstream f(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!f) continue;
    std::string line;
    // The first line holds the column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, la, ra, st, q, tm, retr, uid, timeout, inode;
      if (!(in >> sl >> la >> ra >> st >> q >> tm >> retr >> uid >> timeout >> inode)) continue;
      if (la == *want_local && ra == *want_remote) {
        PeerSocket out;
        const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), out.uid);
        // A uid that is not a number throughout skips the row, so a partly read uid is never
        // returned.
        if (ec != std::errc() || end != uid.data() + uid.size()) continue;
        std::from_chars(inode.data(), inode.data() + inode.size(), out.inode);
        return out;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::uint32_t> socket_owner_pids(std::uint64_t inode) {
  std::vector<std::uint32_t> out;
  // Zero is also the inode of a PeerSocket that was never filled in, so it matches no process.
  if (inode == 0) return out;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (std::filesystem::directory_iterator procs("/proc", ec), end; !ec && procs != end;
       procs.increment(ec)) {
    const std::string name = procs->path().filename().string();
    std::uint32_t pid = 0;
    const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || p != name.data() + name.size()) continue;
    // A separate error code, so that a process whose descriptors cannot be listed is passed over
    // without ending the walk of /proc.
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fds(procs->path() / "fd", fd_ec), fd_end;
         !fd_ec && fds != fd_end; fds.increment(fd_ec)) {
      char link[64];
      const auto n = ::readlink(fds->path().c_str(), link, sizeof link);
      // readlink writes no terminating NUL, so the length comes from `n`. The longest wanted text
      // is 29 characters, so a link cut off at 64 cannot match.
      if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == want) {
        out.push_back(pid);
        // One match is enough: a process with several descriptors for the socket is listed once.
        break;
      }
    }
  }
  return out;
}

}  // namespace dorv::peer_uid
