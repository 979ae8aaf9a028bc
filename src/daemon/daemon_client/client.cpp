#include "daemon/daemon_client/client.hpp"
#include "common/base64.hpp"
#include "common/error.hpp"
#include "daemon/session_flags/session_flags.hpp"
#include "runner/loop_plan_mode/plan_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "core/board/client.hpp"
#include "core/main/home.hpp"
#include "core/process_scan/scan.hpp"
#include "core/state_paths.hpp"
#include "core/version.hpp"
#include "daemon/client_leases/client_lease_guard.hpp"
#include "daemon/daemon_client/launch_port.hpp"
#include "daemon/daemon_client/stale_state.hpp"
#include "daemon/entry/discovery.hpp"
#include "daemon/process_kill/kill.hpp"
#include "entry/console_title.hpp"
#include "entry/version_dir.hpp"
#include "ravelproc/broker_client.hpp"
#include "ravelproc/registry.hpp"
#include "ravelproc/spawn.hpp"
#include "runner/runner/daemon_port.hpp"

namespace dorv::daemon::daemon_client {

// The transport this client is built on.
using namespace client;

namespace fs = std::filesystem;
namespace rq = wire::request;
namespace rs = wire::response;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kVersion(common::kVersion);

common::IoError other(std::string text) {
  return common::IoError::custom(common::IoKind::Other, std::move(text));
}

// The state folder holds tokens and command lines: owner-only from its first creation.
common::Result<void, common::IoError> make_state_dir(const fs::path& state) {
  if (auto r = state_paths::ensure_private_dir(state); !r)
    return std::unexpected(common::IoError::from_errno(r.error().code, r.error().message()));
  return {};
}

enum class VersionClass { Current, Older, Newer };

VersionClass classify(const state_files::DaemonInfo& info) {
  if (!info.version) return VersionClass::Older;
  switch (version::compare_versions(*info.version, kVersion)) {
    case version::Ordering::equal:
      return VersionClass::Current;
    case version::Ordering::less:
      return VersionClass::Older;
    default:
      return VersionClass::Newer;
  }
}

IncompatibleDaemonVersion incompatible(const state_files::DaemonInfo& info) {
  return IncompatibleDaemonVersion{info.version.value_or(""), kVersion, info.pid};
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits up to `limit` for the recorded process to stop running with its identity.
bool wait_gone(std::uint32_t pid, std::uint64_t start, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (process_scan::identity_runs(pid, start)) {
    if (Clock::now() >= end) return false;
    sleep_ms(50);
  }
  return true;
}

}  // namespace

DaemonLock::~DaemonLock() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<DaemonLock, common::IoError> acquire_daemon_lock(const fs::path& state) {
  if (auto m = make_state_dir(state); !m) return std::unexpected(m.error());
  int fd = ::open((state / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(common::IoError::os_error(errno));
  int pause = 1;
  for (;;) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however it grows
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return DaemonLock(fd);
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return std::unexpected(common::IoError::os_error(e));
    }
    sleep_ms(pause);
    pause = std::min(pause * 2, 20);
  }
}

namespace {
// Set by a normal launch, which must not change its own environment once threads run.
std::atomic<bool> g_spawn_allowed{false};
}  // namespace

void allow_daemon_spawn() {
  g_spawn_allowed.store(true);
}

common::Result<void, common::IoError> check_spawn_allowed(std::string_view reason) {
  if (g_spawn_allowed.load() || common::env::is_one("DORV_ALLOW_DAEMON_SPAWN")) return {};
  return std::unexpected(common::IoError::custom(
      common::IoKind::PermissionDenied,
      "daemon " + std::string(reason) +
          " is not allowed from this dorv mode; only a normal dorv launch may set "
          "DORV_ALLOW_DAEMON_SPAWN=1"));
}

common::Result<void, EnsureError> replace_outdated_daemon(const fs::path& state,
                                                          const state_files::DaemonInfo& info) {
  if (auto a = check_spawn_allowed("replacement"); !a) return a;
  std::string label = info.version.value_or("<pre-2.0.15>");
  if (info.version && version::compare_versions(*info.version, kVersion) != version::Ordering::less)
    return std::unexpected(incompatible(info));
  common::log::plain("restarting daemon: running {} != binary {}", label, kVersion);
  process_kill::kill_identified_process_tree({info.pid, info.pid_start},
                                             process_kill::Signal::Term);
  if (!wait_gone(info.pid, info.pid_start, std::chrono::seconds(2))) {
    process_kill::kill_identified_process_tree({info.pid, info.pid_start},
                                               process_kill::Signal::Kill);
    wait_gone(info.pid, info.pid_start, std::chrono::seconds(2));
  }
  std::error_code ec;
  fs::remove(state_files::daemon_info_path(state), ec);
  return {};
}

common::Result<void, common::IoError> spawn_daemon_process(const fs::path& exe,
                                                           const fs::path& state) {
  ravelproc::CommandSpec cmd;
  cmd.program = exe.string();
  cmd.args = {"__daemon", "--state-dir", state.string()};
  cmd.remove_env("RAVELPROC_ORIGINATOR");
  auto r = ravelproc::spawn_daemon_detached(std::move(cmd), ravelproc::EnvironmentSource::Inherit);
  if (!r) return std::unexpected(other(r.error().message()));
  r->first.release();
  return {};
}

common::Result<void, common::IoError> spawn_daemon_and_wait(const fs::path& state) {
  std::error_code ec;
  fs::path running = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(common::IoError::os_error(ec.value()));
  fs::path chosen = running;
  if (auto home = main::home_dir();
      home && common::ascii::iequals(running.stem().string(), "dorv")) {
    if (auto folder = version_dir::ensure_version_image(*home, running))
      chosen = version_dir::image_exe_path(*folder);
  }
  bool spawned = false;
  if (chosen != running) {
    if (auto s = spawn_daemon_process(chosen, state)) {
      spawned = true;
    } else {
      common::log::note("cannot start the daemon from {}: {}; using {}", chosen.c_str(),
                        s.error().message(), running.c_str());
    }
  }
  if (!spawned)
    if (auto s = spawn_daemon_process(running, state); !s) return s;
  auto start = Clock::now();
  for (;;) {
    if (auto live = entry::probe_live_daemon(state);
        live && live->pid != static_cast<std::uint32_t>(::getpid()) && live->version == kVersion)
      return {};
    if (Clock::now() - start > std::chrono::seconds(30))
      return std::unexpected(common::IoError::custom(common::IoKind::TimedOut,
                                                     "timed out waiting for daemon startup"));
    sleep_ms(25);
  }
}

namespace {
// The probe repeated under the lock: true when a current daemon runs; false when none runs any
// more (an older one has been replaced), so the caller starts one.
common::Result<bool, EnsureError> settle_live_daemon(const fs::path& state) {
  auto again = entry::probe_live_daemon(state);
  if (!again) return false;
  switch (classify(*again)) {
    case VersionClass::Current:
      return true;
    case VersionClass::Newer:
      return std::unexpected(incompatible(*again));
    case VersionClass::Older:
      break;
  }
  if (auto r = replace_outdated_daemon(state, *again); !r) return std::unexpected(r.error());
  return false;
}
}  // namespace

common::Result<void, EnsureError> ensure_daemon_running(const fs::path& state) {
  if (auto m = make_state_dir(state); !m) return m;
  if (auto live = entry::probe_live_daemon(state)) {
    switch (classify(*live)) {
      case VersionClass::Current:
        return {};
      case VersionClass::Newer:
        return std::unexpected(incompatible(*live));
      case VersionClass::Older:
        break;
    }
    if (auto a = check_spawn_allowed("replacement"); !a) return a;
    auto lock = acquire_daemon_lock(state);
    if (!lock) return std::unexpected(lock.error());
    auto settled = settle_live_daemon(state);
    if (!settled) return std::unexpected(settled.error());
    if (*settled) return {};
    return spawn_daemon_and_wait(state);
  }
  auto lock = acquire_daemon_lock(state);
  if (!lock) return std::unexpected(lock.error());
  clean_stale_daemon_state(state);
  auto settled = settle_live_daemon(state);
  if (!settled) return std::unexpected(settled.error());
  if (*settled) return {};
  if (auto a = check_spawn_allowed("spawn"); !a) return a;
  return spawn_daemon_and_wait(state);
}

bool is_incompatible_daemon_version(const EnsureError& e) {
  return e.incompatible() != nullptr;
}

void report_incompatible_daemon_version(const EnsureError& e) {
  common::log::write_colored("\x1b[33m", common::log::Level::error, e.message());
}

// ---- transport ----

common::Result<void, common::IoError> write_request_frame(Socket& s, const DaemonRequest& request,
                                                          WireFormat format) {
  auto line = encode_request_line(request, format);
  if (!line)
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, line.error().message()));
  return write_all(s, *line);
}

