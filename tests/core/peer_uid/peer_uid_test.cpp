#include "core/peer_uid/peer_uid.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A connected loopback pair of the family; false when the system has no such loopback.
bool loopback_pair(int family, Fd& client, Fd& accepted) {
  Fd listener{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listener.fd < 0) return false;
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof in6;
  }
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.fd, 1) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  client.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
  accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  return accepted.fd >= 0;
}

TEST(PeerUid, BothEndsOfALoopbackConnectionBelongToThisUser) {
  for (int family : {AF_INET, AF_INET6}) {
    Fd client, accepted;
    if (!loopback_pair(family, client, accepted)) {
      EXPECT_NE(family, AF_INET) << "IPv4 loopback is always there";
      continue;
    }
    EXPECT_EQ(dorv::peer_uid::peer_uid(accepted.fd), ::geteuid()) << family;
    EXPECT_EQ(dorv::peer_uid::peer_uid(client.fd), ::geteuid()) << family;
  }
}

TEST(PeerUid, WhatIsNotAConnectedTcpSocketHasNoPeer) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(dorv::peer_uid::peer_uid(pipe_fds[0]));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  int unix_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
  EXPECT_FALSE(dorv::peer_uid::peer_uid(unix_pair[0]));
  ::close(unix_pair[0]);
  ::close(unix_pair[1]);
  Fd unconnected{::socket(AF_INET, SOCK_STREAM, 0)};
  EXPECT_FALSE(dorv::peer_uid::peer_uid(unconnected.fd));
  EXPECT_FALSE(dorv::peer_uid::peer_uid(-1));
}

}  // namespace
