#include "daemon/worker/worker_shared.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/write_all.hpp"
#include "daemon/state_files/state_files.hpp"
#include "daemon/worker/process_start.hpp"

namespace dorv::daemon::worker {

namespace fs = std::filesystem;
using ravelproc::daemon::telemetry::TeeMessage;
using ravelproc::daemon::telemetry::TeeReceiver;

namespace {

// The session log holds whatever the agent printed, tokens included: created owner-only, and an
// existing one that cannot be made owner-only is not written.
std::FILE* open_private_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

}  // namespace

SocketHandle::~SocketHandle() {
  if (fd >= 0) ::close(fd);
}

// ---- client queue

bool ClientQueue::send(ClientItem item) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    q_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

std::optional<ClientItem> ClientQueue::recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  ClientItem item = std::move(q_.front());
  q_.pop_front();
  return item;
}

void ClientQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- construction

WorkerShared::WorkerShared(fs::path state_dir, std::string session_id, SessionSnapshot snapshot,
                           std::optional<std::uint64_t> backlog_bytes)
    : state_dir_(std::move(state_dir)),
      session_id_(std::move(session_id)),
      stream_kind_(snapshot.kind == wire::SessionKind::Pty ? 0 : 1),
      snapshot_(std::move(snapshot)) {
  backlog_.budget = std::max<std::uint64_t>(backlog_bytes.value_or(kDefaultBacklogBytes), 1);
}

WorkerShared::~WorkerShared() {
  finish_transcript();
  std::lock_guard lk(log_mu_);
  if (log_) std::fclose(log_);
  log_ = nullptr;
}

fs::path WorkerShared::snapshot_path() const {
  return state_dir_ / "sessions" / (session_id_ + ".json");
}
fs::path WorkerShared::spec_path() const {
  return state_dir_ / "specs" / (session_id_ + ".json");
}
fs::path WorkerShared::log_path() const {
  return state_dir_ / "logs" / (session_id_ + ".log");
}

// ---- record keeping

SessionSnapshot WorkerShared::snapshot_copy() const {
  std::lock_guard lk(snapshot_mu_);
  return snapshot_;
}

SessionSnapshot carry_over(SessionSnapshot copy, const std::optional<SessionSnapshot>& on_disk) {
  if (!on_disk) return copy;
  if (on_disk->ctrl_c) {
    if (!copy.ctrl_c) copy.ctrl_c.emplace();
    auto& mine = *copy.ctrl_c;
    const auto& theirs = *on_disk->ctrl_c;
    auto take = [](auto& dst, const auto& src) {
      if (src) dst = src;
    };
    take(mine.cli_pid, theirs.cli_pid);
    take(mine.cli_observed_at_ms, theirs.cli_observed_at_ms);
    take(mine.cli_handoff_at_ms, theirs.cli_handoff_at_ms);
    take(mine.cli_return_ready_at_ms, theirs.cli_return_ready_at_ms);
    take(mine.cli_handoff_ms, theirs.cli_handoff_ms);
    take(mine.daemon_received_at_ms, theirs.daemon_received_at_ms);
    take(mine.daemon_kill_started_at_ms, theirs.daemon_kill_started_at_ms);
    take(mine.daemon_kill_finished_at_ms, theirs.daemon_kill_finished_at_ms);
    take(mine.daemon_kill_ms, theirs.daemon_kill_ms);
    mine.fast_path = mine.fast_path || theirs.fast_path;
  }
  // The first exit code ever recorded wins, whoever recorded it: the daemon's terminate (which
  // sets no fast path) must survive the worker's later report of the killed agent's own code.
  if (on_disk->exit_code) {
    copy.exit_code = on_disk->exit_code;
    copy.background = on_disk->background;
    if (!copy.exited_at) copy.exited_at = on_disk->exited_at;
  }
  return copy;
}

common::Result<void, common::IoError> WorkerShared::write_snapshot(SessionSnapshot copy) const {
  const fs::path path = snapshot_path();
  // One lock with the daemon's patches, so a patch made between our read and our rename is not
  // replaced by a copy that never saw it.
  state_files::SnapshotFileLock lock(path);
  std::optional<SessionSnapshot> on_disk;
  if (auto s = state_files::read_session_snapshot_file(path)) on_disk = std::move(*s);
  return state_files::write_session_snapshot_file(path, carry_over(std::move(copy), on_disk));
}

