#pragma once
// Finding a live daemon through daemon.json, and the narrow views other modules take of it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "daemon/state_files/daemon_info.hpp"

namespace dorv::daemon::entry {

// The record when its pid runs with its creation second (0 on either side matches) and its port
// accepts a connection; none otherwise.
std::optional<state_files::DaemonInfo> probe_live_daemon(const std::filesystem::path& state);

struct ApiEndpoint {
  std::optional<std::string> api_token;
  std::optional<std::string> version;
  std::optional<std::uint16_t> dashboard_port;
  std::uint32_t pid = 0;
};
common::Result<ApiEndpoint, common::IoError> read_daemon_api_endpoint(
    const std::filesystem::path& state);

struct Identity {
  std::optional<std::string> dashboard_token;
  std::optional<std::uint16_t> dashboard_port;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};
common::Result<Identity, common::IoError> read_daemon_identity(const std::filesystem::path& state);
common::Result<std::optional<std::uint16_t>, common::IoError> read_daemon_dashboard_port(
    const std::filesystem::path& state);

}  // namespace dorv::daemon::entry
