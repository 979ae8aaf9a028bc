#pragma once
// Temporary files and directories with checked, unguessable names (created exclusively, owner
// only), atomic persisting onto a final path, and the standard per-user folders.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include "common/error.hpp"

#include "common/io_error.hpp"

namespace vantor_api::platform::fs {

namespace stdfs = std::filesystem;

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  ~File();
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  common::Result<size_t, common::IoError> read(std::span<char> buf) const;
  common::Result<void, common::IoError> write_all(std::string_view data) const;
  common::Result<void, common::IoError> seek(long long offset) const;
  common::Result<void, common::IoError> sync() const;
  void close();

 private:
  int fd_ = -1;
};

// A file that is deleted when dropped, unless it was persisted or kept.
class TemporaryFile {
 public:
  TemporaryFile(File file, stdfs::path path) : file_(std::move(file)), path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& o) noexcept
      : file_(std::move(o.file_)),
        path_(std::move(o.path_)),
        armed_(std::exchange(o.armed_, false)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();
  File& file() { return file_; }
  const stdfs::path& path() const { return path_; }

 private:
  friend struct TempAccess;
  File file_;
  stdfs::path path_;
  bool armed_ = true;
};

// A path that still deletes its file when dropped.
class TempPath {
 public:
  explicit TempPath(stdfs::path p) : path_(std::move(p)) {}
  TempPath(TempPath&& o) noexcept
      : path_(std::move(o.path_)), armed_(std::exchange(o.armed_, false)) {}
  ~TempPath();
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
  bool armed_ = true;
};

// A directory deleted with everything inside when dropped, unless kept.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(stdfs::path p) : path_(std::move(p)) {}
  TemporaryDirectory(TemporaryDirectory&& o) noexcept
      : path_(std::move(o.path_)), armed_(std::exchange(o.armed_, false)) {}
  ~TemporaryDirectory();
  const stdfs::path& path() const { return path_; }

 private:
  friend stdfs::path keep_temp_dir(TemporaryDirectory&& dir);
  stdfs::path path_;
  bool armed_ = true;
};

// A failed persist or keep gives the temporary file back; dropping it deletes the file.
struct PersistError {
  common::IoError error;
  TemporaryFile file;
  std::string message() const { return error.message(); }
};

class TempFileBuilder {
 public:
  TempFileBuilder() = default;  // prefix "vantor-", no suffix
  TempFileBuilder& prefix(std::string_view p) {
    prefix_ = p;
    return *this;
  }
  TempFileBuilder& suffix(std::string_view s) {
    suffix_ = s;
    return *this;
  }
  common::Result<TemporaryFile, common::IoError> create_in(const stdfs::path& dir) const;

 private:
  std::string prefix_ = "vantor-";
  std::string suffix_;
};

// The name-part rule for caller-supplied prefixes and suffixes; InvalidInput with `message`.
common::Result<void, common::IoError> validate_temp_prefix(std::string_view part,
                                                           std::string_view message);

common::Result<TemporaryFile, common::IoError> named_temp_file_with_prefix(const stdfs::path& dir,
                                                                           std::string_view prefix);
common::Result<File, PersistError> persist_temp_file(TemporaryFile&& file,
                                                     const stdfs::path& target);
common::Result<File, PersistError> persist_temp_file_noclobber(TemporaryFile&& file,
                                                               const stdfs::path& target);
common::Result<stdfs::path, PersistError> keep_temp_file(TemporaryFile&& file);
TempPath temp_file_into_path(TemporaryFile&& file);
// An anonymous file in the system temporary folder: its name is gone once it is open.
common::Result<File, common::IoError> new_temp_file();

common::Result<TemporaryDirectory, common::IoError> temp_dir();
common::Result<TemporaryDirectory, common::IoError> temp_dir_in(const stdfs::path& parent,
                                                                std::string_view prefix);
common::Result<TemporaryDirectory, common::IoError> new_temp_dir();
stdfs::path keep_temp_dir(TemporaryDirectory&& dir);

// TMPDIR when set to an absolute path, else /tmp.
stdfs::path system_temp_dir();

}  // namespace vantor_api::platform::fs

namespace vantor_api::platform::dirs {
// USERPROFILE, else HOME.
std::optional<std::filesystem::path> home_dir();
// XDG_DATA_HOME, else <home>/.local/share.
std::optional<std::filesystem::path> local_data_dir();
}  // namespace vantor_api::platform::dirs