common::Result<void, common::IoError> write_worker_frame(Socket& s, const WorkerClientMessage& m,
                                                         WireFormat format) {
  auto line = encode_worker_client_line(m, format);
  if (!line)
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, line.error().message()));
  return write_all(s, *line);
}

common::Result<std::string, common::IoError> read_reply_line_bounded(Socket& s, Millis deadline) {
  LineLimits limits;
  limits.max_bytes = 16777216;
  limits.deadline = deadline;
  limits.timeout_text = "daemon response exceeded dashboard deadline";
  limits.size_text = "daemon response exceeds dashboard size limit";
  auto line = read_line(s.native_handle(), limits);
  if (line && !common::utf8::valid(*line))
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return line;
}

common::Result<DaemonResponse, common::IoError> send_direct_tcp_request(
    const fs::path& state, const DaemonRequest& request, std::optional<Millis> deadline) {
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info) return std::unexpected(info.error());
  auto sock = connect_loopback(info->port, deadline);
  if (!sock) return std::unexpected(sock.error());
  if (auto t = set_read_timeout(*sock, deadline); !t) return std::unexpected(t.error());
  if (auto t = set_write_timeout(*sock, deadline); !t) return std::unexpected(t.error());
  auto format = wire_format_from_env();
  if (!format)
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, format.error().message()));
  if (auto w = write_request_frame(*sock, request, *format); !w) return std::unexpected(w.error());
  auto line = deadline ? read_reply_line_bounded(*sock, *deadline)
                       : read_line(sock->native_handle(), LineLimits{SIZE_MAX, std::nullopt});
  if (!line) return std::unexpected(line.error());
  auto trimmed = common::ascii::trim(*line);
  if (trimmed.empty())
    return std::unexpected(common::IoError::custom(common::IoKind::UnexpectedEof,
                                                   "daemon closed connection without replying"));
  auto reply = decode_response_line(trimmed);
  if (!reply)
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidData, reply.error().message()));
  return std::move(*reply);
}

