#include "daemon/server/ravelproc_integration.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/thread_name.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "core/main/home.hpp"
#include "daemon/ravelproc_broker/frame_lane.hpp"
#include "daemon/server/daemon.hpp"
#include "entry/version_dir.hpp"
#include "ravelproc/broker_client.hpp"
#include "ravelproc/manifest.hpp"
#include "ravelproc/registry.hpp"
#include "ravelproc/servicedef.hpp"

namespace dorv::daemon::server {

namespace fs = std::filesystem;

std::size_t sweep_dead_lane_sockets(const fs::path& dir, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("dorv-rv-") || !name.ends_with(".sock")) continue;
    std::error_code e2;
    if (!it->is_socket(e2)) continue;
    auto mtime = fs::last_write_time(it->path(), e2);
    if (e2 || now - mtime < min_age) continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = it->path().string();
    if (path.size() >= sizeof addr.sun_path) continue;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Refused: nothing listens there. A full backlog (EAGAIN) is a live daemon.
    const bool dead = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                      errno == ECONNREFUSED;
    ::close(fd);
    if (dead && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

std::string frame_lane_endpoint_name(const fs::path& state) {
  auto digest = ravelproc::registry::sha256(state.string());
  return "dorv-rv-" + common::hex::encode(std::span(digest).first(8));
}

namespace {

ravelproc::servicedef::ServiceDefinition definition(std::string name, std::string binary,
                                                    std::string min_version) {
  auto def = ravelproc::servicedef::new_service_definition();
  def.service_name = std::move(name);
  def.binary_path = std::move(binary);
  def.isolation = 1;  // SHARED_BROKER
  def.min_version = std::move(min_version);
  def.version_allow_list = {std::string(common::kVersion)};
  def.labels = {{"consumer", "dorv"}};
  return def;
}

// The version-1 definition of the running executable and the version-2 one of its version image;
// stale version-2 definitions whose image folder is gone are removed. Every step is best effort.
void register_service_definitions() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    common::log::note("ravelproc servicedef install skipped: {}", ec.message());
  } else if (auto r = ravelproc::servicedef::install_service_definition(
                 definition("dorv", common::utf8::lossy(exe.native()), "2.0.0"));
             !r) {
    common::log::note("ravelproc servicedef install skipped: {}", r.error().message());
  }
  auto v2_failed = [](const std::string& why) {
    common::log::note("ravelproc v2 servicedef install skipped: {}", why);
  };
  auto home = main::home_dir();
  if (!home) return v2_failed("no home directory");
  if (ec) return v2_failed(ec.message());
  auto folder = version_dir::ensure_version_image(*home, exe);
  if (!folder) return v2_failed(folder.error().message());
  auto name = version_dir::service_name_from_version(*folder);
  if (!name) return v2_failed("build directory is not a valid service name");
  fs::path image = version_dir::image_exe_path(*folder);
  if (!image.has_parent_path()) return v2_failed("image has no parent");
  auto def = definition(*name, common::utf8::lossy(image.native()), std::string(common::kVersion));
  def.per_version_binary_dir = common::utf8::lossy(image.parent_path().native());
  const fs::path dir = ravelproc::servicedef::service_definition_dir();
  if (auto r = ravelproc::servicedef::install_service_definition_v2(dir, def); !r)
    return v2_failed(r.error().message());
  const fs::path versions = version_dir::versions_dir(*home);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (file.rfind("dorv-", 0) != 0 || !file.ends_with(".servicedef.v2")) continue;
    auto text = common::read_file(it->path(), common::kMiB);
    if (!text) continue;
    auto old = ravelproc::servicedef::ServiceDefinition::decode(*text);
    if (!old || old->per_version_binary_dir.empty()) continue;
    fs::path bin_dir = old->per_version_binary_dir;
    auto rel = bin_dir.lexically_relative(versions);
    std::error_code e2;
    if (!rel.empty() && *rel.begin() != ".." && !fs::exists(bin_dir, e2))
      fs::remove(it->path(), e2);
  }
}

