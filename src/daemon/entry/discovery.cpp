#include "daemon/entry/discovery.hpp"
#include "common/error.hpp"

#include "core/process_scan/scan.hpp"
#include "daemon/client/net.hpp"

namespace dorv::daemon::entry {

namespace fs = std::filesystem;

std::optional<state_files::DaemonInfo> probe_live_daemon(const fs::path& state) {
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info) return std::nullopt;
  if (!process_scan::identity_runs(info->pid, info->pid_start)) return std::nullopt;
  if (!client::connect_loopback(info->port, std::nullopt)) return std::nullopt;
  return *info;
}

common::Result<ApiEndpoint, common::IoError> read_daemon_api_endpoint(const fs::path& state) {
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info) return std::unexpected(info.error());
  return ApiEndpoint{info->api_token, info->version, info->dashboard_port, info->pid};
}

common::Result<Identity, common::IoError> read_daemon_identity(const fs::path& state) {
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info) return std::unexpected(info.error());
  return Identity{info->dashboard_token, info->dashboard_port, info->pid, info->port};
}

common::Result<std::optional<std::uint16_t>, common::IoError> read_daemon_dashboard_port(
    const fs::path& state) {
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info) return std::unexpected(info.error());
  return info->dashboard_port;
}

}  // namespace dorv::daemon::entry