namespace {
std::optional<DaemonResponse> try_broker_lane(const fs::path& state, const DaemonRequest& request) {
  if (common::env::is_one("RAVELPROC_DISABLE")) return std::nullopt;
  auto identity = ravelproc::registry::load_daemon_process(state / "daemon-identity.json");
  if (!identity) return std::nullopt;
  ravelproc::broker::BrokerConnectOptions opts;
  auto pipe = ravelproc::naming::shared_broker_pipe_path();
  opts.broker_pipe = pipe ? *pipe : "dorv-rv-no-broker";
  opts.service_name = "dorv";
  opts.client_version = kVersion;
  opts.direct_version = kVersion;
  opts.direct_pipe = identity->ipc_endpoint.path;
  auto lane = ravelproc::broker::connect_client(opts);
  if (!lane) return std::nullopt;
  auto frame = encode_request_frame(request, "cli-" + std::to_string(::getpid()));
  if (!frame) return std::nullopt;
  auto reply = ravelproc::broker::exchange_payload(*lane, 0x7C4C, std::move(frame->first));
  if (!reply) return std::nullopt;
  auto decoded = proto::dorv_v1::decode_daemon_to_client(*reply, wire::kProtobufPayload);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}
}  // namespace

common::Result<DaemonResponse, common::IoError> send_daemon_request(const fs::path& state,
                                                                    const DaemonRequest& request) {
  if (std::holds_alternative<rq::Create>(request)) {
    std::uint64_t budget = 15;
    if (auto v = common::env::get("DORV_DAEMON_WORKER_SPAWN_BUDGET_SECS")) {
      std::string_view s = *v;
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (!s.empty() && ec == std::errc() && p == s.data() + s.size() && n) budget = n;
    }
    const std::uint64_t secs = 2 * budget + 10;
    auto r = send_direct_tcp_request(state, request, Millis(secs * 1000));
    if (!r && (r.error().kind == common::IoKind::TimedOut ||
               r.error().kind == common::IoKind::WouldBlock))
      return std::unexpected(common::IoError::custom(
          common::IoKind::TimedOut, "daemon did not admit the session within " +
                                        std::to_string(secs) + "s (" + r.error().message() +
                                        "); its admission phases are in daemon-events.jsonl"));
    return r;
  }
  if (auto lane = try_broker_lane(state, request)) return std::move(*lane);
  return send_direct_tcp_request(state, request, std::nullopt);
}

