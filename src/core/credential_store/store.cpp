#include "core/credential_store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.hpp"
#include "common/env.hpp"
#include "common/home.hpp"
#include "common/private_dir.hpp"
#include "common/utf8.hpp"
#include "core/credential_store/vault.hpp"

namespace dorv::credential_store {
namespace {

using K = Error::Kind;

std::unexpected<Error> fail(K kind) {
  return std::unexpected(Error(kind));
}

// A fallback file larger than this is no secret the store wrote: it is refused unread.
constexpr off_t kFileCap = 1 << 20;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string sanitized(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += is_ascii_alnum(s[i]) ? s[i] : '_';
      ++i;
      continue;
    }
    // One "_" per character, also for non-ASCII ones.
    const std::size_t len = common::utf8::sequence_length(s, i);
    out += '_';
    i += len == 0 ? 1 : len;
  }
  return out;
}

// Removes the fallback file; one that is not there is fine.
common::Result<void, Error> remove_fallback(const Store& store) {
  if (!store.fallback_path()) return {};
  if (::unlink(store.fallback_path()->c_str()) == 0 || errno == ENOENT) return {};
  return fail(K::CleanupFailed);
}

}  // namespace

std::string_view source_display(Source source) {
  switch (source) {
    case Source::NativeVault:
      return "native credential vault";
    case Source::File:
      return "owner-only credential file (~/.dorv/credentials)";
    case Source::Env:
      break;
  }
  return "environment variable";
}

std::string_view source_json(Source source) {
  switch (source) {
    case Source::NativeVault:
      return "native_vault";
    case Source::File:
      return "file";
    case Source::Env:
      break;
  }
  return "env";
}

std::string Error::message() const {
  switch (kind_) {
    case K::Unavailable:
      return "the native credential vault is unavailable";
    case K::Malformed:
      return "API key is malformed; re-enter a key without whitespace";
    case K::InsecureFile:
      return "the credential file must be a regular file owned by you with owner-only access";
    case K::CleanupFailed:
      break;
  }
  return "an old fallback credential could not be removed; credential cleanup is incomplete";
}

Store::Store(std::string service, std::string account,
             std::optional<std::filesystem::path> fallback, std::optional<std::string> env_variable)
    : service_(std::move(service)),
      account_(std::move(account)),
      fallback_(std::move(fallback)),
      env_variable_(std::move(env_variable)) {}

Store::Store(const Store& other)
    : service_(other.service_),
      account_(other.account_),
      fallback_(other.fallback_),
      env_variable_(other.env_variable_),
      last_(other.last_source()) {}

Source Store::last_source() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void Store::record(Source source) const {
  std::lock_guard lock(mutex_);
  last_ = source;
}

std::string fallback_file_name(std::string_view service, std::string_view account) {
  return sanitized(service) + "--" + sanitized(account) + ".secret";
}

std::optional<std::filesystem::path> fallback_path_for(std::string_view service,
                                                       std::string_view account) {
  auto home = common::home_dir();
  if (!home || home->empty()) return std::nullopt;
  return *home / ".dorv" / "credentials" / fallback_file_name(service, account);
}

Store open(std::string_view service, std::string_view account,
           std::optional<std::string_view> env_variable) {
  return Store(
      std::string(service), std::string(account), fallback_path_for(service, account),
      env_variable ? std::optional<std::string>(std::string(*env_variable)) : std::nullopt);
}

void wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
}

common::Result<std::optional<std::string>, Error> read_owner_only(
    const std::filesystem::path& file) {
  // O_NOFOLLOW: a link is refused, never followed; O_NONBLOCK: a FIFO does not hang the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return fail(K::InsecureFile);
    return fail(K::Unavailable);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(K::Unavailable);
  if (!S_ISREG(st.st_mode)) return fail(K::InsecureFile);
  // The owner is this user (or the superuser, who can read it anyway); nobody else may open it.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return fail(K::InsecureFile);
  if ((st.st_mode & 077) != 0) return fail(K::InsecureFile);
  if (st.st_size > kFileCap) return fail(K::Unavailable);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      wipe(text);
      return fail(K::Unavailable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (!common::utf8::valid(text)) {
    wipe(text);
    return fail(K::Unavailable);
  }
  return std::optional<std::string>(std::move(text));
}

common::Result<std::optional<std::string>, Error> read(const Store& store) {
  bool vault_unavailable = false;
  VaultRead v = vault_read(store.service(), store.account());
  if (v.status == VaultStatus::Ok) {
    store.record(Source::NativeVault);
    return std::optional<std::string>(std::move(v.secret));
  }
  if (v.status == VaultStatus::Failed || v.status == VaultStatus::Absent) vault_unavailable = true;

  if (store.fallback_path()) {
    auto text = read_owner_only(*store.fallback_path());
    if (!text) return std::unexpected(text.error());
    if (*text) {
      const std::string_view trimmed = common::utf8::trim_white_space(**text);
      if (!trimmed.empty()) {
        std::string out(trimmed);
        wipe(**text);
        store.record(Source::File);
        return std::optional<std::string>(std::move(out));
      }
      wipe(**text);
    }
  }

  if (store.env_variable()) {
    if (auto value = common::env::get(*store.env_variable());
        value && common::utf8::valid(*value)) {
      const std::string_view trimmed = common::utf8::trim_white_space(*value);
      if (!trimmed.empty()) {
        std::string out(trimmed);
        wipe(*value);
        store.record(Source::Env);
        return std::optional<std::string>(std::move(out));
      }
    }
  }

  if (vault_unavailable && !store.fallback_path()) return fail(K::Unavailable);
  store.record(Source::NativeVault);
  return std::optional<std::string>();
}

common::Result<void, Error> write(const Store& store, std::string_view secret) {
  if (vault_write(store.service(), store.account(), secret) == VaultStatus::Ok) {
    // A secret lives in one place at a time: the stale fallback goes once the vault holds it.
    if (auto removed = remove_fallback(store); !removed) return removed;
    store.record(Source::NativeVault);
    return {};
  }
  if (!store.fallback_path()) return fail(K::Unavailable);
  const auto& target = *store.fallback_path();
  if (!common::create_private_dirs(target.parent_path())) return fail(K::Unavailable);
  // The shared writer writes through a link; a credential file is never written through one.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(K::Unavailable);
  if (!common::atomic_file::write(target, secret, 0600)) return fail(K::Unavailable);
  store.record(Source::File);
  return {};
}

common::Result<void, Error> remove(const Store& store) {
  // A machine without a vault holds nothing there to delete; a vault that fails does.
  const VaultStatus v = vault_delete(store.service(), store.account());
  if (auto removed = remove_fallback(store); !removed) return removed;
  if (v == VaultStatus::Failed) return fail(K::Unavailable);
  return {};
}

}  // namespace dorv::credential_store
