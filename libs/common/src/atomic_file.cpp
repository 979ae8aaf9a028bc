#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common::atomic_file {

namespace {

void sync_folder_of(const std::filesystem::path& target) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::expected<void, int> replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  sync_folder_of(to);
  return {};
}

std::expected<void, Failure> write(const std::filesystem::path& target,
                                   const std::filesystem::path& temp, std::string_view bytes,
                                   unsigned mode) {
  using Step = Failure::Step;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Failure{Step::create_temp, errno});
  auto fail = [&](Step step, int err) -> std::expected<void, Failure> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(Failure{step, err});
  };
  // The umask may have narrowed the mode; an owner-only file must not end up wider either.
  if (::fchmod(fd, mode) != 0) return fail(Step::create_temp, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Step::write, errno);
    if (n == 0) return fail(Step::write, 0);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(Step::flush, errno);
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Step::close, errno);
  if (auto r = replace(temp, target); !r) return fail(Step::rename, r.error());
  return {};
}

}  // namespace common::atomic_file