// ---- operations ----

common::Result<std::uint32_t, common::IoError> shutdown_daemon(const fs::path& state) {
  const fs::path path = state_files::daemon_info_path(state);
  auto info = state_files::read_daemon_info_file(path);
  if (!info) return std::unexpected(info.error());
  std::error_code ec;
  const auto pid = info->pid;
  if (!process_scan::identity_runs(pid, info->pid_start)) {
    fs::remove(path, ec);
    return std::unexpected(common::IoError::custom(
        common::IoKind::NotFound, "daemon pid " + std::to_string(pid) + " is not running"));
  }
  auto force = [&] {
    process_kill::kill_identified_process_tree({pid, info->pid_start}, process_kill::Signal::Term);
    sleep_ms(150);
    if (process_scan::identity_runs(pid, info->pid_start))
      process_kill::kill_identified_process_tree({pid, info->pid_start},
                                                 process_kill::Signal::Kill);
  };
  auto reply = send_daemon_request(
      state, rq::Shutdown{kVersion, wire::ProcessIdentity{pid, info->pid_start}});
  if (reply) {
    if (auto* ack = std::get_if<rs::ShutdownAck>(&*reply)) {
      if (ack->pid != pid)
        return std::unexpected(common::IoError::custom(
            common::IoKind::InvalidData, "daemon shutdown acknowledgment named pid " +
                                             std::to_string(ack->pid) + ", expected pid " +
                                             std::to_string(pid)));
    } else if (auto* err = std::get_if<rs::Error>(&*reply)) {
      common::log::plain(
          "daemon pid {} rejected shutdown IPC ({}); terminating its recorded process directly",
          pid, err->message);
      force();
    } else {
      return std::unexpected(common::IoError::custom(
          common::IoKind::InvalidData,
          "unexpected daemon response: " + wire::describe_response(*reply)));
    }
  } else {
    auto k = reply.error().kind;
    if (k == common::IoKind::ConnectionReset || k == common::IoKind::ConnectionAborted ||
        k == common::IoKind::UnexpectedEof) {
      common::log::plain("daemon pid {} does not support shutdown IPC; terminating it directly",
                         pid);
      force();
    } else if (process_scan::identity_runs(pid, info->pid_start)) {
      return std::unexpected(reply.error());
    } else {
      fs::remove(path, ec);
      return std::unexpected(
          common::IoError::custom(common::IoKind::NotFound,
                                  "daemon pid " + std::to_string(pid) + " exited before shutdown"));
    }
  }
  if (!wait_gone(pid, info->pid_start, std::chrono::seconds(10)))
    return std::unexpected(common::IoError::custom(
        common::IoKind::TimedOut,
        "daemon pid " + std::to_string(pid) + " did not exit within 10s after shutdown"));
  // The process entry itself (a zombie until its parent reaps it) may linger a moment.
  auto end = Clock::now() + std::chrono::seconds(5);
  while (fs::exists("/proc/" + std::to_string(pid), ec)) {
    auto info_now = process_scan::process_table();
    auto it = info_now.find(pid);
    if (it == info_now.end() || it->second.state == 'Z' ||
        (info->pid_start && it->second.start_secs != info->pid_start))
      break;
    if (Clock::now() >= end)
      return std::unexpected(common::IoError::custom(
          common::IoKind::TimedOut,
          "daemon pid " + std::to_string(pid) +
              " stopped, but the OS still holds its process entry 5s later"));
    sleep_ms(50);
  }
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(common::IoError::from_errno(
        ec.value(), "daemon pid " + std::to_string(pid) +
                        " stopped, but its daemon.json could not be removed: " + ec.message()));
  return pid;
}

common::Result<wire::SessionSnapshot, common::IoError> terminate_session(const fs::path& state,
                                                                         const std::string& id) {
  auto reply = send_daemon_request(state, rq::Terminate{id});
  if (!reply) return std::unexpected(reply.error());
  if (auto* t = std::get_if<rs::Terminated>(&*reply)) return t->session;
  if (auto* e = std::get_if<rs::Error>(&*reply)) return std::unexpected(other(e->message));
  return std::unexpected(
      common::IoError::custom(common::IoKind::InvalidData,
                              "unexpected daemon response: " + wire::describe_response(*reply)));
}

