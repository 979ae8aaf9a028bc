#pragma once
// Which user owns the other end of a loopback TCP connection: every listener of this system
// serves only peers of its own user.
#include <cstdint>
#include <optional>

namespace dorv::peer_uid {

// The uid of the process at the other end of the connected TCP socket `fd`: asked through
// sock_diag, else read from /proc/net/tcp and /proc/net/tcp6. None when `fd` is not a connected
// TCP socket or no table lists the connection.
std::optional<std::uint32_t> peer_uid(int fd);

}  // namespace dorv::peer_uid
