#include "core/wendl_activate/alias_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace dorv::wendl_activate {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_full(int fd, char* buf, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Byte-for-byte comparison of two open files of equal size.
bool same_bytes(int a, int b) {
  static constexpr std::size_t kChunk = 1 << 16;
  std::string x(kChunk, '\0'), y(kChunk, '\0');
  for (;;) {
    std::size_t ga = 0, gb = 0;
    if (!read_full(a, x.data(), kChunk, ga) || !read_full(b, y.data(), kChunk, gb)) return false;
    if (ga != gb || std::memcmp(x.data(), y.data(), ga) != 0) return false;
    if (ga < kChunk) return true;
  }
}

// The copy keeps the target's modification time, as the other platforms' copies do.
void copy_mtime(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

std::error_code make_temp(AliasMethod m, const fs::path& target, const fs::path& tmp) {
  std::error_code ec;
  switch (m) {
    case AliasMethod::HardLink:
      fs::create_hard_link(target, tmp, ec);
      break;
    case AliasMethod::Symlink:
      fs::create_symlink(target, tmp, ec);
      break;
    case AliasMethod::Copy:
      fs::copy_file(target, tmp, fs::copy_options::overwrite_existing, ec);
      if (!ec) copy_mtime(target, tmp);
      break;
    case AliasMethod::AlreadyCurrent:
      ec = std::make_error_code(std::errc::invalid_argument);
      break;
  }
  return ec;
}

}  // namespace

std::string alias_temp_name(const fs::path& alias) {
  return "." + alias.filename().string() + "." + std::to_string(::getpid()) + "." +
         std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
}

bool alias_is_current(const fs::path& canonical_target, const fs::path& alias) {
  struct stat t {
  }, a{}, al{};
  if (::stat(canonical_target.c_str(), &t) == 0 && ::stat(alias.c_str(), &a) == 0 &&
      t.st_dev == a.st_dev && t.st_ino == a.st_ino)
    return true;
  if (::lstat(alias.c_str(), &al) != 0) return false;
  // A link to anything but the target is stale, whatever it points at.
  if (S_ISLNK(al.st_mode)) return false;
  if (!S_ISREG(al.st_mode) || ::stat(canonical_target.c_str(), &t) != 0) return false;
  if (al.st_size != t.st_size) return false;
  // A copy must also carry the target's execute bits, or the alias would not run.
  if ((al.st_mode & 0111) != (t.st_mode & 0111)) return false;
  Fd x{::open(canonical_target.c_str(), O_RDONLY | O_CLOEXEC)};
  Fd y{::open(alias.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (x.fd < 0 || y.fd < 0) return false;
  return same_bytes(x.fd, y.fd);
}

common::Result<AliasMethod, AliasError> install_alias_link(
    const fs::path& target, const fs::path& alias, const std::vector<AliasMethod>& methods) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(target, ec);
  if (ec) return std::unexpected(AliasError{ec, {}});
  if (alias_is_current(canonical, alias)) return AliasMethod::AlreadyCurrent;
  const fs::path parent = alias.parent_path();
  if (parent.empty() || !alias.has_filename())
    return std::unexpected(
        AliasError{std::make_error_code(std::errc::invalid_argument), "alias path has no parent"});
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(AliasError{ec, {}});
  AliasError pending{std::make_error_code(std::errc::invalid_argument), "no link method allowed"};
  for (AliasMethod m : methods) {
    const fs::path tmp = parent / alias_temp_name(alias);
    fs::remove(tmp, ec);
    ec = make_temp(m, canonical, tmp);
    if (!ec) {
      fs::rename(tmp, alias, ec);
      if (!ec) return m;
    }
    pending = AliasError{ec, {}};
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return std::unexpected(pending);
}

}  // namespace dorv::wendl_activate