common::Result<void, common::IoError> kill_api_session(const fs::path& state,
                                                       const std::string& id) {
  auto reply = send_daemon_request(state, rq::ApiSessionKill{id});
  if (!reply) return std::unexpected(reply.error());
  if (std::holds_alternative<rs::ApiSessionKilled>(*reply)) return {};
  if (auto* e = std::get_if<rs::Error>(&*reply)) return std::unexpected(other(e->message));
  return std::unexpected(
      other("unexpected API-session kill response: " + wire::describe_response(*reply)));
}

common::Result<wire::ProcTreeSnapshot, common::IoError> request_proc_snapshot(const fs::path& state,
                                                                              std::uint64_t since) {
  auto reply = send_daemon_request(state, rq::ProcSnapshot{since});
  if (!reply) return std::unexpected(reply.error());
  if (auto* t = std::get_if<rs::ProcSnapshot>(&*reply)) return t->snapshot;
  if (auto* e = std::get_if<rs::Error>(&*reply)) return std::unexpected(other(e->message));
  return std::unexpected(
      common::IoError::custom(common::IoKind::InvalidData,
                              "unexpected daemon response: " + wire::describe_response(*reply)));
}

namespace {
bool quick_notification(const fs::path& state, const DaemonRequest& request) {
  auto info = state_files::read_daemon_info_file(state_files::daemon_info_path(state));
  if (!info) return false;
  auto sock = connect_loopback(info->port, Millis(150));
  if (!sock) return false;
  (void)set_read_timeout(*sock, Millis(150));
  (void)set_write_timeout(*sock, Millis(150));
  auto format = wire_format_from_env();
  if (!format) return false;
  if (!write_request_frame(*sock, request, *format)) return false;
  auto line = read_line(sock->native_handle(), LineLimits{8192, Millis(150)});
  return line && !line->empty();
}
}  // namespace

bool handoff_ctrl_c(const fs::path& state, const std::vector<std::uint32_t>& pids,
                    std::optional<std::string> reason) {
  if (pids.empty()) return true;
  return quick_notification(state, rq::AdoptKill{pids, std::move(reason)});
}

bool request_orphan_reap(const fs::path& state) {
  return quick_notification(state, rq::ReapOrphans{});
}

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  std::string t = common::ascii::lower(common::ascii::trim(text));
  if (t.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::uint64_t> units[] = {
      {"kib", 1024},      {"mib", 1048576}, {"gib", 1073741824}, {"kb", 1024},      {"mb", 1048576},
      {"gb", 1073741824}, {"k", 1024},      {"m", 1048576},      {"g", 1073741824}, {"b", 1}};
  std::uint64_t factor = 1;
  std::string_view rest = t;
  for (const auto& [u, f] : units)
    if (rest.size() >= u.size() && rest.substr(rest.size() - u.size()) == u) {
      factor = f;
      rest.remove_suffix(u.size());
      break;
    }
  rest = common::ascii::trim(rest);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size() || n == 0) return std::nullopt;
  if (n > UINT64_MAX / factor) return std::nullopt;
  return n * factor;
}

bool register_gc_watch_roots(const fs::path& state, const std::vector<WatchRoot>& roots) {
  for (const auto& r : roots) {
    wire::GcOp op;
    op.value()["gc_op"] = "watch";
    op.value()["kind"] = r.kind;
    op.value()["watch_dir"] = r.watch_dir;
    op.value()["repo_root"] =
        r.repo_root ? nlohmann::ordered_json(*r.repo_root) : nlohmann::ordered_json(nullptr);
    if (!quick_notification(state, rq::Gc{std::move(op)})) return false;
  }
  return true;
}

common::Result<void, common::IoError> write_worker_message_locked(SessionStream& s,
                                                                  const WorkerClientMessage& m) {
  std::lock_guard lock(s.writer);
  return write_worker_frame(s.socket, m, s.format);
}

common::Result<void, common::IoError> shutdown_session_stream(SessionStream& s) {
  std::lock_guard lock(s.writer);
  boost::system::error_code ec;
  s.socket.shutdown(Socket::shutdown_both, ec);
  if (ec) return std::unexpected(common::IoError::os_error(ec.value()));
  return {};
}

common::Result<void, common::IoError> send_session_input(SessionStream& s, std::string_view text,
                                                         bool submit) {
  return write_worker_message_locked(s, wire::worker::Input{common::base64::encode(text), submit});
}

