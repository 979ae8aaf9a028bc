#pragma once
// The daemon client: starting or replacing the daemon of a state directory under daemon.lock,
// sending one request over the broker lane or loopback TCP, and the typed operations built on it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/error.hpp"

#include "common/io_error.hpp"
#include "daemon/client/ensure_error.hpp"
#include "daemon/client/lines.hpp"
#include "daemon/client/net.hpp"
#include "daemon/state_files/daemon_info.hpp"
#include "runner/loop_plan_mode/plan_mode.hpp"

namespace dorv::daemon::daemon_client {

// The session-flag calls of the hook process (loop plan mode), for the entry to pass down.
loop_plan_mode::SessionFlagClient session_flag_client();

// ---- starting and replacing ----
common::Result<void, client::EnsureError> ensure_daemon_running(const std::filesystem::path& state);
bool is_incompatible_daemon_version(const client::EnsureError& e);
void report_incompatible_daemon_version(const client::EnsureError& e);

// An open descriptor of daemon.lock holding an exclusive open-file-description lock.
class DaemonLock {
 public:
  explicit DaemonLock(int fd) : fd_(fd) {}
  DaemonLock(DaemonLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~DaemonLock();
  DaemonLock& operator=(DaemonLock&&) = delete;

 private:
  int fd_;
};
common::Result<DaemonLock, common::IoError> acquire_daemon_lock(const std::filesystem::path& state);
// A normal launch allows this process to start the daemon (its children get
// DORV_ALLOW_DAEMON_SPAWN=1 in their environment instead).
void allow_daemon_spawn();
common::Result<void, common::IoError> check_spawn_allowed(std::string_view reason);
common::Result<void, client::EnsureError> replace_outdated_daemon(
    const std::filesystem::path& state, const state_files::DaemonInfo& info);
common::Result<void, common::IoError> spawn_daemon_and_wait(const std::filesystem::path& state);
common::Result<void, common::IoError> spawn_daemon_process(const std::filesystem::path& exe,
                                                           const std::filesystem::path& state);

// ---- transport ----
common::Result<client::DaemonResponse, common::IoError> send_daemon_request(
    const std::filesystem::path& state, const client::DaemonRequest& request);
common::Result<client::DaemonResponse, common::IoError> send_direct_tcp_request(
    const std::filesystem::path& state, const client::DaemonRequest& request,
    std::optional<client::Millis> deadline);
common::Result<std::string, common::IoError> read_reply_line_bounded(client::Socket& s,
                                                                     client::Millis deadline);
common::Result<void, common::IoError> write_request_frame(client::Socket& s,
                                                          const client::DaemonRequest& request,
                                                          client::WireFormat format);
common::Result<void, common::IoError> write_worker_frame(client::Socket& s,
                                                         const client::WorkerClientMessage& m,
                                                         client::WireFormat format);

// ---- operations ----
// The pid of the daemon that was stopped.
common::Result<std::uint32_t, common::IoError> shutdown_daemon(const std::filesystem::path& state);
common::Result<wire::SessionSnapshot, common::IoError> terminate_session(
    const std::filesystem::path& state, const std::string& id);
common::Result<void, common::IoError> kill_api_session(const std::filesystem::path& state,
                                                       const std::string& id);
common::Result<wire::ProcTreeSnapshot, common::IoError> request_proc_snapshot(
    const std::filesystem::path& state, std::uint64_t include_dead_since_ms);
bool handoff_ctrl_c(const std::filesystem::path& state, const std::vector<std::uint32_t>& pids,
                    std::optional<std::string> reason);
bool request_orphan_reap(const std::filesystem::path& state);
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// One folder a launch announces to the garbage-collection registry.
struct WatchRoot {
  std::string kind;
  std::string watch_dir;
  std::optional<std::string> repo_root;
};
bool register_gc_watch_roots(const std::filesystem::path& state,
                             const std::vector<WatchRoot>& roots);

// The attach stream to a session worker, shared by the threads of one attach client; lines are
// written whole under the writer lock.
struct SessionStream {
  std::mutex writer;
  client::Socket socket{client::blocking_io()};
  client::WireFormat format = client::WireFormat::Frames;
};
common::Result<void, common::IoError> write_worker_message_locked(
    SessionStream& s, const client::WorkerClientMessage& m);
common::Result<void, common::IoError> shutdown_session_stream(SessionStream& s);
// Text typed into an attached session: an `input` message with the bytes in base64.
common::Result<void, common::IoError> send_session_input(SessionStream& s, std::string_view text,
                                                         bool submit);

}  // namespace dorv::daemon::daemon_client
