/*
 * Creates temporary files and directories under random names and finds the system temp, home and
 * data directories. Creation depends on the kernel refusing a name that already exists, and a
 * collision leads to another random name. The returned owner objects delete their path on
 * destruction while armed_ is set. The persist, keep and into-path functions clear that flag when
 * the file stays or its deletion passes to another owner. A failed persist hands the file back
 * inside the error.
 */
#include "vantor_api/temp.hpp"
#include "common/error.hpp"
#include "common/write_all.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/utf8.hpp"

namespace vantor_api::platform::fs {

// Gives the free functions below access to armed_. Once it is false, the destructor leaves the
// path on disk.
struct TempAccess {
  static void disarm(TemporaryFile& f) { f.armed_ = false; }
  static void arm(TemporaryFile& f) { f.armed_ = true; }
};

namespace {

// Bounds the retries after name collisions; other errors end a creation loop at once.
constexpr int kAttempts = 65536;

// Draws random bytes in blocks and maps each to one of 62 characters: byte 247 gives index 61,
// which is '9'. Bytes 248 to 255 are thrown away, since they would make the first eight letters
// more likely. A call that yields nothing is repeated.
std::string random_chars(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < n) {
    unsigned char buf[64];
    ssize_t got = getrandom(buf, sizeof buf, 0);
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got && out.size() < n; ++i)
      if (buf[i] < 248) out += alphabet[buf[i] % 62];  // 248 = 4 * 62: no bias
  }
  return out;
}

// The owners delete by path later, so the path must not depend on the working directory. With a
// relative path, a chdir in between would make the destructor look in the wrong place.
common::Result<stdfs::path, common::IoError> absolute_dir(const stdfs::path& dir) {
  if (dir.empty())
    return std::unexpected(common::IoError::custom(common::IoKind::InvalidInput,
                                                   "cannot make an empty path absolute"));
  std::error_code ec;
  auto abs = stdfs::absolute(dir, ec);
  if (ec) return std::unexpected(common::IoError::from_errno(ec.value()));
  return abs;
}

