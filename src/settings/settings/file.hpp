#pragma once
// The user settings file layer: where `settings.json` lives, the legacy TOML form, the exclusive
// lock on `settings.lock`, parsing, atomic writing, and the error every settings operation returns.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/settings/names.hpp"

#include "common/error.hpp"

namespace dorv::settings {

using Document = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Why a provider and a harness cannot launch together.
enum class LaunchTargetError : std::uint8_t {
  codex_with_opencode,
  claude_with_codex,
  deepseek_with_codex,
  kimi_with_codex,
  openrouter_with_codex,
};
std::string_view launch_target_error_text(LaunchTargetError e);

struct SettingsError {
  enum class Kind : std::uint8_t { HomeUnavailable, Io, Malformed, LaunchPreferences, Provider };
  Kind kind = Kind::Io;
  std::error_code io_code;  // Io: the system condition (not_found tells a missing file)
  std::string text;         // Io: the error's own text; Malformed/Provider: the message
  fs::path path;            // Malformed
  ModelProvider provider = ModelProvider::Claude;  // Provider
  LaunchTargetError launch{};                      // LaunchPreferences

  static SettingsError home_unavailable();
  static SettingsError io(std::error_code ec, std::string text);
  static SettingsError io(std::error_code ec);
  static SettingsError malformed(fs::path path, std::string message);
  static SettingsError provider_error(ModelProvider p, std::string message);
  static SettingsError launch_preferences(LaunchTargetError e);

  bool is_not_found() const {
    return kind == Kind::Io && io_code == std::errc::no_such_file_or_directory;
  }
  std::string message() const;
};

template <class T>
using SettingsResult = common::Result<T, SettingsError>;

// The open lock file holding the exclusive lock; closing it releases the lock.
class SettingsLock {
 public:
  SettingsLock() = default;
  explicit SettingsLock(int fd) : fd_(fd) {}
  SettingsLock(SettingsLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SettingsLock& operator=(SettingsLock&& o) noexcept;
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  ~SettingsLock();
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One stuck holder must never freeze every hook of every agent: the wait is bounded.
inline constexpr std::chrono::milliseconds kLockWaitLimit{10'000};

// Creates the folder and the lock file as needed and waits (1, 2, 4, 8, 16, 20, 20 ... ms back-off)
// for the exclusive lock, failing with "lock <path>: ..." on any other error or when the wait
// passes `limit`.
SettingsResult<SettingsLock> lock_settings_file(const fs::path& lock_path,
                                                std::chrono::milliseconds limit = kLockWaitLimit);

// Creates `dir` and missing parents; every folder this call creates is 0700 whatever the umask
// (settings and their lock are private). An existing folder keeps its mode. A failure names the
// folder.
SettingsResult<void> create_private_dirs(const fs::path& dir);

// Paths under <home>/.dorv.
fs::path settings_dir(const fs::path& home);
fs::path settings_json_path(const fs::path& home);
fs::path settings_toml_path(const fs::path& home);
fs::path settings_lock_path(const fs::path& home);

// The user's document without the lock; an absent file is the empty object; "settings.toml" is
// read only when "settings.json" does not exist.
SettingsResult<Document> load_user_settings(const fs::path& home);
// Any one settings file; a missing file is an Io error; blank text is the empty object.
SettingsResult<Document> read_settings_file_at(const fs::path& path);
SettingsResult<Document> parse_settings_json(const fs::path& path, std::string_view text);
SettingsResult<Document> convert_legacy_toml(const fs::path& path, std::string_view text);
// Pretty JSON (two spaces), one final line feed, atomic replacement.
SettingsResult<void> write_settings_file(const fs::path& path, const Document& doc);
// The exact bytes write_settings_file writes.
std::string serialize_settings(const Document& doc);

// Checks that a repository-layer file (`<root>/.dorv/...`) is inside the repository: a committed
// `.dorv` or settings file that is a link leading out of it is refused with an error naming it,
// so that no write meant for the repository lands in another program's file.
SettingsResult<void> check_inside_repository(const fs::path& repo_root, const fs::path& path);

// Resolves the home directory or fails with HomeUnavailable.
SettingsResult<fs::path> require_home();

// The most dorv reads of one settings document (user or repository layer, JSON or the legacy
// TOML): real ones are a few KB, and a hostile one (a link to /dev/zero, a huge file) must be an
// error, not an out-of-memory abort.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{8} << 20;

// Text helpers shared by the settings modules.

// Reads a whole regular file of at most `limit` bytes; not_found and other conditions come back
// as the error code (EFBIG past the cap, EINVAL for a FIFO or a device).
common::Result<std::string, std::error_code> read_whole_file(
    const fs::path& path, std::size_t limit = kMaxSettingsFileBytes);

// Ordered-object edits with the document's rules: replacing keeps the key's place, inserting
// appends, removing moves the object's last key into the gap.
bool remove_key(Document& object, std::string_view key);

}  // namespace dorv::settings
