/*
 * Gives each build of the executable its own folder under the versions folder, named by version
 * and content hash, and keeps an image of the executable there. ensure_version_image drives the
 * work under one exclusive lock: it names the folder, installs the image if needed, stamps its
 * use, takes a shared lease and then clears out other folders. The leases decide what may be
 * removed, since removal first needs an exclusive lock on the same file. Hashes are cached per
 * home and per user, because the name is needed at each start.
 */
#include "entry/version_dir.hpp"

#include "core/wendl_activate/alias_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/error.hpp"
#include "common/private_dir.hpp"
#include "common/read_file.hpp"
#include "common/version.hpp"
#include "core/file_lock.hpp"
#include "core/state_paths.hpp"
#include "vantor_api/sha256.hpp"
#include "vantor_api/temp.hpp"

namespace dorv::version_dir {
namespace fs = std::filesystem;
namespace {

// Reads errno, so it has to be called before another system call can overwrite the value.
std::string errno_text(std::string_view what, const fs::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// Drops trailing line breaks and spaces first, so a stamp edited by hand still parses.
std::optional<std::int64_t> parse_secs(std::string_view t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r'))
    t.remove_suffix(1);
  return common::parse_decimal<std::int64_t>(t, common::LeadingPlus::allowed);
}

// A read error becomes an empty result, so callers treat an unreadable stamp or cache entry like a
// missing one.
std::optional<std::string> read_small(const fs::path& p) {
  auto bytes = common::read_file(p, 64 * common::kKiB);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Maps a version folder to the open descriptor of its .lease file. The lock lasts as long as that
// descriptor, so an entry may be dropped only together with closing it.
struct LeaseTable {
  std::mutex mu;
  std::map<fs::path, int> fds;
};
LeaseTable& leases() {
  static auto* t = new LeaseTable();  // handles stay open until the process exits
  return *t;
}

// Compares device and inode, which makes two hard links to one file equal. If either path cannot
// be read the answer is false.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

fs::path versions_dir(const fs::path& home) {
  return home / ".dorv" / "state" / "versions";
}

namespace {

// Where every home of this user finds a file's hash: keyed by the file itself and checked against
// its size, modification and change times (a change time cannot be set back). A fresh home (a test,
// a second profile) would otherwise hash the whole executable again at its first start.
std::optional<fs::path> shared_hash_entry(const struct stat& st) {
  auto own = state_paths::private_user_subdir(vantor_api::platform::fs::system_temp_dir());
  if (!own) return std::nullopt;
  return *own / "image-hash" / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino));
}

// An entry is the fingerprint, a space and the hash. The fingerprint contains spaces itself, so
// the split is at the last one. A hash shorter than 16 characters is refused, since
// sync_version_image takes that many for the folder name: in "10 20 abc" the fingerprint may
// match, but the entry still counts as missing.
std::optional<std::string> cached_entry(const fs::path& entry, std::string_view fingerprint) {
  auto text = read_small(entry);
  if (!text) return std::nullopt;
  auto sp = text->rfind(' ');
  if (sp == std::string::npos || text->substr(0, sp) != fingerprint || text->size() - sp <= 16)
    return std::nullopt;
  return text->substr(sp + 1);
}

std::int64_t nanos(const struct timespec& t) {
  std::int64_t n = std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  return n < 0 ? 0 : n;
}

// The SHA-256 of `file` in hex, kept in `.image-hash` under its path and keyed by its size and
// modification time, so an unchanged file is read once, not at every start.
common::Result<std::string> cached_file_hash(const fs::path& versions, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return common::fail(errno_text("cannot read", file));
  // Taken before the file is hashed, so a change made in the meantime shows up as a different
  // modification time at the next lookup.
  std::string fingerprint = std::to_string(st.st_size) + " " + std::to_string(nanos(st.st_mtim));
  // The path is hashed to get a flat file name without separators.
  auto cache = versions / ".image-hash" / vantor_api::hash::sha256::hash_hex(file.string());
  if (auto h = cached_entry(cache, fingerprint)) return *h;
  const auto shared = shared_hash_entry(st);
  const std::string shared_fingerprint = std::to_string(st.st_size) + " " +
                                         std::to_string(nanos(st.st_mtim)) + " " +
                                         std::to_string(nanos(st.st_ctim));
  std::optional<std::string> h;
  if (shared) h = cached_entry(*shared, shared_fingerprint);
  if (!h) {
    auto computed = vantor_api::hash::sha256::hash_file(file);
    if (!computed) return common::fail("cannot hash " + file.string());
    h = std::move(*computed);
    // Only caches: a write that fails costs a later start a hash, nothing more.
    if (shared)
      (void)state_paths::write_file_atomic(*shared, shared_fingerprint + " " + *h,
                                           common::atomic_file::Sync::scratch);
  }
  std::error_code ec;
  // sync_version_image can run before the versions folder exists, and then nothing is stored in
  // the home. A hash found in the shared cache is copied here as well.
  if (fs::is_directory(versions, ec))
    (void)state_paths::write_file_atomic(cache, fingerprint + " " + *h);
  return *h;
}

// The image already holds this build: the same file, or one of the same size and content (a copy
// made on an earlier start when the home is on another file system than the executable).
bool image_holds(const fs::path& versions, const fs::path& image, const fs::path& exe,
                 std::string_view exe_hash) {
  if (same_file(exe, image)) return true;
  struct stat si {
  }, se{};
  if (::lstat(image.c_str(), &si) != 0 || !S_ISREG(si.st_mode)) return false;
  if (::stat(exe.c_str(), &se) != 0 || si.st_size != se.st_size) return false;
  auto h = cached_file_hash(versions, image);
  return h && *h == exe_hash;
}

// Moves a version folder aside and removes it when no process holds its lease. False when it is
// in use or could not be moved.
bool remove_unleased_version(const fs::path& versions, const fs::path& folder) {
  int fd = ::open((folder / ".lease").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto got = file_lock::try_lock(fd, file_lock::Mode::exclusive);
  ::close(fd);
  if (!got || !*got) return false;
  std::error_code ec;
  // The .gc- prefix lets a later gc_old_versions sweep up what an interrupted removal left behind,
  // which is why the result of remove_all is not checked.
  auto moved = versions / (".gc-" + folder.filename().string() + "-" + std::to_string(::getpid()));
  fs::rename(folder, moved, ec);
  if (ec) return false;
  fs::remove_all(moved, ec);
  return true;
}

// Earlier builds of this same version are superseded by the current one: their folders go now,
// not two days later, unless a process still runs from them.
void remove_older_builds(const fs::path& versions, const fs::path& current) {
  const std::string prefix = "v" + std::string(common::kVersion) + "-";
  std::error_code ec;
  std::vector<fs::path> older;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code e2;
    // For version 1.2.3 the prefix has 7 characters, so only names of 23 fit. That keeps out a
    // folder of 1.2.3-rc1, which starts the same but is 27 long.
    if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) continue;
    if (!it->is_directory(e2) || it->is_symlink(e2) || it->path().compare(current) == 0) continue;
    older.push_back(it->path());
  }
  // Removal waits until the listing is done, because it renames entries in the folder being read.
  for (const auto& folder : older) (void)remove_unleased_version(versions, folder);
}

}  // namespace

// Works out the folder for this executable without creating it. Equal content gives an equal name,
// and a rebuilt executable of the same version gets another one.
common::Result<fs::path> sync_version_image(const fs::path& home, const fs::path& exe) {
  auto versions = versions_dir(home);
  auto hash = cached_file_hash(versions, exe);
  if (!hash) return std::unexpected(hash.error());
  return versions / ("v" + std::string(common::kVersion) + "-" + hash->substr(0, 16));
}

common::Result<void> install_alias_link(const fs::path& source, const fs::path& dest,
                                        const std::vector<LinkMethod>& methods) {
  // Keeps the caller's order; ensure_version_image names the hard link before the copy.
  std::vector<wendl_activate::AliasMethod> allowed;
  for (auto m : methods)
    allowed.push_back(m == LinkMethod::copy ? wendl_activate::AliasMethod::Copy
                                            : wendl_activate::AliasMethod::HardLink);
  if (auto r = wendl_activate::install_alias_link(source, dest, allowed); !r)
    return common::fail("cannot install " + dest.string() + ": " + r.error().message());
  return {};
}

common::Result<void> touch_last_used(const fs::path& v, std::int64_t secs) {
  auto target = v / "last-used";
  if (auto w = state_paths::write_file_atomic(target, std::to_string(secs)); !w)
    return common::fail("cannot write " + target.string() + ": " + w.error().message());
  return {};
}

// Marks the version as in use by this process. The lock is shared, so many processes can hold it
// together, and the descriptor stays in the table until release_version_lease. A second call for
// the same path returns at once instead of opening another descriptor.
common::Result<void> take_version_lease(const fs::path& v) {
  auto& t = leases();
  std::lock_guard lock(t.mu);
  if (t.fds.count(v)) return {};
  auto path = v / ".lease";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(errno_text("cannot open", path));
  if (auto l = file_lock::lock_waiting(fd, file_lock::Mode::shared); !l) {
    ::close(fd);
    return common::fail("cannot lock " + path.string() + ": " + l.error().message());
  }
  t.fds[v] = fd;
  return {};
}

void release_version_lease(const fs::path& v) {
  auto& t = leases();
  std::lock_guard lock(t.mu);
  if (auto it = t.fds.find(v); it != t.fds.end()) {
    ::close(it->second);
    t.fds.erase(it);
  }
}

// Removes versions that have gone unused for longer than kKeepUnusedSecs, at most once per
// kGcIntervalSecs. The .last-gc stamp is written before the listing, so a pass that fails there is
// not repeated until the interval is over. A missing or unreadable stamp lets the pass run.
common::Result<GcOutcome> gc_old_versions(const fs::path& versions, const fs::path& current,
                                          std::int64_t now) {
  GcOutcome out;
  if (auto text = read_small(versions / ".last-gc")) {
    if (auto last = parse_secs(*text);
        last && std::max<std::int64_t>(0, now - *last) < kGcIntervalSecs) {
      out.skipped = true;
      return out;
    }
  }
  // Owner-only like every state file, whatever the umask.
  if (auto w = common::atomic_file::write(versions / ".last-gc", std::to_string(now), 0600); !w)
    return common::fail(w.error().message());
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return common::fail("cannot list " + versions.string() + ": " + ec.message());
  for (const auto& e : entries) {
    auto name = e.path().filename().string();
    std::error_code e2;
    if (name.starts_with(".gc-")) {
      fs::remove_all(e.path(), e2);
      continue;
    }
    if (name.empty() || name[0] != 'v') continue;
    if (!e.is_directory(e2) || e.is_symlink(e2)) continue;
    if (e.path().compare(current) == 0) continue;
    auto stamp = read_small(e.path() / "last-used");
    auto used = stamp ? parse_secs(*stamp) : std::nullopt;
    // Without a readable stamp the age is unknown, so the folder gets one now and its waiting time
    // starts with this pass.
    if (!used) {
      (void)touch_last_used(e.path(), now);
      ++out.counts.kept;
      continue;
    }
    if (std::max<std::int64_t>(0, now - *used) <= kKeepUnusedSecs) {
      ++out.counts.kept;
      continue;
    }
    if (remove_unleased_version(versions, e.path()))
      ++out.counts.removed;
    else
      ++out.counts.in_use;
  }
  return out;
}

// Returns the folder of this executable with its image in place and its lease held. The order
// matters: the lease is taken before the clean-up and before .lock is released, so another process
// cleaning up under the same lock finds this version in use. The result of gc_old_versions is
// ignored, and a failed clean-up does not stop a start.
common::Result<fs::path> ensure_version_image(const fs::path& home, const fs::path& exe) {
  auto versions = versions_dir(home);
  std::error_code ec;
  if (auto ok = state_paths::ensure_private_dir(versions); !ok)
    return common::fail("cannot create " + versions.string() + ": " + ok.error().message());
  int lock_fd = ::open((versions / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return common::fail(errno_text("cannot open", versions / ".lock"));
  // Closes the lock file on each return path below, which gives up the lock.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock_fd};
  if (auto l = file_lock::lock_waiting(lock_fd, file_lock::Mode::exclusive); !l)
    return common::fail("cannot lock " + (versions / ".lock").string() + ": " +
                           l.error().message());
  auto folder = sync_version_image(home, exe);
  if (!folder) return folder;
  if (auto made = common::create_private_dirs(*folder / "image"); !made)
    return common::fail("cannot create " + made.error().message());
  auto exe_hash = cached_file_hash(versions, exe);
  if (!exe_hash) return std::unexpected(exe_hash.error());
  if (!image_holds(versions, image_exe_path(*folder), exe, *exe_hash)) {
    if (auto ok = install_alias_link(exe, image_exe_path(*folder),
                                     {LinkMethod::hard_link, LinkMethod::copy});
        !ok)
      return std::unexpected(ok.error());
  }
  auto now = common::unix_seconds_now();
  if (auto ok = touch_last_used(*folder, now); !ok) return std::unexpected(ok.error());
  if (auto ok = take_version_lease(*folder); !ok) return std::unexpected(ok.error());
  remove_older_builds(versions, *folder);
  (void)gc_old_versions(versions, *folder, now);
  return folder;
}

common::Result<fs::path> image_path_for_exe(const fs::path& home, const fs::path& exe) {
  // Only an executable called dorv, in any letter case and with any extension, gets an image;
  // another program, such as a test binary, is returned as it is and creates no state.
  if (!common::ascii::iequals(exe.stem().string(), "dorv")) return exe;
  auto folder = ensure_version_image(home, exe);
  if (!folder) return std::unexpected(folder.error());
  return image_exe_path(*folder);
}

// Turns v1.2.3-0123456789abcdef into dorv-v1-2-3-0123456789abcdef. A result over 64 characters, or
// with anything but lower-case letters, digits and hyphens, gives no name; capitals are refused,
// not lowered.
std::optional<std::string> service_name_from_version(const fs::path& v) {
  std::string name = v.filename().string();
  for (auto& c : name)
    if (c == '+' || c == '.' || c == '_') c = '-';
  std::string out = "dorv-" + name;
  if (out.size() > 64) return std::nullopt;
  for (char c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return out;
}

common::Result<void> link_image_aliases(const fs::path& v, const fs::path& dest,
                                        const std::vector<std::string>& aliases,
                                        const std::vector<LinkMethod>& methods) {
  std::error_code ec;
  if (auto made = common::create_private_dirs(dest); !made)
    return common::fail("cannot create " + made.error().message());
  for (const auto& a : aliases) {
    auto ok = install_alias_link(image_exe_path(v), dest / a, methods);
    // An alias that could not be replaced but still exists is accepted. The first one that is
    // missing ends the loop, and those already installed stay.
    if (!ok && !fs::exists(dest / a, ec)) return ok;
  }
  return {};
}

std::vector<fs::path> list_version_subdirs(const fs::path& home, std::string_view name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(versions_dir(home), ec), end; !ec && it != end; it.increment(ec)) {
    auto p = it->path() / std::string(name);
    std::error_code e2;
    if (fs::is_directory(p, e2)) out.push_back(p);
  }
  // Directory order is unspecified, so sorting makes the result repeatable. It goes by text, not
  // by version: v1.10 comes before v1.9.
  std::sort(out.begin(), out.end());
  return out;
}

// Compares paths as text without touching the disk, so the path need not exist. It must lie
// exactly two levels below the versions folder: a version, then the given name.
bool is_version_subdir(const fs::path& home, const fs::path& path, std::string_view name) {
  if (path.filename() != name) return false;
  auto grand = path.parent_path().parent_path();
  return grand.lexically_normal().compare(versions_dir(home).lexically_normal()) == 0;
}

}  // namespace dorv::version_dir