// Flushes the directory entry, which fsync on the file itself does not cover. This is best effort:
// failures are not reported. A bare file name has an empty parent, so "." is opened instead.
void fsync_parent(const stdfs::path& p) {
  int d = ::open(p.parent_path().empty() ? "." : p.parent_path().c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

common::Result<TemporaryDirectory, common::IoError> make_dir(const stdfs::path& parent,
                                                             std::string_view prefix,
                                                             size_t random_len) {
  auto abs = absolute_dir(parent);
  if (!abs) return std::unexpected(abs.error());
  for (int i = 0; i < kAttempts; ++i) {
    stdfs::path p = *abs / (std::string(prefix) + random_chars(random_len));
    // mkdir both tests and creates in one step, so no other process can slip in between. Mode 0700
    // keeps the directory to its owner.
    if (::mkdir(p.c_str(), 0700) == 0) return TemporaryDirectory(p);
    if (errno == EEXIST) continue;
    return std::unexpected(common::IoError::from_errno(errno));
  }
  return std::unexpected(
      common::IoError::custom(common::IoKind::AlreadyExists, "too many temporary files exist"));
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and leave the object holding
  // -1.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  close();
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, including the one in the destructor, do nothing.
  // Otherwise it could close an unrelated file that had been given the same number.
  fd_ = -1;
}

// Starts again when a signal interrupts the call. A result of 0 for a non-empty buffer means end
// of file, and fewer bytes than asked for is normal.
common::Result<size_t, common::IoError> File::read(std::span<char> buf) const {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return std::unexpected(common::IoError::from_errno(errno));
  }
}

common::Result<void, common::IoError> File::write_all(std::string_view data) const {
  // The error is taken from errno, so no other call may come between the failed write and this
  // read of it.
  if (!common::write_all(fd_, data)) return std::unexpected(common::IoError::from_errno(errno));
  return {};
}

// The offset counts from the start of the file. The method is const because fd_ does not change,
// yet it moves the position that read and write_all use.
common::Result<void, common::IoError> File::seek(long long offset) const {
  if (::lseek(fd_, offset, SEEK_SET) < 0)
    return std::unexpected(common::IoError::from_errno(errno));
  return {};
}

common::Result<void, common::IoError> File::sync() const {
  if (::fsync(fd_) != 0) return std::unexpected(common::IoError::from_errno(errno));
  return {};
}

TemporaryFile::~TemporaryFile() {
  if (armed_) ::unlink(path_.c_str());
}

TempPath::~TempPath() {
  if (armed_) ::unlink(path_.c_str());
}

TemporaryDirectory::~TemporaryDirectory() {
  if (!armed_) return;
  std::error_code ec;
  // With the error_code overload, file system failures land in ec and are dropped instead of being
  // thrown out of the destructor.
  stdfs::remove_all(path_, ec);
}

// Checks one piece of a file name, either prefix or suffix. Separators are refused so that the
// name cannot lead out of the chosen directory. An empty piece passes, and the limit of 128 counts
// bytes, not characters.
common::Result<void, common::IoError> validate_temp_prefix(std::string_view part,
                                                           std::string_view message) {
  auto bad = [&] {
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidInput, std::string(message)));
  };
  if (part.size() > 128 || part == "." || part == "..") return bad();
  for (size_t i = 0; i < part.size(); ++i) {
    unsigned char c = part[i];
    if (c < 0x20 || c == 0x7F) return bad();
    if (std::string_view("\\/<>:\"|?*").find(char(c)) != std::string_view::npos) return bad();
    if (c >= 0x80) {
      const size_t n = common::utf8::sequence_length(part, i);
      // A length of zero marks a malformed sequence. For a valid one led by 0xC2 the next byte
      // exists, so the check below may read it: C2 85 is refused, C2 A0 passes.
      if (!n) return bad();
      // U+0080 to U+009F are C1 control characters.
      if (c == 0xC2 && static_cast<unsigned char>(part[i + 1]) <= 0x9F) return bad();
      // The loop adds the last step itself: a three-byte character at index 4 moves i to 6, and
      // ++i then reaches 7.
      i += n - 1;
    }
  }
  return {};
}

common::Result<TemporaryFile, common::IoError> TempFileBuilder::create_in(
    const stdfs::path& dir) const {
  if (auto r = validate_temp_prefix(prefix_, "invalid temporary-file prefix"); !r)
    return std::unexpected(r.error());
  if (auto r = validate_temp_prefix(suffix_, "invalid temporary-file suffix"); !r)
    return std::unexpected(r.error());
  auto abs = absolute_dir(dir);
  if (!abs) return std::unexpected(abs.error());
  for (int i = 0; i < kAttempts; ++i) {
    stdfs::path p = *abs / (prefix_ + random_chars(16) + suffix_);
    // O_EXCL makes open fail if the name exists, even as a symbolic link, so a descriptor returned
    // here belongs to a file this call created. Mode 0600 limits it to the owner.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TemporaryFile(File(fd), p);
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    return std::unexpected(common::IoError::from_errno(errno));
  }
  return std::unexpected(
      common::IoError::custom(common::IoKind::AlreadyExists, "too many temporary files exist"));
}

common::Result<TemporaryFile, common::IoError> named_temp_file_with_prefix(
    const stdfs::path& dir, std::string_view prefix) {
  return TempFileBuilder().prefix(prefix).create_in(dir);
}

// Moves the file over target, replacing what is there. The contents are flushed before the rename
// so that the new name does not reach the disk ahead of its data. On failure the file is moved
// into the error without being disarmed, so the caller still holds it.
common::Result<File, PersistError> persist_temp_file(TemporaryFile&& file,
                                                     const stdfs::path& target) {
  // The atomic writer's replace: one rename, then the folder flushed so it survives a crash.
  (void)file.file().sync();
  if (auto r = common::atomic_file::replace(file.path(), target); !r)
    return std::unexpected(PersistError{common::IoError::from_errno(r.error()), std::move(file)});
  // Disarmed only after the rename has succeeded. The old name is free by then, and a later unlink
  // could hit a file someone else has created there.
  TempAccess::disarm(file);
  return std::move(file.file());
}

