/*
 * Replaces files through a temporary one beside the target, so a reader finds the old content or
 * the complete new one, and creates needed parent folders for the owner alone. Write failures come
 * back as errors naming the path. The two lookups answer with an empty list or no value instead.
 */
#include "launch_plan/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace dorv::launch_plan {
namespace fs = std::filesystem;

namespace {

common::Error os_error(std::string_view what, const fs::path& path, int err) {
  return common::Error{std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

}  // namespace

// Goes up until a folder exists or the path is empty, then creates downwards: "a/b" makes "a",
// then "b". Folders already there keep their mode.
common::Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error("not a folder:", dir, ENOTDIR));
  }
  if (auto parent = dir.parent_path(); parent != dir) {
    if (auto r = create_private_dirs(parent); !r) return r;
  }
  // EEXIST is accepted because another process may create the folder after the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error("cannot create", dir, errno));
  }
  return {};
}

common::Result<void> write_private_file_atomic(const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return common::fail("missing parent");
  if (auto r = create_private_dirs(parent); !r) return r;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  fs::path tmp = parent / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                           "." + std::to_string(nanos) + ".tmp");
  // O_EXCL refuses a name that already exists, even a link. The 0600 mode carries over to the
  // target with the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot create", tmp, errno));
  auto fail_with = [&](std::string_view what) {
    // Saved first, because close and unlink can change errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(what, tmp, err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_with("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the target's name does not come to stand for data not yet on
  // disk.
  if (::fsync(fd) != 0) return fail_with("cannot flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error("cannot close", tmp, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error("cannot replace", target, err));
  }
  // Make the rename itself durable.
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::vector<fs::path> list_json_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // An error midway ends the walk and keeps the paths found so far, in no set order. Temporary
  // files end in ".tmp" and are left out.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() == ".json") out.push_back(p);
  }
  return out;
}

std::optional<std::int64_t> modified_unix_nanos(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Widened before multiplying: 2 seconds and 5 nanoseconds give 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace dorv::launch_plan