template <class F>
void WorkerShared::change(F&& f) {
  SessionSnapshot copy;
  {
    std::lock_guard lk(snapshot_mu_);
    f(snapshot_);
    copy = snapshot_;
  }
  (void)write_snapshot(std::move(copy));
}

void WorkerShared::set_root_pid(std::optional<std::uint32_t> pid) {
  std::uint64_t start = 0;
  if (pid) start = process_start_unix_secs(*pid).value_or(0);
  change([&](SessionSnapshot& s) {
    s.root_pid = pid;
    s.root_pid_start = start;
  });
}

std::int32_t WorkerShared::record_exit(std::int32_t code) {
  // An exit the daemon recorded first (interrupt, terminate) is the session's exit code.
  std::optional<std::int32_t> daemon_code;
  {
    state_files::SnapshotFileLock lock(snapshot_path());
    if (auto s = state_files::read_session_snapshot_file(snapshot_path()))
      daemon_code = s->exit_code;
  }
  const std::int64_t forced = forced_code_.load();
  if (forced != kNoForcedCode) code = static_cast<std::int32_t>(forced);
  std::int32_t result = code;
  change([&](SessionSnapshot& s) {
    if (!s.exit_code) {
      s.exit_code = daemon_code.value_or(code);
      s.exited_at = common::unix_ms_now();
    }
    result = *s.exit_code;
  });
  return result;
}

void WorkerShared::force_exit_code(std::int32_t code) {
  std::int64_t none = kNoForcedCode;
  forced_code_.compare_exchange_strong(none, code);
}

void WorkerShared::broadcast_exit(std::int32_t code) {
  const std::int32_t c = record_exit(code);
  {
    std::lock_guard lk(exit_mu_);
    if (!exit_broadcast_at_) exit_broadcast_at_ = Clock::now();
  }
  exited_ = true;
  send_to_client(wire::worker::Exited{c});
}

void WorkerShared::set_background(bool flag) {
  SessionSnapshot copy;
  {
    std::lock_guard lk(snapshot_mu_);
    if (snapshot_.background == flag) return;
    snapshot_.background = flag;
    copy = snapshot_;
  }
  (void)write_snapshot(std::move(copy));
}

void WorkerShared::set_repeat_state(bool running, std::optional<std::uint64_t> next_run_at) {
  change([&](SessionSnapshot& s) {
    s.repeat_running = running;
    s.repeat_next_run_at = next_run_at;
  });
}

bool WorkerShared::in_exit_linger(Clock::duration linger) const {
  if (ever_attached_) return false;
  std::lock_guard lk(exit_mu_);
  if (!exit_broadcast_at_) return true;
  return Clock::now() - *exit_broadcast_at_ < linger;
}

void WorkerShared::record_interrupt(const std::optional<wire::CtrlCProfile>& profile,
                                    std::shared_ptr<SessionChild> child,
                                    std::function<void()> release_board) {
  change([&](SessionSnapshot& s) {
    if (!s.ctrl_c) s.ctrl_c.emplace();
    auto& c = *s.ctrl_c;
    if (profile) {
      auto take = [](auto& dst, const auto& src) {
        if (src) dst = src;
      };
      take(c.cli_observed_at_ms, profile->cli_observed_at_ms);
      take(c.cli_handoff_at_ms, profile->cli_handoff_at_ms);
      take(c.cli_return_ready_at_ms, profile->cli_return_ready_at_ms);
      take(c.cli_handoff_ms, profile->cli_handoff_ms);
      take(c.daemon_received_at_ms, profile->daemon_received_at_ms);
      take(c.daemon_kill_started_at_ms, profile->daemon_kill_started_at_ms);
      take(c.daemon_kill_finished_at_ms, profile->daemon_kill_finished_at_ms);
      take(c.daemon_kill_ms, profile->daemon_kill_ms);
      take(c.cli_pid, profile->cli_pid);
    }
    c.fast_path = true;
    if (!c.daemon_received_at_ms) c.daemon_received_at_ms = common::unix_ms_now();
  });
  force_exit_code(130);
  ++kills_in_flight_;
  // Detached: the attach loop must not wait for the kill; the thread holds its own reference to
  // this state, and the worker's end waits for kill_in_flight() to clear.
  std::thread([self = shared_from_this(), child = std::move(child),
               release = std::move(release_board)] {
    common::set_thread_name("dorv-int-kill");
    const std::uint64_t started = self->mark_kill_started();
    if (child) child->terminate();
    if (release) release();
    self->mark_kill_finished(started);
    self->broadcast_exit(130);
    --self->kills_in_flight_;
  }).detach();
}

