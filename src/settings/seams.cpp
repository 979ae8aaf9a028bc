#include "settings/seams.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/core.h>

#include "common/env.hpp"

namespace dorv::settings::seam {

std::optional<std::filesystem::path> home_dir() {
  if (auto v = common::env::get_nonempty("USERPROFILE")) return std::filesystem::path(*v);
  if (auto v = common::env::get_nonempty("HOME")) return std::filesystem::path(*v);
  return std::nullopt;
}

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
}  // namespace

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  unsigned char rnd[8] = {};
  if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) {
    for (auto& b : rnd) b = static_cast<unsigned char>(::getpid());
  }
  std::string suffix;
  for (auto b : rnd) suffix += fmt::format("{:02x}", b);
  auto tmp = dir / fmt::format(".{}.{}.tmp", target.filename().string(), suffix);
  // Keep the mode of a file the user already has; a new one is owner-only.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace dorv::settings::seam
