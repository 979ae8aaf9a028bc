#pragma once
// Which user owns the other end of a loopback TCP connection: every listener of this system
// serves only peers of its own user.
#include <cstdint>
#include <optional>
#include <vector>

namespace dorv::peer_uid {

// The uid of the process at the other end of the connected TCP socket `fd`: asked through
// sock_diag, else read from /proc/net/tcp and /proc/net/tcp6. None when `fd` is not a connected
// TCP socket or no table lists the connection.
std::optional<std::uint32_t> peer_uid(int fd);

// The owner and the socket inode of the other end of `fd`, found as peer_uid finds the owner.
struct PeerSocket {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
std::optional<PeerSocket> peer_socket(int fd);

// The processes holding the socket `inode` open, as far as /proc lets this user see them.
std::vector<std::uint32_t> socket_owner_pids(std::uint64_t inode);

}  // namespace dorv::peer_uid
