#include "common/write_all.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace common {

bool write_all(int fd, std::string_view bytes, Descriptor kind) {
  // A socket whose peer went away is an EPIPE here, not a SIGPIPE that ends the process.
  bool socket = kind == Descriptor::any;
  while (!bytes.empty()) {
    ssize_t n = -1;
    if (socket) {
      n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(fd, bytes.data(), bytes.size());
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace common
