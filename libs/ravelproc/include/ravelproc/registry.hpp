#pragma once
// The daemon registry record: which process a daemon is (id, boot, executable digests), where it
// listens and since when; written as a JSON identity file and sent as `DaemonProcess`.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "ravelproc/broker_messages.hpp"
#include "ravelproc/naming.hpp"

namespace ravelproc::registry {

struct EndpointSerde {
  std::string namespace_id;
  std::string path;
  // Refuses an empty name and one that carries the pipe prefix (any case, either slash).
  static common::Result<EndpointSerde, naming::EndpointNameError> make(std::string namespace_id,
                                                                       std::string name);
  friend bool operator==(const EndpointSerde&, const EndpointSerde&) = default;
};

using Digest32 = std::array<std::uint8_t, 32>;

struct DaemonProcessSerde {
  std::uint32_t pid = 0;
  std::filesystem::path exe_path;
  Digest32 exe_hash{};           // BLAKE3 of the executable
  Digest32 legacy_exe_sha256{};  // zeros when not computed
  std::string boot_id;
  EndpointSerde ipc_endpoint;
  std::uint64_t started_at_unix_ms = 0;
  std::optional<std::uint32_t> idle_timeout_secs;
  friend bool operator==(const DaemonProcessSerde&, const DaemonProcessSerde&) = default;
};

struct DaemonProcessError {
  enum class Kind {
    MissingIpcEndpoint,
    UnsupportedHashAlgorithm,
    BadExeHashLength,
    ResolveExecutable,
    HashExecutable
  } kind;
  std::string name;
  std::size_t length = 0;
  common::IoError io{};
  std::string message() const;
};

// `hash_cache`, when given, keeps the executable's digests under its identity, size and times,
// so a start hashes the executable again only after it changed (a missing or stale cache costs
// one hash, and is written anew).
common::Result<DaemonProcessSerde, DaemonProcessError> current_daemon_process(
    EndpointSerde endpoint, std::optional<std::uint32_t> idle_timeout_secs,
    bool skip_legacy_sha256 = false, const std::filesystem::path& hash_cache = {});
// The boot id of records built in this process ("linux-boot-unavailable-..." when unknown).
const std::string& process_boot_id();

std::string to_json(const DaemonProcessSerde& record);
common::Result<DaemonProcessSerde> from_json(std::string_view text);

common::Result<void, common::IoError> write_daemon_process(const std::filesystem::path& path,
                                                           const DaemonProcessSerde& record);
common::Result<std::optional<DaemonProcessSerde>, common::IoError> read_daemon_process(
    const std::filesystem::path& path);
std::optional<DaemonProcessSerde> load_daemon_process(const std::filesystem::path& path);
void remove_daemon_process(const std::filesystem::path& path);

// Appends the protocol form (fields 1, 2, 4..9, then 3).
void encode_daemon_process(const DaemonProcessSerde& record, std::string& buffer);
broker::DaemonProcess to_message(const DaemonProcessSerde& record);
common::Result<DaemonProcessSerde, DaemonProcessError> from_message(
    const broker::DaemonProcess& msg);

// SHA-256 of a byte string and of a file's contents.
Digest32 sha256(std::string_view data);
common::Result<Digest32, common::IoError> sha256_file(const std::filesystem::path& path);

}  // namespace ravelproc::registry
