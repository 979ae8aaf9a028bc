#pragma once
// Every environment variable the package reads, declared once with its kind, documented default
// and description, and read through the reader of its kind. Also: private (owner-only) folders.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include "common/error.hpp"

#include "common/io_error.hpp"

namespace ravelproc::env {

enum class EnvVarKind { OwnedFlag, ForeignFlag, OptOutFlag, ExactValue, Path, Text, Number };

struct EnvVarSpec {
  EnvVarKind kind;
  std::string_view name;
  std::string_view default_text;
  std::string_view description;
  std::string_view exact_value = {};  // ExactValue: the value that switches it on
  bool zero_selects_default = false;  // Number: whether 0 means "use the default"
};

// "OwnedFlag", "ExactValue(\"1\")", "Number { zero_selects_default: true }", ...
std::string kind_text(const EnvVarSpec& spec);

inline constexpr EnvVarSpec kKillDrainTimeoutMs{
    EnvVarKind::Number,
    "RAVELPROC_KILL_DRAIN_TIMEOUT_MS",
    "two seconds",
    "How long `kill()` waits for output capture to drain, in milliseconds.",
    {},
    false};
inline constexpr EnvVarSpec kChildPidLogPath{
    EnvVarKind::Path, "RAVELPROC_CHILD_PID_LOG_PATH", "spawned child PIDs are not logged",
    "Append each spawned child PID to this file (test harness seam)."};
inline constexpr EnvVarSpec kPath{EnvVarKind::Text, "PATH", "the child inherits no explicit PATH",
                                  "Executable search path, forwarded to the symbolization worker "
                                  "and searched for an APE image or loader."};
inline constexpr EnvVarSpec kApeLoader{
    EnvVarKind::Path, "RAVELPROC_APE_LOADER",
    "the image's embedded loader, then `ape`, then `/bin/sh`",
    "Explicit loader (an `ape` binary or a POSIX shell) for APE images."};
inline constexpr EnvVarSpec kApeCacheDir{
    EnvVarKind::Path, "RAVELPROC_APE_CACHE_DIR", "the XDG cache, runtime and temporary directories",
    "Preferred directory for loaders extracted from APE images; used only when private and "
    "exec-capable."};
inline constexpr EnvVarSpec kManifestDir{EnvVarKind::Path, "RAVELPROC_MANIFEST_DIR",
                                         "the standard manifest location",
                                         "Where broker cache manifests are read and written."};
inline constexpr EnvVarSpec kServiceDefDir{EnvVarKind::Path, "RAVELPROC_SERVICE_DEF_DIR",
                                           "the standard service-definition location",
                                           "Where service definitions are read from."};
inline constexpr EnvVarSpec kBrokerClientTimeoutMs{
    EnvVarKind::Number,
    "RAVELPROC_BROKER_CLIENT_TIMEOUT_MS",
    "the built-in client timeout",
    "Broker client request timeout, in milliseconds.",
    {},
    true};
inline constexpr EnvVarSpec kDisable{EnvVarKind::ExactValue, "RAVELPROC_DISABLE",
                                     "the broker is used",
                                     "Canonical escape hatch: bypass the broker entirely.", "1"};

// Every declared variable, in declaration order (the package's documentation of its environment).
const EnvVarSpec* const* all_specs(std::size_t* count);

// The value exactly as set (also when empty); nullopt when unset.
std::optional<std::string> read_text(const EnvVarSpec& spec);
// The value when set and not empty.
std::optional<std::filesystem::path> read_path(const EnvVarSpec& spec);
// A decimal count of milliseconds (optional '+', surrounding white space); anything unusable gives
// `fallback`. A spec that is not a Number is a programming error and stops the process.
std::chrono::nanoseconds read_duration_ms(const EnvVarSpec& spec,
                                          std::chrono::nanoseconds fallback);
// The same parse over a given value (nullopt = unset); exposed for the callers that read raw text.
std::chrono::nanoseconds parse_duration_ms(std::optional<std::string_view> value,
                                           bool zero_selects_default,
                                           std::chrono::nanoseconds fallback);

// A folder is private when it is a directory owned by this user with mode 0700 exactly.
common::Result<bool, common::IoError> is_private_directory(const std::filesystem::path& dir);
// Creates the folder (and its parents) and makes it private; true when something had to change.
common::Result<bool, common::IoError> ensure_private_directory(const std::filesystem::path& dir);

}  // namespace ravelproc::env