void publish_manifest(const fs::path& state) {
  auto m = ravelproc::manifest::new_cache_manifest("dorv", std::string(common::kVersion));
  auto home = main::home_dir();
  auto entry = [](std::uint32_t kind, const fs::path& p) {
    ravelproc::broker::CacheManifestEntry e;
    e.entry_kind = kind;
    e.path = common::utf8::lossy(p.native());
    return e;
  };
  m.entries = {entry(4, state), entry(3, state / "daemon.lock"),
               entry(6, home ? *home / ".dorv" : state), entry(2, state / "logs")};
  if (auto r = ravelproc::manifest::publish_cache_manifest(m); !r)
    common::log::note("ravelproc cache manifest publish skipped: {}", r.error().message());
}

}  // namespace

std::optional<BrokerIntegrationHandle> start_ravelproc_integration(DaemonContext& ctx) {
  if (common::env::is_one("RAVELPROC_DISABLE")) return std::nullopt;
  auto note = [](const std::string& text) {
    common::log::note("ravelproc frame lane unavailable: {}", text);
  };
  register_service_definitions();
  publish_manifest(ctx.state);
  auto endpoint =
      ravelproc::registry::EndpointSerde::make("dorv", frame_lane_endpoint_name(ctx.state));
  if (!endpoint) {
    note(endpoint.error().message());
    return std::nullopt;
  }
  // The executable's digests are kept under its size and modification time: hashing a large
  // build at every start would hold the start up for seconds.
  auto record = ravelproc::registry::current_daemon_process(*endpoint, std::nullopt, false,
                                                            ctx.state / "exe-digests");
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
  BrokerIntegrationHandle handle{identity, record->pid, record->started_at_unix_ms, shared, {}};
  if (struct stat st{}; ::lstat(shared->path().c_str(), &st) == 0) {
    handle.socket_dev = st.st_dev;
    handle.socket_ino = st.st_ino;
  }
  // Daemons of other state folders that were killed left their socket files behind.
  if (fs::path dir = fs::path(shared->path()).parent_path(); !dir.empty())
    sweep_dead_lane_sockets(dir);
  handle.lane = std::jthread([&ctx, shared, config](std::stop_token stop) {
    common::set_thread_name("dorv-rv-frame-lane");
    while (!stop.stop_requested() && !ctx.shutdown.load()) {
      // Waiting on the listener with a short timeout lets a stop request end the loop.
      pollfd p{shared->fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      auto conn = shared->accept();
      if (stop.stop_requested() || ctx.shutdown.load()) return;
      if (!conn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      auto stream = std::make_shared<ravelproc::FdStream>(std::move(*conn));
      if (!ctx.connections.add(stream->fd())) return;
      ctx.connections.answered(stream->fd());  // framed: not a line port client waiting
      // Detached: a broker connection lasts as long as its peer keeps it; the daemon shuts the
      // socket down when it stops, which ends the thread.
      std::thread([&ctx, stream, config] {
        common::set_thread_name("dorv-rv-conn");
        ctx.activity.record(Clock::now());
        ++ctx.activity.connections;
        (void)ravelproc_broker::frame_lane::serve_frame_lane(
            *stream, *config,
            [&ctx](const ravelproc::broker::Frame& f) { return serve_frame_lane_request(ctx, f); },
            ctx.shutdown);
        ctx.connections.remove(stream->fd());
        --ctx.activity.connections;
        ctx.activity.record(Clock::now());
      }).detach();
    }
  });
  return handle;
}

void stop_ravelproc_integration(BrokerIntegrationHandle& handle) {
  handle.lane.request_stop();
  if (handle.lane.joinable()) handle.lane.join();
  // The listener is kept open, never closed: closing it unlinks the socket path, which a
  // successor daemon of this state folder may already have bound anew.
  if (handle.listener) {
    static_cast<void>(new std::shared_ptr<ravelproc::broker::LocalListener>(handle.listener));
    // The file goes while it is still the one bound here; a successor's is left alone.
    const auto& path = handle.listener->path();
    if (struct stat st{}; handle.socket_ino != 0 && ::lstat(path.c_str(), &st) == 0 &&
                          S_ISSOCK(st.st_mode) && st.st_dev == handle.socket_dev &&
                          st.st_ino == handle.socket_ino)
      ::unlink(path.c_str());
  }
  auto back = ravelproc::registry::load_daemon_process(handle.identity_path);
  if (back && back->pid == handle.pid && back->started_at_unix_ms == handle.started_at_unix_ms)
    ravelproc::registry::remove_daemon_process(handle.identity_path);
}

}  // namespace dorv::daemon::server
