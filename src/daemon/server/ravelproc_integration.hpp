#pragma once
// The daemon's side of the process broker: its registry record (daemon-identity.json) and the
// frame-lane endpoint with its thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ravelproc::broker {
class LocalListener;
}

namespace dorv::daemon::server {

struct DaemonContext;

struct BrokerIntegrationHandle {
  std::filesystem::path identity_path;
  std::uint32_t pid = 0;
  std::uint64_t started_at_unix_ms = 0;
  std::shared_ptr<ravelproc::broker::LocalListener> listener;
  // "dorv-rv-frame-lane", the lane's accept loop: stopped and joined by stop_ravelproc_integration.
  std::jthread lane;
};

// "dorv-rv-" and 16 hex digits of the SHA-256 of the state directory's path.
std::string frame_lane_endpoint_name(const std::filesystem::path& state);

// Nothing when RAVELPROC_DISABLE is "1" or the lane cannot start (a note says why).
std::optional<BrokerIntegrationHandle> start_ravelproc_integration(DaemonContext& ctx);
// Stops and joins the accept loop, then removes daemon-identity.json when it still describes this
// process. The lane's connections end when the daemon shuts its connection sockets down.
void stop_ravelproc_integration(BrokerIntegrationHandle& handle);

}  // namespace dorv::daemon::server