runner::DaemonPort launch_daemon_port() {
  runner::DaemonPort port;
  port.allow_daemon_spawn = [] { allow_daemon_spawn(); };
  port.ensure_running =
      [](const fs::path& state) -> common::Result<void, runner::DaemonStartError> {
    auto r = ensure_daemon_running(state);
    if (r) return {};
    return std::unexpected(
        runner::DaemonStartError{r.error().message(), is_incompatible_daemon_version(r.error())});
  };
  port.acquire_foreground_lease =
      [](const fs::path& state) -> common::Result<std::shared_ptr<void>> {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const std::uint64_t start = process_scan::process_start_secs(pid).value_or(0);
    auto reply =
        send_daemon_request(state, rq::AcquireClientLease{wire::ProcessIdentity{pid, start}});
    if (!reply) return common::fail(reply.error().message());
    if (auto* e = std::get_if<rs::Error>(&*reply)) return common::fail(e->message);
    if (!std::holds_alternative<rs::ClientLeaseAcquired>(*reply))
      return common::fail("unexpected daemon response: " + wire::describe_response(*reply));
    // The lease is given back through this client when its guard goes away.
    return std::shared_ptr<void>(std::make_shared<client_leases::ClientLeaseGuard>(
        state, client_leases::LeaseHolder{pid, start},
        [](const fs::path& state_dir, const client_leases::LeaseHolder& h) {
          (void)send_daemon_request(
              state_dir, rq::ReleaseClientLease{wire::ProcessIdentity{h.pid, h.start_time}});
        }));
  };
  port.record_repo_visit = [](const fs::path& state, const std::string& repo_root,
                              const std::string& cwd) -> common::Result<void> {
    wire::GcOp op;
    op.value()["gc_op"] = "record_repo_visit";
    op.value()["repo_root"] = repo_root;
    op.value()["cwd"] = cwd;
    auto reply = send_daemon_request(state, rq::Gc{std::move(op)});
    if (!reply) return common::fail(reply.error().message());
    if (auto* e = std::get_if<rs::Error>(&*reply)) return common::fail(e->message);
    auto* gc = std::get_if<rs::Gc>(&*reply);
    if (!gc) return common::fail("unexpected gc reply: " + wire::describe_response(*reply));
    if (gc->reply.op() == "repo_visit_ok") return {};
    if (gc->reply.op() == "error") {
      auto m = gc->reply.value().find("message");
      return common::fail(m != gc->reply.value().end() && m->is_string() ? m->get<std::string>()
                                                                       : gc->reply.value().dump());
    }
    return common::fail("unexpected gc reply: " + gc->reply.value().dump());
  };
  port.register_gc_watch_roots = [](const fs::path& state,
                                    const std::vector<runner::GcWatchRoot>& roots) {
    std::vector<WatchRoot> out;
    for (const auto& r : roots) out.push_back({r.kind, r.watch_dir, r.repo_root});
    return register_gc_watch_roots(state, out);
  };
  port.request_orphan_reap = [](const fs::path& state) { return request_orphan_reap(state); };
  port.post_board = [](const fs::path& state, std::string_view route,
                       const nlohmann::ordered_json& body, std::chrono::milliseconds connect,
                       std::chrono::milliseconds total) {
    return board::post_board_json(state, route, body, connect, total);
  };
  return port;
}

console_title::MetricsQuery title_metrics_query() {
  // One metrics request, briefly: the title must never wait on the daemon.
  return []() -> common::Result<double> {
    auto state = state_paths::state_dir();
    if (!state) return common::fail(state.error().message());
    auto reply = send_direct_tcp_request(*state, rq::Metrics{}, Millis(300));
    if (!reply) return common::fail(reply.error().message());
    if (auto* m = std::get_if<rs::Metrics>(&*reply)) return m->cpu_pct;
    return common::fail("unexpected daemon response: " + wire::describe_response(*reply));
  };
}

loop_plan_mode::SessionFlagClient session_flag_client() {
  // The hook process records and reads a session's scheduling state in the daemon's flags.
  return {[](const std::string& state, const std::string& id, const loop_plan_mode::Json& event) {
            return session_flags::send_loop_plan_mode_event(state, id, event);
          },
          [](const std::string& state, const std::string& id, const std::string& key) {
            return session_flags::get_session_flag(state, id, key);
          },
          [](const std::string& state, const std::string& id, const std::string& key,
             const loop_plan_mode::Json& value) {
            return session_flags::set_session_flag(state, id, key, value);
          }};
}

}  // namespace dorv::daemon::daemon_client
