/*
 * Reads a whole regular file into a string and refuses anything above a byte limit. The file is
 * opened first and examined through the descriptor, so the checks apply to the very file that is
 * read, even if the path is replaced meanwhile. After the open, errors leave through one lambda
 * that closes the descriptor.
 */
#include "common/read_file.hpp"
#include "common/error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace common {

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string too_large(std::size_t limit) {
  return "larger than " + std::to_string(limit) + " bytes, the most dorv reads from such a file";
}

}  // namespace

common::Result<std::string, IoError> read_file(const std::filesystem::path& path,
                                               std::size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::for_path(path, errno));
  // The code arrives by value, so errno is saved before close can change it.
  auto fail = [&](int code, std::string detail = {}) {
    ::close(fd);
    return std::unexpected(IoError::for_path(path, code, std::move(detail)));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR, "is a folder, not a file");
  if (!S_ISREG(st.st_mode))
    return fail(EINVAL, std::string(kind_of(st.st_mode)) + ", not a regular file");
  // Refuses early, before memory is reserved; a file of exactly limit bytes passes.
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > limit)
    return fail(EFBIG, too_large(limit));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // The file may grow while it is read (and /proc reports size 0): the cap holds regardless.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, so out may briefly exceed the limit by up to one buffer.
    if (out.size() > limit) return fail(EFBIG, too_large(limit));
  }
  ::close(fd);
  return out;
}

}  // namespace common