std::uint64_t WorkerShared::mark_kill_started() {
  const std::uint64_t now = common::unix_ms_now();
  change([&](SessionSnapshot& s) {
    if (!s.ctrl_c) s.ctrl_c.emplace();
    if (!s.ctrl_c->daemon_received_at_ms) s.ctrl_c->daemon_received_at_ms = now;
    if (!s.ctrl_c->daemon_kill_started_at_ms) s.ctrl_c->daemon_kill_started_at_ms = now;
    s.ctrl_c->fast_path = true;
  });
  return now;
}

void WorkerShared::mark_kill_finished(std::uint64_t started_ms) {
  const std::uint64_t now = common::unix_ms_now();
  change([&](SessionSnapshot& s) {
    if (!s.ctrl_c) s.ctrl_c.emplace();
    if (!s.ctrl_c->daemon_kill_started_at_ms) s.ctrl_c->daemon_kill_started_at_ms = started_ms;
    s.ctrl_c->daemon_kill_finished_at_ms = now;
    s.ctrl_c->daemon_kill_ms = now > started_ms ? now - started_ms : 0;
    s.ctrl_c->fast_path = true;
  });
}

void write_final_snapshot(const WorkerShared& shared) {
  (void)shared.write_snapshot(shared.snapshot_copy());
}

// ---- output

void WorkerShared::install_capture(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lk(capture_mu_);
  capture_.screen = std::make_unique<ScreenCapture>(rows, cols);
}

void WorkerShared::resize_capture(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lk(capture_mu_);
  if (capture_.screen) capture_.screen->resize(rows, cols);
}

void WorkerShared::capture_output(std::string_view chunk) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(backlog_mu_);
    seq = backlog_.next_seq++;
    backlog_.total += chunk.size();
    backlog_.chunks.emplace_back(seq, std::string(chunk));
    while (backlog_.total > backlog_.budget && !backlog_.chunks.empty()) {
      const auto n = backlog_.chunks.front().second.size();
      backlog_.total = backlog_.total > n ? backlog_.total - n : 0;
      backlog_.chunks.pop_front();
    }
  }
  {
    std::lock_guard lk(capture_mu_);
    if (capture_.screen) {
      capture_.screen->feed(chunk);
      capture_.fed_seq = seq;
    }
  }
  bool rotate = false;
  {
    std::lock_guard lk(log_mu_);
    if (log_) {
      if (common::write_all(::fileno(log_), chunk)) {
        struct stat st {};
        if (::fstat(::fileno(log_), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) >= kLogRotateBytes)
          rotate = true;
      }
    }
  }
  if (rotate) {
    {
      std::lock_guard lk(log_mu_);
      if (log_) std::fclose(log_);
      log_ = nullptr;
    }
    const fs::path path = log_path();
    fs::path old = path;
    old.replace_extension("log.1");
    std::error_code ec;
    fs::remove(old, ec);
    fs::rename(path, old, ec);
    if (std::FILE* f = open_private_log(path)) {
      std::lock_guard lk(log_mu_);
      if (log_) std::fclose(log_);
      log_ = f;
    }
  }
  tee_.publish(stream_kind_, chunk);
  send_to_client(wire::worker::Output{common::base64::encode(chunk)}, seq);
}

void WorkerShared::open_session_log() {
  const fs::path path = log_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::FILE* f = open_private_log(path);
  if (!f) {
    common::log::warning("cannot open session log {}: {}", path.c_str(),
                         std::generic_category().message(errno));
    return;
  }
  std::lock_guard lk(log_mu_);
  if (log_) std::fclose(log_);
  log_ = f;
}

namespace {

void run_transcript_tee(int fd, TeeReceiver rx, std::shared_ptr<std::atomic<bool>> panicked) {
  try {
    for (;;) {
      TeeMessage m;
      if (rx.recv(&m) != TeeReceiver::Status::Message) break;
      std::string bytes;
      if (const auto* d = std::get_if<ravelproc::daemon::telemetry::Data>(&m))
        bytes = std::move(d->bytes);
      else
        bytes = "\n[ravelproc tee missed " +
                std::to_string(std::get<ravelproc::daemon::telemetry::Missed>(m).bytes) +
                " bytes]\n";
      if (!common::write_all(fd, bytes)) break;
    }
  } catch (const std::exception& e) {
    *panicked = true;
    common::log::warning("session transcript stopped: {}", e.what());
  } catch (...) {
    *panicked = true;
    common::log::warning("session transcript stopped");
  }
  ::close(fd);
}

}  // namespace

