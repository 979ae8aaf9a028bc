#pragma once
// Writes every byte to a descriptor, retrying interrupted and partial writes. Safe in a signal
// handler; on a socket a vanished peer is EPIPE, never SIGPIPE.
#include <string_view>

namespace common {

// What the caller knows of the descriptor: `file` (one it opened as a regular file) skips the
// socket attempt, a failed system call per write.
enum class Descriptor { any, file };

// False when the descriptor refused the rest: errno is the write's, or EIO when it took nothing.
bool write_all(int fd, std::string_view bytes, Descriptor kind = Descriptor::any);

}  // namespace common
