/*
 * Moves a file, link or folder into a freshly made folder under a trash root, either by one rename
 * or by copying it and then removing the source. A path is first split into an open parent
 * descriptor and a plain name, and the later steps work relative to descriptors, so a path that is
 * swapped midway does not redirect them. The copy notes the identity of what it took in a set, and
 * the removal deletes only entries found in that set, so the copy has to finish and be synced
 * first. A failed move takes its trash folder away again, while source entries that could not be
 * removed are reported beside a successful result. The volume and mount helpers work on text
 * alone, and the only state shared between calls is the name counter.
 */
#include "core/daemon/activity.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/core.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/ascii.hpp"
#include "common/read_file.hpp"
#include "common/write_all.hpp"
#include "core/gc/delete_audit.hpp"
#include "core/rm_tool/remove_tree.hpp"

namespace dorv::daemon::activity {

namespace fs = std::filesystem;

namespace {

// Bounds the loop in create_unique_dir. Each try draws a new counter value and clock reading, so a
// name that is taken normally gives way to another one on the next try.
constexpr int kUniqueAttempts = 32;

// The default argument is evaluated at each call, so it picks up errno as it stands there. Call it
// before close() or anything else that may overwrite errno.
std::error_code errno_code(int e = errno) {
  return std::error_code(e, std::generic_category());
}

TrashMoveError io(std::string op, fs::path path, std::error_code error) {
  TrashMoveError e;
  e.kind = TrashMoveError::Kind::Io;
  e.op = std::move(op);
  e.path = std::move(path);
  e.error = error;
  return e;
}

// Both labels come from the path text, not from the devices, so they serve the message only and
// decide nothing.
TrashMoveError cross_volume(const fs::path& source, const fs::path& trash_root) {
  TrashMoveError e;
  e.kind = TrashMoveError::Kind::CrossVolume;
  e.source = source;
  e.trash_root = trash_root;
  e.source_volume = volume_label(source);
  e.trash_volume = volume_label(trash_root);
  return e;
}

// Keeps names apart when two moves in this process read the same clock value. Relaxed order is
// enough because only the distinct values matter and no other data is published through it.
std::atomic<std::uint32_t> g_counter{0};

// Makes the unique folder inside the open trash root; returns its name.
common::Result<std::string, TrashMoveError> create_unique_dir(int root_fd, const fs::path& root) {
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    const std::uint64_t ns = common::unix_ns_now();
    const std::uint64_t secs = ns / 1'000'000'000;
    const auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    std::uint32_t counter = g_counter.fetch_add(1, std::memory_order_relaxed);
    std::string name = utc_stamp(secs) + "-" +
                       unique_suffix(static_cast<std::uint32_t>(::getpid()), counter, secs, nanos);
    // mkdirat both tests and claims the name in one step, so two processes cannot end up with the
    // same folder. Only EEXIST is worth another try; any other error would repeat.
    if (::mkdirat(root_fd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return std::unexpected(io("create_dir", root / name, errno_code()));
  }
  auto e = io("create unique trash dir", root, std::make_error_code(std::errc::file_exists));
  e.error_text = "could not allocate a unique trash directory";
  return std::unexpected(e);
}

// Reads the whole listing before the caller acts, so that deleting or creating entries does not
// disturb the walk. On a read error the names found so far come back together with ec, so callers
// must check both.
std::vector<std::string> dir_names(int fd, std::error_code& ec) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so a duplicate is handed over and the caller
  // keeps fd. The duplicate shares its read position with fd, so a second listing through the same
  // fd would start at the end.
  int copy = ::dup(fd);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    ec = errno_code();
    if (copy >= 0) ::close(copy);
    return names;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again here because handling the name may have set it.
    errno = 0;
  }
  if (errno != 0) ec = errno_code();
  ::closedir(d);
  return names;
}

// Gives the identity that copy and removal compare. For a regular file, size and modification time
// join device and inode, so a later edit no longer matches: a time of 1 s and 500 ns becomes
// 1000000500. Other types keep -1 in both, since a folder's time changes as its own children are
// removed.
CopiedEntry entry_of(const struct stat& st) {
  CopiedEntry e{st.st_dev, st.st_ino, -1, -1};
  if (S_ISREG(st.st_mode)) {
    e.size = st.st_size;
    e.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return e;
}

// Copies one regular file to a name that must not exist yet. A failure may leave a partial target
// behind; move_entry_to_unique_trash_dir then removes the whole trash folder.
common::Result<void, TrashMoveError> copy_file_at(int src_fd, const std::string& src_name,
                                                  struct stat st, int dst_fd,
                                                  const std::string& dst_name,
                                                  const fs::path& shown, CopiedEntries* copied) {
  int in = ::openat(src_fd, src_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(io("copy", shown, errno_code()));
  // The file that is read is the one recorded, as it was when the reading began.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // If fstat failed, st still holds the regular file's data passed in and errno has the reason.
    // If it succeeded but shows another type, errno says nothing useful, so EINVAL stands in.
    auto e = errno_code(S_ISREG(st.st_mode) ? errno : EINVAL);
    ::close(in);
    return std::unexpected(io("copy", shown, e));
  }
  // O_EXCL refuses a target that is already there, and 0600 keeps the content private to the owner
  // until the source's mode is applied after the last write.
  int out = ::openat(dst_fd, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
  if (out < 0) {
    auto e = errno_code();
    ::close(in);
    return std::unexpected(io("copy", shown, e));
  }
  bool ok = true;
  int err = 0;
  // copy_file_range first (it may clone or splice in the kernel), plain read/write when the
  // file systems do not support it.
  bool use_range = true;
  std::array<char, 1 << 16> buf{};
  for (;;) {
    if (use_range) {
      // Null offsets make the call use and advance both descriptors' own positions. If a later
      // call has to fall back, read and write therefore go on where the last range ended, without
      // repeating or skipping bytes.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        use_range = false;
        continue;
      }
      ok = false;
      err = errno;
      break;
    }
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!common::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      ok = false;
      err = errno;
      break;
    }
  }
  // Mode and times come after the data because writing changes the modification time and can clear
  // set-id bits. Their results are not checked, so a file system that refuses them does not fail
  // the copy.
  if (ok) {
    ::fchmod(out, st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  ::close(in);
  // Some file systems report a failed write only at close, so this result counts too. The test of
  // ok keeps an earlier error from being replaced.
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return std::unexpected(io("copy", shown, errno_code(err)));
  // Recorded only after success, with the size and time from before the first read. A file changed
  // during the copy then differs from its record, and remove_copied_at leaves it in place.
  if (copied) copied->insert(entry_of(st));
  return {};
}

// Copies one entry by its type and calls itself for the children of a folder, holding two
// descriptors open per level. The value of device is that of the top item and stays the same all
// the way down; shown only feeds error messages and paths.
common::Result<void, TrashMoveError> copy_entry(int src_fd, const std::string& src_name, int dst_fd,
                                                const std::string& dst_name, const fs::path& shown,
                                                dev_t device, CopiedEntries* copied) {
  struct stat st {};
  if (::fstatat(src_fd, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io("stat", shown, errno_code()));
  if (S_ISLNK(st.st_mode)) {
    // The extra byte proves that the target was read whole: a 10-byte target gets an 11-byte
    // buffer, and 10 < 11 ends the loop. A completely filled buffer may mean truncation, so it is
    // doubled and read again. Where the size is given as 0, the start is 256 bytes.
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
      ssize_t n = ::readlinkat(src_fd, src_name.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(io("copy", shown, errno_code()));
      if (static_cast<std::size_t>(n) < target.size()) {
        target[static_cast<std::size_t>(n)] = '\0';
        break;
      }
      target.resize(target.size() * 2);
    }
    // The link's text is copied unchanged and never followed, so a relative target is now resolved
    // from the trash folder.
    if (::symlinkat(target.data(), dst_fd, dst_name.c_str()) != 0)
      return std::unexpected(io("copy", shown, errno_code()));
    if (copied) copied->insert(entry_of(st));
    return {};
  }
  if (S_ISREG(st.st_mode))
    return copy_file_at(src_fd, src_name, st, dst_fd, dst_name, shown, copied);
  // A FIFO is made anew rather than opened, since opening one can block until another process
  // takes the other end.
  if (S_ISFIFO(st.st_mode)) {
    if (::mkfifoat(dst_fd, dst_name.c_str(), st.st_mode & 07777) != 0)
      return std::unexpected(io("copy", shown, errno_code()));
    if (copied) copied->insert(entry_of(st));
    return {};
  }
  if (!S_ISDIR(st.st_mode))  // sockets and devices cannot be carried over
    return std::unexpected(io("copy", shown, std::make_error_code(std::errc::not_supported)));
  if (st.st_dev != device)  // a mount point below the item: its files are not the item's
    return std::unexpected(io("copy", shown, std::make_error_code(std::errc::cross_device_link)));
  int in = ::openat(src_fd, src_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return std::unexpected(io("read_dir", shown, errno_code()));
  if (struct stat opened{}; ::fstat(in, &opened) == 0) st = opened;  // the folder listed
  // Checked again because st now describes the folder really opened, which may not be the one seen
  // by name a moment earlier.
  if (st.st_dev != device) {
    ::close(in);
    return std::unexpected(io("copy", shown, std::make_error_code(std::errc::cross_device_link)));
  }
  // Owner-only while it is being filled, and writable by the owner even when the source folder is
  // read-only.
  if (::mkdirat(dst_fd, dst_name.c_str(), 0700) != 0) {
    auto e = errno_code();
    ::close(in);
    return std::unexpected(io("create_dir_all", shown, e));
  }
  int out = ::openat(dst_fd, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) {
    auto e = errno_code();
    ::close(in);
    return std::unexpected(io("create_dir_all", shown, e));
  }
  std::error_code list_error;
  auto names = dir_names(in, list_error);
  common::Result<void, TrashMoveError> result;
  if (list_error) result = std::unexpected(io("read_dir", shown, list_error));
  // The first failure ends the loop and travels up through each level, so an incomplete folder is
  // neither given its final mode nor recorded as copied.
  for (const auto& n : names) {
    if (!result) break;
    result = copy_entry(in, n, out, n, shown / n, device, copied);
  }
  if (result) {
    // The folder's own mode last, so a read-only source folder still received its children.
    ::fchmod(out, st.st_mode & 07777);
    // Creating children changes the folder's modification time, so the source's times can be set
    // only once all of them are in.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    if (copied) copied->insert(entry_of(st));
  }
  ::close(in);
  ::close(out);
  return result;
}

// Removes `name` of `dir_fd` when it is what the copy took; what is not is added to `left`.
// True when the entry is gone.
bool remove_copied_at(int dir_fd, const std::string& name, const fs::path& shown,
                      const CopiedEntries& copied, std::vector<fs::path>& left) {
  struct stat st {};
  // An entry that has already vanished counts as gone. With any other error the answer is false.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Anything that arrived or was replaced after the copy, or a file edited since, has no matching
  // record and is kept, because the trash does not hold that content.
  if (!copied.contains(entry_of(st))) {
    left.push_back(shown);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    left.push_back(shown);
    return false;
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened {};
  // The name could have been given to another folder between the check and the open, so the opened
  // one must have the same device and inode before its children are touched.
  if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    if (fd >= 0) ::close(fd);
    left.push_back(shown);
    return false;
  }
  // A read-only folder (copied as such) still lets its copied children go.
  if ((opened.st_mode & 0300) != 0300) ::fchmod(fd, (opened.st_mode & 07777) | 0700);
  std::error_code ec;
  bool all = true;
  // The recursive call stands before "&& all" so that it still runs after a sibling was left in
  // place; the other way round, the first leftover would stop the cleaning.
  for (const auto& n : dir_names(fd, ec))
    all = remove_copied_at(fd, n, shown / n, copied, left) && all;
  ::close(fd);
  if (ec) all = false;
  // A folder that still holds what was left in place stays too; the entries inside say why.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (all) left.push_back(shown);  // something new arrived after the listing
  return false;
}

}  // namespace

std::string TrashMoveError::message() const {
  switch (kind) {
    case Kind::NoBaseName:
      return path.string() + " has no basename to trash";
    case Kind::CrossVolume:
      return fmt::format(
          "{} is on volume {}, trash root {} is on {}. Pass --cross-volume to copy + best-effort "
          "remove instead.",
          source.string(), source_volume, trash_root.string(), trash_volume);
    case Kind::Io:
      break;
  }
  // An explicit error_text wins over the system's wording, as in "rename /a/b: it holds the mount
  // point /a/b/c; unmount it first".
  return fmt::format("{} {}: {}", op, path.string(),
                     error_text.empty() ? error.message() : error_text);
}

std::string utc_stamp(std::uint64_t unix_seconds) {
  return common::utc_timestamp(static_cast<std::int64_t>(unix_seconds), /*basic=*/true);
}

// Mixes the inputs with the SplitMix64 steps, so that seeds differing in a few bits give unlike
// suffixes. The same inputs give the same result. Only the low 24 bits are kept, as six hex digits
// padded with zeros (0xab12 gives "00ab12"), so two seeds can collide and create_unique_dir has to
// be ready to retry.
std::string unique_suffix(std::uint32_t pid, std::uint32_t counter, std::uint64_t seconds,
                          std::uint32_t nanos) {
  // The casts widen pid and counter before the shift, so no high bits are lost. The product with
  // the seconds may wrap, which is well defined for unsigned values and harmless in a seed.
  std::uint64_t seed = (static_cast<std::uint64_t>(pid) << 24) ^
                       (static_cast<std::uint64_t>(counter) << 17) ^
                       (seconds * 1'000'000'000ULL + nanos);
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return fmt::format("{:06x}", z & 0xFFFFFF);
}

namespace {
// Takes the text after the leading backslashes and keeps the first two parts in lower case:
// "Srv\Share\dir" gives "\\srv\share". Without a separator, or with either part empty, there is no
// key.
std::optional<std::string> unc_key(std::string_view v) {
  auto sep = v.find('\\');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string server = common::ascii::lower(v.substr(0, sep));
  auto rest = v.substr(sep + 1);
  std::string share = common::ascii::lower(rest.substr(0, rest.find('\\')));
  if (server.empty() || share.empty()) return std::nullopt;
  return "\\\\" + server + "\\" + share;
}
}  // namespace

// Derives a comparable volume name from the text of a Windows-style path without touching the
// disk. "c:\x" and "\\?\C:\x" both give "C:", and "\\?\UNC\Srv\Share\x" gives the same key as
// "\\srv\share". A path such as "/home/x" has no key.
std::optional<std::string> volume_key(const fs::path& path) {
  const std::string s = path.string();
  std::string_view v(s);
  bool verbatim = false;
  if (v.starts_with("\\\\?\\") || v.starts_with("\\\\.\\")) {
    verbatim = true;
    v.remove_prefix(4);
    if (v.size() >= 4 && common::ascii::iequals(v.substr(0, 4), "unc\\"))
      return unc_key(v.substr(4));
  }
  if (v.size() >= 2 && v[1] == ':' && common::ascii::is_alpha(v[0]))
    return std::string(1, common::ascii::to_upper(v[0])) + ":";
  if (verbatim) {
    // Another verbatim or device form: the prefix exactly as written.
    auto end = v.find('\\');
    // The 4 restores the prefix removed from v: for "\\.\pipe\x" the separator is at 4 in
    // "pipe\x", so the first 8 characters, "\\.\pipe", are kept.
    return s.substr(0, 4 + (end == std::string_view::npos ? v.size() : end));
  }
  if (!v.starts_with("\\\\")) return std::nullopt;
  return unc_key(v.substr(2));
}

// True only when both keys are known and differ. An unknown key means "not known to differ", and
// the rename itself then finds out through EXDEV.
bool on_different_volumes(const fs::path& a, const fs::path& b) {
  auto ka = volume_key(a);
  auto kb = volume_key(b);
  return ka && kb && *ka != *kb;
}

// Always yields some text for a message: the key if there is one, "/" for an absolute path here,
// else the first component, so "a/b" gives "a".
std::string volume_label(const fs::path& path) {
  if (auto k = volume_key(path)) return k->empty() ? "unknown" : *k;
  if (path.empty()) return "unknown";
  auto first = *path.begin();
  // The root as this platform writes it ("\\" there, "/" here).
  if (path.has_root_directory() && first == path.root_directory()) return first.string();
  std::string s = first.string();
  return s.empty() ? "unknown" : s;
}

common::Result<void, TrashMoveError> copy_tree_at(int src_fd, const std::string& src_name,
                                                  int dst_fd, const std::string& dst_name,
                                                  const fs::path& shown, CopiedEntries* taken) {
  struct stat st {};
  if (::fstatat(src_fd, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io("stat", shown, errno_code()));
  // The item's own device sets the boundary, so a different file system mounted anywhere below it
  // makes the copy fail instead of being pulled in.
  auto copied = copy_entry(src_fd, src_name, dst_fd, dst_name, shown, st.st_dev, taken);
  if (!copied) return copied;
  // The copy must be on disk before the source goes.
  if (::syncfs(dst_fd) != 0) return std::unexpected(io("sync", shown, errno_code()));
  return {};
}

std::vector<fs::path> remove_moved_source_at(int parent_fd, const std::string& name,
                                             const fs::path& shown, const CopiedEntries& copied) {
  // The audit event is written before the first deletion, so the log has an entry even if the
  // removal is interrupted.
  if (auto log = gc::delete_audit::audit_log_path())
    gc::delete_audit::append_audit_event(*log, "delete", "trash.cross-volume-source", shown,
                                         "trash move completed");
  std::vector<fs::path> left;
  remove_copied_at(parent_fd, name, shown, copied, left);
  return left;
}

namespace {

// A mount point field of mountinfo: spaces, tabs, new lines and backslashes come as octal.
std::string unescape_mount_field(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded: "\040" is 0*64 + 4*8 + 0 = 32, a
    // space. Any other backslash is copied as it stands.
    if (f[i] == '\\' && i + 3 < f.size() &&
        f.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
      out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

}  // namespace

// Returns the first listed mount strictly inside dir, by text comparison, so dir must be spelled
// as the table spells it. A mount on dir itself is not reported.
std::optional<fs::path> mount_point_below(std::string_view mountinfo, const fs::path& dir) {
  const std::string prefix = dir.lexically_normal().string();
  if (prefix.empty()) return std::nullopt;
  // The closing slash stops "/a/bc" from passing as something below "/a/b". The root already ends
  // in one and gets no second.
  const std::string below = prefix.ends_with('/') ? prefix : prefix + "/";
  while (!mountinfo.empty()) {
    auto nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    // The line is cut off before it is parsed, so skipping a short line below still moves the loop
    // forward.
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    // id parent major:minor root mount-point ...: the fifth field.
    std::size_t at = 0;
    // Each round steps past one space: in "36 35 98:0 / /mnt/x rw" the position goes 3, 6, 11, 13,
    // where "/mnt/x" begins. A line with fewer fields ends with npos and is skipped.
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    auto end = line.find(' ', at);
    std::string point = unescape_mount_field(
        line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (point.size() > below.size() && point.starts_with(below)) return fs::path(point);
  }
  return std::nullopt;
}

// Expects parent_fd to be open on parent and name to be a single component; the caller keeps and
// closes the descriptor. With allow_copy the item is copied without trying a rename, otherwise it
// is only renamed.
common::Result<TrashMove, TrashMoveError> move_entry_to_unique_trash_dir(int parent_fd,
                                                                         const fs::path& parent,
                                                                         const std::string& name,
                                                                         const fs::path& trash_root,
                                                                         bool allow_copy) {
  const fs::path source = parent / name;
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io("stat", source, errno_code()));
  std::error_code ec;
  fs::create_directories(trash_root, ec);
  if (ec) return std::unexpected(io("create_dir_all", trash_root, ec));
  // The returned trash paths are built from this root, so it is made absolute to keep them valid
  // after a change of working directory.
  fs::path root = trash_root.is_absolute() ? trash_root : fs::absolute(trash_root, ec);
  if (ec) return std::unexpected(io("resolve", trash_root, ec));
  if (!allow_copy && on_different_volumes(source, root))
    return std::unexpected(cross_volume(source, root));
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::unexpected(io("create_dir_all", trash_root, errno_code()));
  auto unique = create_unique_dir(root_fd, root);
  if (!unique) {
    ::close(root_fd);
    return std::unexpected(unique.error());
  }
  const fs::path trash_dir = root / *unique;
  int unique_fd =
      ::openat(root_fd, unique->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  common::Result<void, TrashMoveError> moved;
  bool copied = false;
  std::vector<fs::path> left_in_place;
  if (unique_fd < 0) {
    moved = std::unexpected(io("create_dir", trash_dir, errno_code()));
  } else if (!allow_copy) {
    // A rename would carry a live mount along into the trash: refused, as a copy refuses it.
    std::optional<fs::path> mount;
    if (S_ISDIR(st.st_mode)) {
      std::error_code rec;
      // The mount table lists resolved paths, while parent may run through links. The descriptor's
      // entry in /proc gives the real location; if it cannot be read, parent is used as given.
      auto real_parent = fs::read_symlink("/proc/self/fd/" + std::to_string(parent_fd), rec);
      if (auto table = common::read_file("/proc/self/mountinfo", 16 * common::kMiB); table)
        mount = mount_point_below(*table, (rec ? parent : real_parent) / name);
    }
    if (mount) {
      auto e = io("rename", source, std::make_error_code(std::errc::device_or_resource_busy));
      e.error_text = "it holds the mount point " + mount->string() + "; unmount it first";
      moved = std::unexpected(e);
    } else if (::renameat(parent_fd, name.c_str(), unique_fd, name.c_str()) != 0) {
      // A rename cannot cross file systems, so EXDEV becomes the CrossVolume error, whose message
      // names the option that allows a copy.
      if (errno == EXDEV)
        moved = std::unexpected(cross_volume(source, root));
      else
        moved = std::unexpected(io("rename", source, errno_code()));
    }
  } else {
    CopiedEntries taken;
    moved = copy_tree_at(parent_fd, name, unique_fd, name, source, &taken);
    // The source is touched only after the copy has succeeded and been synced. Whatever stays
    // behind is listed in the result and does not turn the move into a failure.
    if (moved) {
      copied = true;
      left_in_place = remove_moved_source_at(parent_fd, name, source, taken);
    }
  }
  if (!moved) {
    // Nothing of a failed move stays in the trash; the source was not touched.
    rm_tool::remove_tree_at(root_fd, *unique, trash_dir,
                            [](const fs::path&, const std::error_code&) {});
  }
  if (unique_fd >= 0) ::close(unique_fd);
  ::close(root_fd);
  if (!moved) return std::unexpected(moved.error());
  return TrashMove{source.string(), trash_dir, trash_dir / name, copied, std::move(left_in_place)};
}

common::Result<TrashMove, TrashMoveError> move_to_unique_trash_dir(const fs::path& source,
                                                                   const fs::path& trash_root,
                                                                   bool allow_copy) {
  std::error_code ec;
  fs::path abs = source.is_absolute() ? source : fs::absolute(source, ec);
  if (ec) return std::unexpected(io("resolve", source, ec));
  // A trailing separator names the same entry; the move takes the entry itself, never what a
  // link points to.
  while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) return std::unexpected(io("stat", abs, errno_code()));
  std::string name = abs.filename().string();
  // The root has no name within a parent, and "." or ".." names a folder by position rather than
  // by its own entry, so none of them can be moved by name.
  if (name.empty() || name == "." || name == ".." || !abs.has_relative_path()) {
    TrashMoveError e;
    e.kind = TrashMoveError::Kind::NoBaseName;
    e.path = abs;
    return std::unexpected(e);
  }
  fs::path parent = abs.parent_path();
  // O_PATH needs no read permission on the parent and is enough for the calls made relative to it.
  // It also pins the folder, so renaming it meanwhile does not lead the move elsewhere.
  int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return std::unexpected(io("stat", abs, errno_code()));
  auto r = move_entry_to_unique_trash_dir(parent_fd, parent, name, trash_root, allow_copy);
  ::close(parent_fd);
  return r;
}

// The record's path is the unique trash folder, not the item inside it, and agent_id carries the
// source path. A missing time is stored as 0.
CreatedPathRecord new_trash_insert_op(const TrashMove& move,
                                      std::optional<std::uint64_t> created_unix) {
  CreatedPathRecord r;
  r.kind = "trash";
  r.path = move.trash_dir.string();
  r.agent_id = move.source;
  r.created_unix = created_unix.value_or(0);
  return r;
}

}  // namespace dorv::daemon::activity
