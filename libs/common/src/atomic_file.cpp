#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/write_all.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace common::atomic_file {

namespace {

constexpr int kMaxLinks = 40;
constexpr long kStaleSweepEvery = 32;

void sync_folder_of(const std::filesystem::path& target) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string_view step_name(Failure::Step s) {
  switch (s) {
    case Failure::Step::create_temp:
      return "create temporary";
    case Failure::Step::write:
      return "write";
    case Failure::Step::flush:
      return "flush";
    case Failure::Step::close:
      return "close";
    case Failure::Step::rename:
      return "rename into";
    case Failure::Step::resolve:
      return "resolve";
    case Failure::Step::read_source:
      return "read";
  }
  return "write";
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Copies the rest of `from` to `to`; false with errno set when a read or a write fails.
bool copy_fd(int from, int to) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!common::write_all(to, std::string_view(buf, static_cast<std::size_t>(n)),
                           common::Descriptor::file))
      return false;
  }
}

// `bytes`, or when `source_fd` is not -1 that file's contents, go to the open temporary `fd`,
// which then replaces `dest`.
// `dest_regular`: `dest` was a regular file when its links were resolved (scratch writes only).
common::Result<void, Failure> write_temp_and_rename(const std::filesystem::path& dest,
                                                    const std::filesystem::path& temp,
                                                    std::string_view bytes, unsigned mode, int fd,
                                                    int source_fd = -1, Sync sync = Sync::durable,
                                                    bool dest_regular = false) {
  using Step = Failure::Step;
  auto fail = [&](Step step, int err,
                  const std::filesystem::path& about) -> common::Result<void, Failure> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(Failure{step, err, about});
  };
  // The umask may have narrowed the mode; an owner-only file must not end up wider either.
  if (::fchmod(fd, mode) != 0) return fail(Step::create_temp, errno, temp);
  if (!(source_fd >= 0 ? copy_fd(source_fd, fd)
                       : common::write_all(fd, bytes, common::Descriptor::file)))
    return fail(Step::write, errno, temp);
  if (sync == Sync::durable && ::fsync(fd) != 0) return fail(Step::flush, errno, temp);
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(Step::close, errno, temp);
  if (sync == Sync::scratch) {
    // Still all or nothing for readers; only the flush to the disk is left to the system. A
    // regular file already there is swapped out and then removed rather than renamed over:
    // ext4 (auto_da_alloc) pushes a file renamed over another to the disk at once, which cost
    // every hook decision milliseconds. Whether it is a regular file is known from resolving
    // its links (a file gone since fails the exchange and is renamed onto).
    if (dest_regular &&
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlink(temp.c_str());  // the old file, under the temporary's name now
      return {};
    }
    if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(Step::rename, errno, dest);
    return {};
  }
  if (auto r = replace(temp, dest); !r) return fail(Step::rename, r.error(), dest);
  return {};
}

}  // namespace

std::string Failure::message() const {
  std::string text = std::string(step_name(step)) + " " + path.string() + ": ";
  text += error == 0 ? "failed to write whole buffer" : std::strerror(error);
  return text;
}

namespace {

void append_temp_name(std::string& out, std::string_view filename, long pid, long nanos) {
  out += '.';
  out += filename;
  out += '.';
  out += std::to_string(pid);
  out += '.';
  out += std::to_string(nanos);
  out += ".tmp";
}

}  // namespace

std::string temp_name(const std::filesystem::path& target, long pid, long nanos) {
  std::string out;
  append_temp_name(out, target.filename().native(), pid, nanos);
  return out;
}

namespace {

// destination(), and in `regular` whether what it names is a regular file.
common::Result<std::filesystem::path, Failure> resolve(const std::filesystem::path& target,
                                                       bool& regular) {
  regular = false;
  std::filesystem::path p = target;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;  // a new file, or a link to a file not made yet
      return std::unexpected(Failure{Failure::Step::resolve, errno, p});
    }
    if (!S_ISLNK(st.st_mode)) {
      regular = S_ISREG(st.st_mode);
      return p;
    }
    if (hops == kMaxLinks) return std::unexpected(Failure{Failure::Step::resolve, ELOOP, target});
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return std::unexpected(Failure{Failure::Step::resolve, errno, p});
    if (static_cast<std::size_t>(n) == sizeof buf)
      return std::unexpected(Failure{Failure::Step::resolve, ENAMETOOLONG, p});
    std::filesystem::path next(std::string(buf, static_cast<std::size_t>(n)));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
}

}  // namespace

