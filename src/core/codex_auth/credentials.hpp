#pragma once
// dorv's own ChatGPT subscription login: the record in <home>/.dorv/codex-auth.json (owner-only,
// replaced whole), the cross-process lock codex-auth.lock that serialises every
// read-modify-write of it, and the token refresh that keeps the access token usable. Every error
// is one line of text; callers tell failures apart by those texts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace dorv::codex_auth {

struct SubscriptionCredentials {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> account_id;
  std::optional<std::string> email;
  std::optional<std::uint64_t> expires_at_unix;
  friend bool operator==(const SubscriptionCredentials&, const SubscriptionCredentials&) = default;
};

inline constexpr std::string_view kNoLogin = "no dorv ChatGPT subscription login";
inline constexpr std::string_view kRefreshUnavailable =
    "Codex credential refresh is temporarily unavailable";
inline constexpr std::string_view kRefreshRejected =
    "the Codex refresh token was rejected -- run `dorv auth login codex`";
inline constexpr std::string_view kRefreshInvalid =
    "Codex credential refresh returned an invalid response";
inline constexpr std::string_view kCorrupted =
    "dorv subscription credentials are corrupted; run `dorv auth logout codex`";

// Compact JSON, keys in field order, absent optional fields omitted.
std::string to_json(const SubscriptionCredentials& c);
// Keys in any order, unknown keys ignored, null optional values absent; none when the text is
// not a valid record (missing token, repeated key, wrong type, negative or fractional expiry,
// anything but white space after the object).
std::optional<SubscriptionCredentials> parse_credentials(std::string_view text);

// The record; none when there is no file. Takes no lock.
common::Result<std::optional<SubscriptionCredentials>> read_credentials(
    const std::filesystem::path& home);

// The held lock; released when it goes away.
class CredentialLock {
 public:
  explicit CredentialLock(int fd) : fd_(fd) {}
  CredentialLock(CredentialLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CredentialLock& operator=(CredentialLock&&) = delete;
  ~CredentialLock();

 private:
  int fd_;
};

// How long a lock wait may last: a stalled holder never blocks a gateway or a hook for good.
inline constexpr std::chrono::seconds kLockDeadline{30};

// Creates <home>/.dorv and takes the exclusive lock, polling (1, 2, 4, 8, 16, then 20 ms pauses)
// until it is free or the deadline passes.
common::Result<CredentialLock> lock_credentials(const std::filesystem::path& home,
                                                std::chrono::milliseconds deadline = kLockDeadline);

// Replaces codex-auth.json whole, owner-only (0600) from before the first byte. The caller holds
// the lock.
common::Result<void> write_credentials(const std::filesystem::path& home,
                                       const SubscriptionCredentials& c);

// Under the lock: true when a file was removed, false when there was none.
common::Result<bool> remove_credentials(const std::filesystem::path& home);

// The token endpoint of the refresh: DORV_CODEX_ISSUER (default https://auth.openai.com) and
// "/oauth/token"; the public client identifier comes from DORV_CODEX_CLIENT_ID.
std::string token_endpoint();

// The credential to use now: refreshed under the lock when it expires within 60 s.
common::Result<SubscriptionCredentials> load_fresh_credentials(const std::filesystem::path& home);
// After the backend rejected `rejected_access_token`: the stored record when another holder has
// refreshed already, else a refresh whatever the expiry.
common::Result<SubscriptionCredentials> refresh_after_rejection(
    const std::filesystem::path& home, std::string_view rejected_access_token);
// The exchange itself (three attempts, 200 and 400 ms pauses on transient failures) and the
// write of the new record. The caller holds the lock.
common::Result<SubscriptionCredentials> refresh_credentials(const std::filesystem::path& home,
                                                            const SubscriptionCredentials& current);

// Writes `login` as the own login under the lock, but only while the file still holds
// `expected` (none: no login): a login another process changed meanwhile is never overwritten.
// True when written.
common::Result<bool> import_login(const std::filesystem::path& home,
                                  const std::optional<SubscriptionCredentials>& expected,
                                  const SubscriptionCredentials& login);

// The claims of a JWT's payload (no signature check); none when it does not decode.
std::optional<std::string> decode_jwt_payload(std::string_view token);
// The integer `exp` claim, when non-negative.
std::optional<std::uint64_t> jwt_expiry(std::string_view token);

}  // namespace dorv::codex_auth
