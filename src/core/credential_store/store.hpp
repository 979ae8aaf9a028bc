#pragma once
// The one store of long-lived secrets (provider API keys, device-login records, the serve
// gateway's client token): each secret is named by a service and an account and lives in the
// native vault, else in an owner-only file under ~/.dorv/credentials, and a read may finally
// consult one environment variable. Every read and write records which source answered, so
// commands can tell the user where a secret lives. The store holds opaque text and no cache.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::credential_store {

// In this order (the position is the stored value).
enum class Source : std::uint8_t { NativeVault, File, Env };

// "native credential vault", "owner-only credential file (~/.dorv/credentials)",
// "environment variable".
std::string_view source_display(Source source);
// "native_vault", "file", "env".
std::string_view source_json(Source source);

class Error {
 public:
  enum class Kind : std::uint8_t { Unavailable, Malformed, InsecureFile, CleanupFailed };
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // The display text callers print.
  std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
};

// One secret's names; cheap to build, shareable between threads (the last source has a lock).
class Store {
 public:
  Store(std::string service, std::string account, std::optional<std::filesystem::path> fallback,
        std::optional<std::string> env_variable);
  Store(const Store& other);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  const std::optional<std::filesystem::path>& fallback_path() const { return fallback_; }
  const std::optional<std::string>& env_variable() const { return env_variable_; }
  Source last_source() const;
  void record(Source source) const;

 private:
  std::string service_;
  std::string account_;
  std::optional<std::filesystem::path> fallback_;
  std::optional<std::string> env_variable_;
  mutable std::mutex mutex_;
  mutable Source last_ = Source::NativeVault;
};

// "<S>--<A>.secret", every character of S and A that is not an ASCII letter or digit as one "_"
// (each byte of a non-ASCII character too).
std::string fallback_file_name(std::string_view service, std::string_view account);
// The fallback file under <home>/.dorv/credentials; none without a home directory.
std::optional<std::filesystem::path> fallback_path_for(std::string_view service,
                                                       std::string_view account);

// Opens the named secret (its fallback under the user's home, when there is one). Cannot fail.
Store open(std::string_view service, std::string_view account,
           std::optional<std::string_view> env_variable = std::nullopt);

// The secret, none when no source holds it. A vault secret comes back as stored; a file or
// environment secret trimmed of surrounding white space (blank counts as absent).
common::Result<std::optional<std::string>, Error> read(const Store& store);
// Into the vault (removing a stale fallback file), else into the fallback file.
common::Result<void, Error> write(const Store& store, std::string_view secret);
// From the vault and the fallback file; the environment variable is left alone. Deleting what
// exists nowhere succeeds.
common::Result<void, Error> remove(const Store& store);

// The owner-only read of a fallback file: none when absent; InsecureFile for a link, a
// non-regular file, another owner or any group/other permission bit; Unavailable for other
// failures (unreadable, not UTF-8). Exposed for the login records that keep files of their own.
common::Result<std::optional<std::string>, Error> read_owner_only(
    const std::filesystem::path& file);

// Overwrites the text with zero bytes (a copy of a secret about to be released).
void wipe(std::string& text);

}  // namespace dorv::credential_store