// Like persist_temp_file, but an existing target makes it fail. The kernel does the check and the
// rename as one step, so a target that appears at the last moment is not overwritten.
common::Result<File, PersistError> persist_temp_file_noclobber(TemporaryFile&& file,
                                                               const stdfs::path& target) {
  (void)file.file().sync();
  int rc = ::renameat2(AT_FDCWD, file.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without the no-replace flag: a hard link fails when the target exists.
    rc = ::link(file.path().c_str(), target.c_str());
    // A hard link leaves two names for the file, so the temporary one is removed. This runs only
    // on success, which leaves errno from the failed link intact for the error below.
    if (rc == 0) ::unlink(file.path().c_str());
  }
  if (rc != 0)
    return std::unexpected(PersistError{common::IoError::from_errno(errno), std::move(file)});
  fsync_parent(target);
  TempAccess::disarm(file);
  return std::move(file.file());
}

// Leaves the file on disk under its temporary name and closes the descriptor; from here on the
// caller is responsible for deleting it.
common::Result<stdfs::path, PersistError> keep_temp_file(TemporaryFile&& file) {
  TempAccess::disarm(file);
  file.file().close();
  return file.path();
}

// Hands the duty to delete from the file object to the TempPath. Without the disarm, the old
// object's destructor would remove the file while the new owner still names it.
TempPath temp_file_into_path(TemporaryFile&& file) {
  TempAccess::disarm(file);
  file.file().close();
  return TempPath(file.path());
}

// Returns a file without a name. It is unlinked right after creation, and the kernel frees its
// storage when the last descriptor closes, so nothing is left behind even after a crash.
common::Result<File, common::IoError> new_temp_file() {
  auto dir = system_temp_dir();
  for (int i = 0; i < kAttempts; ++i) {
    stdfs::path p = dir / (".tmp" + random_chars(6));
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(p.c_str());
      return File(fd);
    }
    if (errno == EEXIST) continue;
    return std::unexpected(common::IoError::from_errno(errno));
  }
  return std::unexpected(
      common::IoError::custom(common::IoKind::AlreadyExists, "too many temporary files exist"));
}

common::Result<TemporaryDirectory, common::IoError> temp_dir() {
  return make_dir(system_temp_dir(), "vantor-", 16);
}

common::Result<TemporaryDirectory, common::IoError> temp_dir_in(const stdfs::path& parent,
                                                                std::string_view prefix) {
  // This prefix comes from the caller, unlike the fixed ones in temp_dir and new_temp_dir, so it
  // is checked before it becomes part of a path.
  if (auto r = validate_temp_prefix(prefix, "invalid temporary-directory prefix"); !r)
    return std::unexpected(r.error());
  return make_dir(parent, prefix, 16);
}

common::Result<TemporaryDirectory, common::IoError> new_temp_dir() {
  return make_dir(system_temp_dir(), ".tmp", 6);
}

// Clears armed_ so that the destructor does not remove the tree; the caller now owns the
// directory.
stdfs::path keep_temp_dir(TemporaryDirectory&& dir) {
  dir.armed_ = false;
  return dir.path_;
}

// A relative TMPDIR is ignored in favour of "/tmp", so the result does not depend on the working
// directory.
stdfs::path system_temp_dir() {
  if (auto t = common::env::get_nonempty("TMPDIR"); t && !t->empty() && t->front() == '/')
    return *t;
  return "/tmp";
}

}  // namespace vantor_api::platform::fs

namespace vantor_api::platform::dirs {

std::optional<std::filesystem::path> home_dir() {
  return common::home_dir(common::HomeSource::environment);
}

// Uses XDG_DATA_HOME only if it is an absolute path, else ".local/share" below the home directory.
// The result is empty when no home is known either.
std::optional<std::filesystem::path> local_data_dir() {
  if (auto p = common::env::get_nonempty("XDG_DATA_HOME"); p && p->front() == '/') return *p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace vantor_api::platform::dirs
