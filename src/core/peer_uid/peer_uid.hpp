#pragma once
// Which user owns the other end of a loopback TCP connection: every listener of this system
// serves only peers of its own user.
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace dorv::peer_uid {

// The uid that owns the TCP socket whose local end is `peer` and whose remote end is `local`
// (the other end of one of our connections): asked through sock_diag, else read from
// /proc/net/tcp and /proc/net/tcp6.
std::optional<std::uint32_t> tcp_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                          const boost::asio::ip::tcp::endpoint& peer);
// The uid of the process at the other end of the accepted loopback connection `fd`.
std::optional<std::uint32_t> peer_uid(int fd);

}  // namespace dorv::peer_uid
