/*
 * Adds up the bytes of the files below a folder in three depth-first walks that differ in how they
 * treat limits and errors. Each walk keeps a stack of path strings, opens the top one through
 * Listing, pushes the subfolders and adds the sizes of the rest with add_sat. Listing holds one
 * descriptor and closes it before the next folder opens, so a deep tree cannot use up descriptors.
 * The first two walks pass over what they cannot open or stat, while measure_target_dir gives up
 * on the first such entry.
 */
#include "gc/gc/cli/dir_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace dorv::gc::cli {

namespace fs = std::filesystem;

namespace {

// Stops at the largest 64-bit value instead of wrapping: 10 plus a `b` of that maximum gives the
// maximum, not 9.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// One open directory being listed; entries are examined relative to its descriptor.
class Listing {
 public:
  explicit Listing(const std::string& path) {
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link after it was put on the
    // stack.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      dir_ = ::fdopendir(fd);
      // On success the stream owns the descriptor and closedir releases it; only after a failed
      // fdopendir is it still ours to close.
      if (!dir_) ::close(fd);
    }
  }
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  bool ok() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next name other than "." and ".."; none at the end (`error` set when reading failed).
  const char* next(bool& error) {
    for (;;) {
      // readdir returns null both at the end and on failure, so errno is cleared first to tell
      // them apart.
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (!e) {
        error = errno != 0;
        return nullptr;
      }
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      type_ = e->d_type;
      return n;
    }
  }
  unsigned char type() const { return type_; }

 private:
  DIR* dir_ = nullptr;
  unsigned char type_ = DT_UNKNOWN;
};

std::string join(const std::string& dir, const char* name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  return out += name;
}

}  // namespace

std::pair<DirMeasureStatus, std::uint64_t> measure_dir_bytes(const fs::path& root,
                                                             std::uint64_t cap,
                                                             std::uint64_t budget) {
  std::vector<std::string> stack{root.string()};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    Listing l(dir);
    if (!l.ok()) continue;
    bool error = false;
    while (const char* name = l.next(error)) {
      // Checked only once a name was read: with a budget of 3, a tree of exactly three entries is
      // Complete and a fourth one ends the walk.
      if (budget == 0) return {DirMeasureStatus::BudgetExhausted, total};
      struct stat st {};
      int rc = ::fstatat(l.fd(), name, &st, AT_SYMLINK_NOFOLLOW);
      --budget;
      if (rc != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(join(dir, name));
        continue;
      }
      total = add_sat(total, static_cast<std::uint64_t>(st.st_size));
      // Bytes equal to the cap still pass. The total returned here is a lower bound, as the rest
      // is not visited.
      if (total > cap) return {DirMeasureStatus::OverCap, total};
    }
  }
  return {DirMeasureStatus::Complete, total};
}

std::uint64_t dir_size_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::vector<std::string> stack{dir.string()};
  while (!stack.empty()) {
    std::string d = std::move(stack.back());
    stack.pop_back();
    Listing l(d);
    if (!l.ok()) continue;
    bool error = false;
    while (const char* name = l.next(error)) {
      // Saves a stat where the file system reports types; others report DT_UNKNOWN, which the
      // S_ISDIR test below catches.
      if (l.type() == DT_DIR) {
        stack.push_back(join(d, name));
        continue;
      }
      // Linux listings carry no sizes: one stat of the entry itself, never of a link's target.
      struct stat st {};
      if (::fstatat(l.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(join(d, name));
        continue;
      }
      total = add_sat(total, static_cast<std::uint64_t>(st.st_size));
    }
  }
  return total;
}

std::pair<std::optional<std::uint64_t>, std::string_view> measure_target_dir(
    const fs::path& path, std::uint64_t& budget) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return {std::nullopt, errno == ENOENT ? "missing" : "unreadable"};
  if (S_ISLNK(st.st_mode)) return {std::nullopt, "symlink-skipped"};
  if (!S_ISDIR(st.st_mode)) return {std::nullopt, "not-directory"};
  std::vector<std::string> stack{path.string()};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    Listing l(dir);
    if (!l.ok()) return {std::nullopt, "unreadable"};
    bool error = false;
    while (const char* name = l.next(error)) {
      // The budget is the caller's own variable: from 10, a folder with 4 entries leaves 6 for the
      // next call.
      if (budget == 0) return {std::nullopt, "budget-exhausted"};
      --budget;
      if (::fstatat(l.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {std::nullopt, "unreadable"};
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(join(dir, name));
        continue;
      }
      total = add_sat(total, static_cast<std::uint64_t>(st.st_size));
    }
    // A listing that broke off would give too small a sum, so no number is returned at all.
    if (error) return {std::nullopt, "unreadable"};
  }
  return {total, "complete"};
}

}  // namespace dorv::gc::cli
