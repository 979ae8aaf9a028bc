#include "daemon/daemon/server/ravelproc_integration.hpp"

#include <cstdio>
#include <thread>

#include "common/env.hpp"
#include "common/thread_name.hpp"
#include "daemon/daemon/rv_broker/frame_lane.hpp"
#include "daemon/daemon/server/daemon.hpp"
#include "ravelproc/broker_client.hpp"
#include "ravelproc/registry.hpp"

namespace dorv::daemon::server {

namespace fs = std::filesystem;

std::string frame_lane_endpoint_name(const fs::path& state) {
  auto digest = ravelproc::registry::sha256(state.string());
  std::string out = "dorv-rv-";
  char buf[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

std::optional<BrokerIntegrationHandle> start_ravelproc_integration(DaemonContext& ctx) {
  if (common::env::is_one("RAVELPROC_DISABLE")) return std::nullopt;
  auto note = [](const std::string& text) {
    std::fprintf(stderr, "[dorv] note: ravelproc frame lane unavailable: %s\n", text.c_str());
  };
  // Service definitions and the cache manifest live in machine-wide folders of the broker's
  // installation, which this build does not manage.
  std::fprintf(stderr,
               "[dorv] note: ravelproc servicedef install skipped: broker service definitions "
               "are not available in this build\n");
  auto endpoint =
      ravelproc::registry::EndpointSerde::make("dorv", frame_lane_endpoint_name(ctx.state));
  if (!endpoint) {
    note(endpoint.error().message());
    return std::nullopt;
  }
  auto record = ravelproc::registry::current_daemon_process(*endpoint, std::nullopt);
  if (!record) {
    note(record.error().message());
    return std::nullopt;
  }
  const fs::path identity = ctx.state / "daemon-identity.json";
  if (auto w = ravelproc::registry::write_daemon_process(identity, *record); !w) {
    note(w.error().message());
    return std::nullopt;
  }
  auto listener = ravelproc::broker::LocalListener::bind_endpoint(*endpoint);
  if (!listener) {
    if (auto back = ravelproc::registry::load_daemon_process(identity);
        back && back->pid == record->pid && back->started_at_unix_ms == record->started_at_unix_ms)
      ravelproc::registry::remove_daemon_process(identity);
    note(listener.error().message());
    return std::nullopt;
  }
  auto config = std::make_shared<ravelproc::broker::BackendEndpointConfig>();
  config->served_protocols = {0x7C4C};
  config->identity = *record;
  auto shared = std::make_shared<ravelproc::broker::LocalListener>(std::move(*listener));
  std::thread([&ctx, shared, config] {
    common::set_thread_name("dorv-rv-frame-lane");
    while (!ctx.shutdown.load()) {
      auto conn = shared->accept();
      if (ctx.shutdown.load()) return;
      if (!conn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      auto stream = std::make_shared<ravelproc::FdStream>(std::move(*conn));
      std::thread([&ctx, stream, config] {
        ctx.activity.record(Clock::now());
        ++ctx.activity.connections;
        (void)ravelproc_broker::frame_lane::serve_frame_lane(
            *stream, *config,
            [&ctx](const ravelproc::broker::Frame& f) { return serve_frame_lane_request(ctx, f); },
            ctx.shutdown);
        --ctx.activity.connections;
        ctx.activity.record(Clock::now());
      }).detach();  // one thread per broker connection, ending with it
    }
  }).detach();  // the lane's accept loop stops on the shutdown flag or with the process
  return BrokerIntegrationHandle{identity, record->pid, record->started_at_unix_ms};
}

void stop_ravelproc_integration(const BrokerIntegrationHandle& handle) {
  auto back = ravelproc::registry::load_daemon_process(handle.identity_path);
  if (back && back->pid == handle.pid && back->started_at_unix_ms == handle.started_at_unix_ms)
    ravelproc::registry::remove_daemon_process(handle.identity_path);
}

}  // namespace dorv::daemon::server
