#pragma once
// The daemon's side of the process broker: its registry record (daemon-identity.json) and the
// frame-lane endpoint with its thread.
#include <chrono>
#include <cstddef>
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
  // The socket file as bound: removed at the stop only while it is still this one.
  std::uint64_t socket_dev = 0, socket_ino = 0;
};

// Removes the frame-lane socket files in `dir` ("dorv-rv-*.sock") that no daemon listens on any
// more and that are older than `min_age` (a daemon binds before it listens); returns how many.
std::size_t sweep_dead_lane_sockets(const std::filesystem::path& dir,
                                    std::chrono::seconds min_age = std::chrono::seconds(60));

// "dorv-rv-" and 16 hex digits of the SHA-256 of the state directory's path.
std::string frame_lane_endpoint_name(const std::filesystem::path& state);

// Nothing when RAVELPROC_DISABLE is "1" or the lane cannot start (a note says why).
std::optional<BrokerIntegrationHandle> start_ravelproc_integration(DaemonContext& ctx);
// Stops and joins the accept loop, removes the socket file when it is still the one this daemon
// bound, then removes daemon-identity.json when it still describes this process. The lane's
// connections end when the daemon shuts its connection sockets down.
void stop_ravelproc_integration(BrokerIntegrationHandle& handle);

}  // namespace dorv::daemon::server
