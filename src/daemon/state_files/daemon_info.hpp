#pragma once
// daemon.json: how a client finds the daemon of a state directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "strict_json/error.hpp"

namespace dorv::daemon::state_files {

struct DaemonInfo {
  std::uint32_t pid = 0;
  std::uint64_t pid_start = 0;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> dashboard_port;
  std::optional<std::string> dashboard_token;
  std::optional<std::string> api_token;
  std::optional<std::string> version;
  friend bool operator==(const DaemonInfo&, const DaemonInfo&) = default;
};

// The file form: nine lines, every member written (null for absent), no final line feed.
std::string daemon_info_text(const DaemonInfo& info);
strict_json::Result<DaemonInfo> parse_daemon_info(std::string_view text);

common::Result<void, common::IoError> write_daemon_info_file(const std::filesystem::path& path,
                                                             const DaemonInfo& info);
// A missing file gives the system's "not found"; a bad one "invalid data" with the parser's text.
common::Result<DaemonInfo, common::IoError> read_daemon_info_file(
    const std::filesystem::path& path);

inline std::filesystem::path daemon_info_path(const std::filesystem::path& state) {
  return state / "daemon.json";
}

}  // namespace dorv::daemon::state_files