common::Result<std::filesystem::path, Failure> destination(const std::filesystem::path& target) {
  bool regular = false;
  return resolve(target, regular);
}

common::Result<void, int> replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  sync_folder_of(to);
  return {};
}

common::Result<void, Failure> write(const std::filesystem::path& target,
                                    const std::filesystem::path& temp, std::string_view bytes,
                                    unsigned mode) {
  auto dest = destination(target);
  if (!dest) return std::unexpected(dest.error());
  const std::filesystem::path tmp = *dest == target ? temp : dest->parent_path() / temp.filename();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Failure{Failure::Step::create_temp, errno, tmp});
  return write_temp_and_rename(*dest, tmp, bytes, mode, fd);
}

namespace {

// Replaces `dest` itself (links already resolved) through a temporary named by temp_name().
common::Result<void, Failure> write_unique(const std::filesystem::path& dest,
                                           std::string_view bytes, unsigned mode, int source_fd,
                                           Sync sync = Sync::durable, bool dest_regular = false) {
  const long nanos = static_cast<long>(common::unix_ns_now() % 1000000000);
  // A scratch file is rewritten on every hook decision: reading its folder each time cost more
  // than the write, so about one scratch write in kStaleSweepEvery looks for leftovers.
  if (sync == Sync::durable || nanos % kStaleSweepEvery == 0) remove_stale_temporaries(dest);
  // The temporary sits beside the destination: its path is the destination's text up to the
  // last "/" and then temp_name() (the same file as the folder joined with that name).
  const std::string& text = dest.native();
  const auto slash = text.rfind('/');
  const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view filename = std::string_view(text).substr(cut);
  const long pid = static_cast<long>(::getpid());
  // Two threads of one process may pick the same stamp: the next one is tried.
  for (int attempt = 0;; ++attempt) {
    std::string tmp_text;
    tmp_text.reserve(text.size() + 32);
    tmp_text.append(text, 0, cut);
    append_temp_name(tmp_text, filename, pid, (nanos + attempt) % 1000000000);
    const std::filesystem::path tmp(std::move(tmp_text));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return std::unexpected(Failure{Failure::Step::create_temp, errno, tmp});
    }
    return write_temp_and_rename(dest, tmp, bytes, mode, fd, source_fd, sync, dest_regular);
  }
}

}  // namespace

common::Result<void, Failure> write(const std::filesystem::path& target, std::string_view bytes,
                                    unsigned mode, Sync sync) {
  bool regular = false;
  auto dest = resolve(target, regular);
  if (!dest) return std::unexpected(dest.error());
  return write_unique(*dest, bytes, mode, -1, sync, regular);
}

common::Result<void, Failure> copy(const std::filesystem::path& source,
                                   const std::filesystem::path& target, unsigned mode) {
  const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return std::unexpected(Failure{Failure::Step::read_source, errno, source});
  auto r = write_unique(target, {}, mode, from);
  ::close(from);
  return r;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& destination) {
  const std::filesystem::path dir =
      destination.has_parent_path() ? destination.parent_path() : std::filesystem::path(".");
  const std::string prefix = "." + destination.filename().string() + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const pid_t self = ::getpid();
  const uid_t me = ::geteuid();
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // "<pid>.<nanos>" between the prefix and ".tmp".
    std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const auto dot = middle.find('.');
    if (dot == std::string_view::npos || !all_digits(middle.substr(0, dot)) ||
        !all_digits(middle.substr(dot + 1)) || dot > 9)
      continue;
    const long pid = std::stol(std::string(middle.substr(0, dot)));
    if (pid <= 0 || pid == self) continue;  // this process's own writes may be in flight
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::filesystem::path p = dir / std::string(name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace common::atomic_file