common::Result<void> WorkerShared::start_transcript(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return common::fail(ec.message());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(std::generic_category().message(errno));
  auto [id, rx] = tee_.subscribe(stream_kind_, kTranscriptQueueChunks);
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([fd, rx = std::move(rx), panicked]() mutable {
    common::set_thread_name("dorv-transcript-tee");
    run_transcript_tee(fd, std::move(rx), panicked);
  });
  std::lock_guard lk(transcript_mu_);
  transcript_.emplace(Transcript{id, std::move(t), panicked});
  return {};
}

void WorkerShared::finish_transcript() {
  std::optional<Transcript> t;
  {
    std::lock_guard lk(transcript_mu_);
    t.swap(transcript_);
  }
  if (!t) return;
  tee_.unsubscribe(t->subscription);
  if (t->thread.joinable()) t->thread.join();
  if (*t->panicked) common::log::warning("transcript writer thread panicked");
}

std::vector<std::string> WorkerShared::backlog_chunks() const {
  std::lock_guard lk(backlog_mu_);
  std::vector<std::string> out;
  for (const auto& [seq, bytes] : backlog_.chunks) out.push_back(bytes);
  return out;
}

std::uint64_t WorkerShared::backlog_total() const {
  std::lock_guard lk(backlog_mu_);
  return backlog_.total;
}

// ---- the attached client

bool client_connection_dead(int fd, Clock::time_point attached_at) {
  char b = 0;
  const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  if (errno == ECONNRESET || errno == ECONNABORTED) return true;
  return Clock::now() - attached_at > std::chrono::seconds(10);
}

common::Result<AttachRegistration> WorkerShared::attach_client(std::shared_ptr<SocketHandle> conn) {
  drop_dead_client();
  AttachRegistration reg;
  {
    std::lock_guard lk(client_mu_);
    if (client_) {
      return common::fail("session already has an attached client");
    }
    reg.queue = std::make_shared<ClientQueue>();
    reg.generation = attach_counter_.fetch_add(1);
    client_.emplace(Client{reg.queue, Clock::now(), std::move(conn), reg.generation});
  }
  ever_attached_ = true;
  set_background(false);
  reg.session = snapshot_copy();
  {
    std::lock_guard lk(capture_mu_);
    if (capture_.screen) {
      reg.replay.push_back(capture_.screen->render_replay());
      reg.replay_seq = capture_.fed_seq;
    } else {
      std::lock_guard bl(backlog_mu_);
      for (const auto& [seq, bytes] : backlog_.chunks) reg.replay.push_back(bytes);
      reg.replay_seq = backlog_.next_seq - 1;
    }
  }
  return reg;
}

void WorkerShared::detach_client(std::uint64_t generation) {
  {
    std::lock_guard lk(client_mu_);
    if (client_ && client_->generation == generation) {
      client_->queue->close();
      client_.reset();
    }
  }
  if (!snapshot_copy().exit_code) set_background(true);
}

bool WorkerShared::has_client() const {
  std::lock_guard lk(client_mu_);
  return client_.has_value();
}

bool WorkerShared::is_current_client(std::uint64_t generation) const {
  std::lock_guard lk(client_mu_);
  return client_ && client_->generation == generation;
}

void WorkerShared::send_to_client(WorkerServerMessage message, std::uint64_t seq) {
  std::shared_ptr<ClientQueue> q;
  {
    std::lock_guard lk(client_mu_);
    if (client_) q = client_->queue;
  }
  if (q) q->send(ClientItem{std::move(message), seq});
}

void WorkerShared::drop_dead_client() {
  bool dropped = false;
  {
    std::lock_guard lk(client_mu_);
    if (client_ && client_connection_dead(client_->conn->fd, client_->attached_at)) {
      ::shutdown(client_->conn->fd, SHUT_RDWR);
      client_->queue->close();
      client_.reset();
      dropped = true;
    }
  }
  if (dropped && !snapshot_copy().exit_code) set_background(true);
}

}  // namespace dorv::daemon::worker
