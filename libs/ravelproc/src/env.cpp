/*
 * Reads settings from environment variables described by EnvVarSpec records, and checks or creates
 * directories that only the current user may enter. The readers fetch the raw text by the spec's
 * name, and durations then pass through parse_duration_ms, which answers unusable text with the
 * caller's fallback instead of an error. The directory functions report failures as IoError, and
 * ensure_private_directory relies on is_private_directory both before and after it repairs
 * permissions.
 */
#include "ravelproc/env.hpp"
#include "common/error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/env.hpp"
#include "common/private_dir.hpp"

namespace ravelproc::env {

namespace {
// A spec missing from this table is not reported by all_specs, though it can still be read
// directly.
constexpr const EnvVarSpec* kAll[] = {&kKillDrainTimeoutMs, &kChildPidLogPath,       &kPath,
                                      &kApeLoader,          &kApeCacheDir,           &kManifestDir,
                                      &kServiceDefDir,      &kBrokerClientTimeoutMs, &kDisable};

// Independent of the locale, and usable with negative char values, for which std::isspace is
// undefined.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

// The count pointer must not be null. The returned array is static and stays valid.
const EnvVarSpec* const* all_specs(std::size_t* count) {
  *count = std::size(kAll);
  return kAll;
}

std::string kind_text(const EnvVarSpec& spec) {
  switch (spec.kind) {
    case EnvVarKind::OwnedFlag:
      return "OwnedFlag";
    case EnvVarKind::ForeignFlag:
      return "ForeignFlag";
    case EnvVarKind::OptOutFlag:
      return "OptOutFlag";
    case EnvVarKind::ExactValue:
      return "ExactValue(\"" + std::string(spec.exact_value) + "\")";
    case EnvVarKind::Path:
      return "Path";
    case EnvVarKind::Text:
      return "Text";
    case EnvVarKind::Number:
      return std::string("Number { zero_selects_default: ") +
             (spec.zero_selects_default ? "true" : "false") + " }";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "Text";
}

std::optional<std::string> read_text(const EnvVarSpec& spec) {
  return common::env::get(spec.name);
}

std::optional<std::filesystem::path> read_path(const EnvVarSpec& spec) {
  auto v = common::env::get_nonempty(spec.name);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

// Accepts blanks around an optional plus sign and decimal digits: " +250 " gives 250 ms, while
// "-5", "1.5" and "++5" give the fallback.
std::chrono::nanoseconds parse_duration_ms(std::optional<std::string_view> value,
                                           bool zero_selects_default,
                                           std::chrono::nanoseconds fallback) {
  if (!value) return fallback;
  std::string_view s = *value;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  // A lone sign must be caught here; "+" would otherwise lose its sign, skip the digit loop and
  // count as 0.
  if (s.empty() || s == "+" || s == "-") return fallback;
  if (s.front() == '+') s.remove_prefix(1);
  unsigned long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    unsigned long long d = static_cast<unsigned long long>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. Text beyond 64 bits
    // gives the fallback, whereas a large number that fits is clamped below.
    if (n > (~0ULL - d) / 10) return fallback;
    n = n * 10 + d;
  }
  if (zero_selects_default && n == 0) return fallback;
  // Clamp absurd values so the duration arithmetic of callers cannot overflow.
  constexpr unsigned long long kMaxMs = 1ULL << 42;
  // The limit is 4398046511104 ms, about 4.4e18 ns, which still fits a signed 64-bit nanosecond
  // count.
  if (n > kMaxMs) n = kMaxMs;
  return std::chrono::milliseconds(n);
}

std::chrono::nanoseconds read_duration_ms(const EnvVarSpec& spec,
                                          std::chrono::nanoseconds fallback) {
  // A wrong kind is a programming mistake, not bad user input, so it stops the process.
  if (spec.kind != EnvVarKind::Number) {
    std::fprintf(stderr, "%.*s is declared as %s, not a number\n", int(spec.name.size()),
                 spec.name.data(), kind_text(spec).c_str());
    std::abort();
  }
  auto v = common::env::get(spec.name);
  return parse_duration_ms(v ? std::optional<std::string_view>(*v) : std::nullopt,
                           spec.zero_selects_default, fallback);
}

common::Result<bool, common::IoError> is_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory is rejected as "not a
  // directory".
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(common::IoError::os_error());
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidInput, "not a directory: " + dir.string()));
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is as unacceptable as 0750.
  return st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

// Returns true when the directory was created or its mode repaired, false when it was already
// private.
common::Result<bool, common::IoError> ensure_private_directory(const std::filesystem::path& dir) {
  bool created = false;
  if (dir.has_parent_path()) {
    if (auto made = common::create_private_dirs(dir.parent_path()); !made)
      return std::unexpected(common::IoError::os_error(made.error().code));
  }
  // Tries to create first and treats EEXIST as normal, so another process creating it meanwhile
  // does no harm.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return std::unexpected(common::IoError::os_error());
  }
  auto ok = is_private_directory(dir);
  if (ok && *ok) {
    // mkdir honours the umask, which can only take bits away from 0700; a fresh folder is private.
    return created;
  }
  // Must come before chmod, which follows links and would change the target's mode.
  if (!ok && ok.error().kind == common::IoKind::InvalidInput) return std::unexpected(ok.error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(common::IoError::custom(
        common::IoKind::PermissionDenied,
        "private-directory permissions were not applied to " + dir.string()));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(common::IoError::os_error());
  // Checked again because some file systems accept chmod without storing the mode.
  auto again = is_private_directory(dir);
  if (!again) return std::unexpected(again.error());
  if (!*again) {
    return std::unexpected(common::IoError::custom(
        common::IoKind::PermissionDenied,
        "private-directory permissions were not applied to " + dir.string()));
  }
  return true;
}

}  // namespace ravelproc::env
