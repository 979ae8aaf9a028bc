#include "daemon/worker/run_worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <stop_token>
#include <system_error>
#include <thread>

#include "agents/antigravity_launch.hpp"
#include "agents/foreground_runtime/launch.hpp"
#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/stop_wait.hpp"
#include "common/thread_name.hpp"
#include "core/process_scan/scan.hpp"
#include "core/shim_registry.hpp"
#include "daemon/client/lines.hpp"
#include "daemon/client/net.hpp"
#include "daemon/state_files/state_files.hpp"
#include "daemon/worker/backend_launch.hpp"
#include "daemon/worker/child_env.hpp"
#include "daemon/worker/process_start.hpp"
#include "daemon/worker/support.hpp"
#include "entry/crash_report.hpp"
#include "ui/graphics/header.hpp"
#include "runner/runner/terminal_checks.hpp"
#include "runner/terminal_queries/answer.hpp"

namespace dorv::daemon::worker {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launch_plan::LaunchMode;
using launch_plan::WorkerLaunchSpec;

bool daemon_alive(std::uint32_t pid, std::uint64_t recorded_start) {
  return start_times_match(recorded_start, process_start_unix_secs(pid));
}

WorkerLaunchSpec spec_without_secrets(const WorkerLaunchSpec& spec) {
  WorkerLaunchSpec kept = launch_plan::without_environment_values(spec);
  for (std::size_t i = 0; i < kept.client_env.size(); ++i) {
    const auto& name = kept.client_env[i].first;
    for (auto board :
         {"DORV_BOARD_ID", "DORV_BOARD_OWNER", "DORV_BOARD_PARENT", "IN_DORV", "DORV_SESSION_ID"})
      if (common::ascii::iequals(name, board))
        kept.client_env[i].second = spec.client_env[i].second;
  }
  return kept;
}

bool scrub_worker_spec_file(const fs::path& spec_file, const WorkerLaunchSpec& spec,
                            const SpecWriter& write) {
  const WorkerLaunchSpec kept = spec_without_secrets(spec);
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(attempt * 20ms);
    auto written = write(spec_file, kept);
    if (written) return true;
    last = written.error().message();
  }
  std::error_code ec;
  fs::remove(spec_file, ec);
  if (ec) {
    common::log::error(
        "cannot rewrite the worker spec {} without its environment ({}) nor remove it ({}): its "
        "environment values stay on disk",
        spec_file.string(), last, ec.message());
    return false;
  }
  common::log::warning("cannot rewrite the worker spec {} without its environment ({}): removed it",
                       spec_file.string(), last);
  return true;
}

namespace {

// ---- attach service

common::Result<void> write_frame(int fd, const WorkerServerMessage& m, client::WireFormat format) {
  auto line = client::encode_worker_server_line(m, format);
  if (!line) return common::fail(line.error().message());
  if (auto w = client::write_all(fd, *line); !w) return common::fail(w.error().message());
  return {};
}

// Reads through a buffer up to and including the next line feed.
struct LineReader {
  int fd;
  std::string buf;
  // A client line (keystrokes, a paste, a resize) is small; one that never ends is cut off.
  static constexpr std::size_t kMaxLine = 16u << 20;
  enum class Outcome { Line, Timeout, End, Error };
  Outcome next(std::string& line) {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        return Outcome::Line;
      }
      if (buf.size() >= kMaxLine) return Outcome::Error;
      char tmp[8192];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        if (buf.empty()) return Outcome::End;
        line = std::move(buf);
        buf.clear();
        return Outcome::Line;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::Timeout;
      return Outcome::Error;
    }
  }
};

void run_client_writer(std::shared_ptr<ClientQueue> queue, std::shared_ptr<SocketHandle> conn,
                       client::WireFormat format, std::shared_ptr<WorkerShared> shared,
                       std::uint64_t generation, std::uint64_t replay_seq) {
  common::set_thread_name("dorv-attach-wr");
  while (auto item = queue->recv()) {
    // The replay already drew this chunk; sending it again would show it twice.
    if (item->seq != 0 && item->seq <= replay_seq) continue;
    if (!write_frame(conn->fd, item->message, format)) break;
  }
  shared->detach_client(generation);
}

}  // namespace

namespace {

// The graphics header for a client whose terminal takes Sixel (or when the user forced it): sent
// as ordinary output, the session's terminal resized to the rows below it. True when drawn.
bool attach_graphics_header(const AttachContext& ctx, const wire::worker::Attach& attach,
                            ClientQueue& queue) {
  if (ctx.kind != LaunchMode::Pty || ctx.graphics.mode == launch_plan::GraphicsMode::Off)
    return false;
  if (!runner::decide_graphics(ctx.graphics.mode, attach.terminal).enabled) return false;
  const std::uint16_t rows = attach.rows.value_or(ctx.rows), cols = attach.cols.value_or(ctx.cols);
  auto rendered = graphics::render_graphics_image(ctx.graphics, rows, cols);
  if (!rendered) {
    common::log::warning("failed to render daemon graphics header: {}", rendered.error().message());
    return false;
  }
  if (!*rendered) return false;
  queue.send({wire::worker::Output{common::base64::encode((*rendered)->setup)}, 0});
  ctx.child->resize((*rendered)->session_rows, cols);
  ctx.shared->resize_capture((*rendered)->session_rows, cols);
  return true;
}

}  // namespace

// How long an accepted connection may take to send its attach line.
constexpr auto kHandshakeDeadline = std::chrono::seconds(5);

void serve_attach_client(std::shared_ptr<SocketHandle> conn, const AttachContext& ctx,
                         std::atomic<bool>& handshaking) {
  struct Shaken {
    std::atomic<bool>& flag;
    ~Shaken() { flag.store(false); }
  } shaken{handshaking};
  timeval tv{0, 250000};
  if (::setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;
  // A client that stops reading must not hold its writer (and the session's end) forever.
  timeval wtv{10, 0};
  (void)::setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
  LineReader reader{conn->fd, {}};
  std::string line;
  const auto handshake_end = Clock::now() + kHandshakeDeadline;
  for (;;) {
    auto o = reader.next(line);
    if (o == LineReader::Outcome::Line) break;
    if (o != LineReader::Outcome::Timeout) return;
    if (ctx.stop && ctx.stop->load()) return;
    if (Clock::now() >= handshake_end) {
      common::log::plain("dropping an attach connection: no handshake within {} s",
                         kHandshakeDeadline.count());
      (void)write_frame(conn->fd, wire::worker::Error{"no attach handshake in time"},
                        client::WireFormat::Json);
      return;
    }
  }
  handshaking.store(false);
  auto decoded = decode_client_line(line);
  if (!decoded) return;
  const auto format = decoded->second;
  const auto* attach = std::get_if<wire::worker::Attach>(&decoded->first);
  if (!attach) {
    (void)write_frame(conn->fd, wire::worker::Error{"expected attach handshake"}, format);
    return;
  }
  auto reg = ctx.shared->attach_client(conn);
  if (!reg) {
    (void)write_frame(conn->fd, wire::worker::Error{reg.error().message()}, format);
    return;
  }
  const std::uint64_t gen = reg->generation;
  // The slot holds the descriptor for its dead-peer probe; this thread and the writer hold the
  // connection itself. A client that stopped reading fails these writes at the send time-out and
  // gives the slot up: the probe sees only a quiet peer, and a held slot would keep the worker,
  // and the session's end, waiting as long as that connection stays open.
  auto give_up = [&] { ctx.shared->detach_client(gen); };
  if (!write_frame(conn->fd, wire::worker::Attached{reg->session}, format)) return give_up();
  for (const auto& chunk : reg->replay)
    if (!write_frame(conn->fd, wire::worker::Output{common::base64::encode(chunk)}, format))
      return give_up();
  if (reg->session.exit_code) {
    (void)write_frame(conn->fd, wire::worker::Exited{*reg->session.exit_code}, format);
    return give_up();
  }
  std::jthread writer(run_client_writer, reg->queue, conn, format, ctx.shared, gen,
                      reg->replay_seq);
  // The header goes through the writer's queue, so it never lands inside another frame.
  const bool header = attach_graphics_header(ctx, *attach, *reg->queue);
  bool read_failed = false;
  for (;;) {
    auto o = reader.next(line);
    if (o == LineReader::Outcome::Timeout) {
      if (!ctx.shared->is_current_client(gen)) break;
      continue;
    }
    if (o == LineReader::Outcome::Error) {
      read_failed = true;
      break;
    }
    if (o == LineReader::Outcome::End || !ctx.shared->is_current_client(gen)) break;
    auto msg = decode_client_line(line);
    if (!msg) continue;
    if (const auto* in = std::get_if<wire::worker::Input>(&msg->first)) {
      if (auto bytes = common::base64::decode(in->data_b64))
        ctx.child->write_input(*bytes, in->submit);
    } else if (const auto* rs = std::get_if<wire::worker::Resize>(&msg->first)) {
      if (ctx.kind == LaunchMode::Pty) {
        std::uint16_t rows = rs->rows;
        if (header)
          rows = graphics::redraw_after_resize(
              ctx.graphics, rs->rows, rs->cols,
              [&](std::string_view b) {
                reg->queue->send({wire::worker::Output{common::base64::encode(std::string(b))}, 0});
              },
              [](const std::string& message) {
                common::log::warning("failed to redraw daemon graphics header: {}", message);
              });
        ctx.child->resize(rows, rs->cols);
        ctx.shared->resize_capture(rows, rs->cols);
      }
    } else if (const auto* intr = std::get_if<wire::worker::Interrupt>(&msg->first)) {
      std::weak_ptr<BoardRegistration> board = ctx.board;
      ctx.shared->record_interrupt(intr->profile, ctx.child, [board] {
        if (auto b = board.lock()) b->release();
      });
      break;
    } else {
      break;  // a second attach on the same connection
    }
  }
  if (read_failed) {
    // The writer's next failed write, or the dead-peer probe, frees the slot and so ends the
    // writer, which this thread joins on its way out.
    return;
  }
  ctx.shared->detach_client(gen);
  writer.join();
}

namespace {

std::string backend_name(launch_plan::HarnessKind k) {
  return std::string(harness_label(k));
}

SessionSnapshot build_snapshot(const std::string& id, const WorkerLaunchSpec& spec,
                               std::uint32_t daemon_pid, std::uint16_t port) {
  SessionSnapshot s;
  s.id = id;
  s.kind = spec.kind == LaunchMode::Pty ? wire::SessionKind::Pty : wire::SessionKind::Subprocess;
  s.created_at = common::unix_ms_now();
  s.name = spec.name;
  s.detachable = spec.detachable;
  s.attachable = spec.attachable;
  s.repeat_interval_secs = spec.repeat_interval_secs;
  s.background = spec.background_on_launch;
  s.repeat_running = spec.repeat_interval_secs.has_value();
  s.backend = backend_name(spec.plan.backend);
  s.launch_mode = spec.plan.launch_mode == LaunchMode::Pty ? "pty" : "subprocess";
  s.command = spec.plan.command;
  s.cwd = spec.plan.cwd;
  if (spec.plan.cwd) s.repo_root = repo_git_dir_text(*spec.plan.cwd);
  s.daemon_pid = daemon_pid;
  s.daemon_pid_start = process_start_unix_secs(daemon_pid).value_or(0);
  s.worker_pid = static_cast<std::uint32_t>(::getpid());
  s.worker_pid_start = process_start_unix_secs(s.worker_pid).value_or(0);
  s.worker_port = port;
  return s;
}

EnvList agent_environment(const WorkerLaunchSpec& spec) {
  EnvList login(spec.login_env.begin(), spec.login_env.end());
  EnvList client(spec.client_env.begin(), spec.client_env.end());
  return build_session_child_env(std::move(login), client, spec.plan.unsafe_mode);
}

void pump_pty_output(std::shared_ptr<ravelproc::NativePtyProcess> pty,
                     std::shared_ptr<WorkerShared> shared,
                     std::shared_ptr<BoardRegistration> board) {
  common::set_thread_name("dorv-out-pump");
  terminal_queries::TerminalQueryResponder responder;
  for (;;) {
    auto r = pty->read_chunk(0.1);
    if (!r) return;
    if (!*r) {
      auto rc = pty->poll_exit_code();
      if (!rc || *rc) return;
      continue;
    }
    const bool attached = shared->has_client();
    std::string replies = terminal_queries::answer_queries(responder, **r);
    shared->capture_output(**r);
    if (!attached && !replies.empty()) (void)pty->write(replies, false);
    if (board) board->touch_if_due();
  }
}

void pump_subprocess_output(std::shared_ptr<ravelproc::NativeProcess> proc,
                            std::shared_ptr<WorkerShared> shared,
                            std::shared_ptr<BoardRegistration> board) {
  common::set_thread_name("dorv-out-pump");
  for (;;) {
    auto o = proc->read_combined(std::chrono::milliseconds(100));
    if (o.kind == ravelproc::ReadOutcome::Kind::Line) {
      shared->capture_output(o.line + "\n");
      if (board) board->touch_if_due();
    } else if (o.kind == ravelproc::ReadOutcome::Kind::Closed) {
      return;
    } else {
      auto rc = proc->poll();
      if (!rc || *rc) return;
    }
  }
}

int start_failure(const std::string& message, const std::shared_ptr<BoardRegistration>& board,
                  int listener) {
  if (board) board->release();
  common::log::plain("{}", message);
  ::close(listener);
  return 1;
}

// Errors of one pending connection (a client that reset before the accept, a network error
// handed on by the kernel) or of a passing shortage: the listener itself is fine, so the session
// must not end over them.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// The session's same-user check of an accepted attach connection.
bool peer_is_same_user(int fd) {
  auto uid = client::peer_uid(fd);
  return uid && *uid == ::geteuid();
}

// The threads of the accepted attach connections, one each, ending with its connection. The
// worker stops them all before it records the session's end: it shuts every connection down,
// which wakes their reads and writes, frees the client slot so a writer waiting on its queue
// leaves, and joins them. Only the accept loop's thread uses it.
class AttachThreads {
 public:
  explicit AttachThreads(std::shared_ptr<WorkerShared> shared) : shared_(std::move(shared)) {}
  ~AttachThreads() { stop_all(); }
  AttachThreads(const AttachThreads&) = delete;
  AttachThreads& operator=(const AttachThreads&) = delete;

  // At most this many connections wait for their attach line at once; a new one past that
  // drops the one that has waited longest, so silent clients never lock the user out.
  static constexpr std::size_t kMaxHandshaking = 16;

  void start(std::shared_ptr<SocketHandle> conn, const AttachContext& ctx) {
    // Threads that have left their bodies are joined here, so the list holds live connections.
    entries_.remove_if([](const Entry& e) { return e.done->load(); });
    std::size_t waiting = 0;
    Entry* oldest = nullptr;
    for (auto& e : entries_) {
      if (!e.handshaking->load()) continue;
      ++waiting;
      if (!oldest) oldest = &e;  // the list is in the order of arrival
    }
    if (waiting >= kMaxHandshaking && oldest) {
      oldest->handshaking->store(false);
      if (auto c = oldest->conn.lock()) ::shutdown(c->fd, SHUT_RDWR);
      common::log::plain("dropped the attach connection that waited longest for its handshake");
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto handshaking = std::make_shared<std::atomic<bool>>(true);
    try {
      entries_.push_back({conn, done, handshaking, std::jthread([conn, ctx, done, handshaking] {
                            common::set_thread_name("dorv-attach");
                            serve_attach_client(conn, ctx, *handshaking);
                            done->store(true);
                          })});
    } catch (const std::system_error&) {
      // No thread to be had: the connection is dropped (the client sees it close).
    }
  }

  void stop_all() {
    for (const auto& e : entries_)
      if (auto conn = e.conn.lock()) ::shutdown(conn->fd, SHUT_RDWR);
    for (;;) {
      shared_->drop_dead_client();
      const bool all_done = std::all_of(entries_.begin(), entries_.end(),
                                        [](const Entry& e) { return e.done->load(); });
      if (all_done) break;
      std::this_thread::sleep_for(20ms);
    }
    entries_.clear();
  }

 private:
  struct Entry {
    // Weak: the connection closes as soon as its thread and the client slot let go of it.
    std::weak_ptr<SocketHandle> conn;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::atomic<bool>> handshaking;
    std::jthread thread;
  };
  std::shared_ptr<WorkerShared> shared_;
  std::list<Entry> entries_;
};

// The loopback listener attach clients connect to, non-blocking, on a port the kernel picks.
struct WorkerListener {
  int fd = -1;
  std::uint16_t port = 0;
};

std::optional<WorkerListener> open_worker_listener() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    common::log::plain("failed to bind worker listener: {}", std::strerror(errno));
    if (listener >= 0) ::close(listener);
    return std::nullopt;
  }
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    common::log::plain("failed to read worker listener addr: {}", std::strerror(errno));
    ::close(listener);
    return std::nullopt;
  }
  return WorkerListener{listener, ntohs(addr.sin_port)};
}

// The agent's command line and environment. `prepared` keeps the launch-scoped settings alive
// (and on disk) while the session runs.
struct AgentLaunch {
  PreparedBackendLaunch prepared;
  std::vector<std::string> command;
  std::shared_ptr<void> overlay;  // the Antigravity overlay folder, kept while the agent runs
};

common::Result<AgentLaunch> prepare_agent_launch(const WorkerLaunchSpec& spec,
                                                 const WorkerServices& services,
                                                 const BoardIdentity& identity) {
  EnvList env = agent_environment(spec);
  apply_board_env(env, identity);
  if (!spec.plan.soul_env.empty()) {
    remove_soul_control_env(env);
    for (const auto& p : spec.plan.soul_env) env.emplace_back(p.first, p.second);
  }
  auto prepared = prepare_backend_launch(services, spec.plan, std::move(env));
  if (!prepared)
    return common::fail("failed to start cross-route runtime: " + prepared.error().message());
  std::vector<std::string> command = spec.plan.command;
  // The launch-scoped settings carry dorv's hooks: an agent started without them is unguarded.
  if (prepared->foreground)
    foreground_runtime::apply_prepared_launch(command, prepared->foreground->settings);
  std::shared_ptr<void> overlay;
  if (spec.plan.backend == launch_plan::HarnessKind::Antigravity) {
    auto overlaid = antigravity_launch::prepare_antigravity_launch(spec.plan);
    if (!overlaid)
      return common::fail("failed to prepare Antigravity overlay: " + overlaid.error().message());
    command = std::move(overlaid->command);
    overlay = std::move(overlaid->overlay);
  }
  return AgentLaunch{std::move(*prepared), std::move(command), std::move(overlay)};
}

// The running agent and the thread that waits for its exit. The watcher owns the output pump: it
// joins it once the agent has exited, so the last output is captured before the exit is
// broadcast.
struct StartedAgent {
  std::shared_ptr<SessionChild> child;
  std::jthread watcher;
};

common::Result<StartedAgent> start_pty_agent(const WorkerLaunchSpec& spec,
                                             const AgentLaunch& launch,
                                             const std::shared_ptr<WorkerShared>& shared,
                                             const std::shared_ptr<BoardRegistration>& board) {
  auto created = ravelproc::NativePtyProcess::create(launch.command, spec.plan.cwd,
                                                     launch.prepared.env, spec.rows, spec.cols);
  if (!created) return common::fail("failed to start PTY session: " + created.error().message());
  std::shared_ptr<ravelproc::NativePtyProcess> pty(std::move(*created));
  pty->set_state_flag(false);
  shared->install_capture(spec.rows, spec.cols);
  if (auto s = pty->start(); !s)
    return common::fail("failed to start PTY session: " + s.error().message());
  StartedAgent out{std::make_shared<SessionChild>(pty), {}};
  out.watcher = std::jthread(
      [pty, shared, board, pump = std::jthread(pump_pty_output, pty, shared, board)]() mutable {
        common::set_thread_name("dorv-exit-watch");
        auto rc = pty->wait(std::nullopt);
        if (pump.joinable()) pump.join();
        if (!rc) {
          board->release();
          return;
        }
        (void)pty->close_impl();
        board->release();
        shared->broadcast_exit(*rc);
      });
  return out;
}

common::Result<StartedAgent> start_subprocess_agent(
    const WorkerLaunchSpec& spec, const AgentLaunch& launch,
    const std::shared_ptr<WorkerShared>& shared, const std::shared_ptr<BoardRegistration>& board) {
  ravelproc::ProcessConfig cfg;
  cfg.command =
      ravelproc::ProcessCommand::args(shim_registry::resolve_argv_past_shims(launch.command));
  cfg.cwd = spec.plan.cwd;
  cfg.env = launch.prepared.env;
  cfg.capture = true;
  cfg.stdin_mode = ravelproc::StdinMode::Null;
  auto proc = std::make_shared<ravelproc::NativeProcess>(std::move(cfg));
  if (auto s = proc->start(); !s)
    return common::fail("failed to start subprocess session: " + s.error().message());
  StartedAgent out{std::make_shared<SessionChild>(proc), {}};
  out.watcher =
      std::jthread([proc, shared, board,
                    pump = std::jthread(pump_subprocess_output, proc, shared, board)]() mutable {
        common::set_thread_name("dorv-exit-watch");
        auto rc = proc->wait(std::nullopt);
        if (pump.joinable()) pump.join();
        if (!rc) {
          board->release();
          return;
        }
        for (auto& [line, stream] : proc->drain_combined_lines())
          shared->capture_output(line + "\n");
        board->release();
        shared->broadcast_exit(*rc);
      });
  return out;
}

// Ends the session with 137 once the daemon that started it is gone.
std::jthread start_daemon_watchdog(const std::shared_ptr<WorkerShared>& shared,
                                   const std::shared_ptr<SessionChild>& child,
                                   const std::shared_ptr<BoardRegistration>& board,
                                   const std::shared_ptr<std::atomic<bool>>& stop) {
  const SessionSnapshot first = shared->snapshot_copy();
  return std::jthread([shared, child, board, stop, first](std::stop_token st) {
    common::set_thread_name("dorv-watchdog");
    for (;;) {
      if (shared->snapshot_copy().exit_code) return;
      if (daemon_alive(first.daemon_pid, first.daemon_pid_start)) {
        if (!common::sleep_unless_stopped(st, 200ms)) return;
        continue;
      }
      shared->force_exit_code(137);
      child->terminate();
      board->release();
      shared->broadcast_exit(137);
      write_final_snapshot(*shared);
      std::error_code ec;
      fs::remove(shared->spec_path(), ec);
      *stop = true;
      return;
    }
  });
}

// Accepts attach connections of this user while the session runs; each is served on its own
// thread.
void serve_attach_connections(int listener, const std::function<bool()>& running,
                              const AttachContext& actx, AttachThreads& attach_threads) {
  while (running()) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (accept_error_is_transient(errno)) {
        std::this_thread::sleep_for(25ms);
        continue;
      }
      common::log::warning("worker accept failed: {}", std::strerror(errno));
      break;
    }
    // Accepted sockets inherit no O_NONBLOCK on Linux; reads use their own time-out.
    if (!peer_is_same_user(fd)) {
      common::log::plain("refusing an attach connection from another user");
      ::close(fd);
      continue;
    }
    attach_threads.start(std::make_shared<SocketHandle>(fd), actx);
  }
}

}  // namespace

int run_worker(const fs::path& state_dir, const std::string& session_id, std::uint32_t daemon_pid,
               const fs::path& spec_file, const WorkerServices& services) {
  crash_report::attach_native_crash_handler("worker");
  // The daemon spawns its children to die with it; a worker must outlive its daemon long enough
  // to end its agent and record the session's end (its watchdog does that).
  ::prctl(PR_SET_PDEATHSIG, 0);
  // A client that vanished mid-write must cost one failed write, not the whole session.
  ::signal(SIGPIPE, SIG_IGN);
  auto spec_read = state_files::read_worker_spec_file(spec_file);
  if (!spec_read) {
    common::log::plain("failed to read worker spec: {}", spec_read.error().message());
    return 1;
  }
  const WorkerLaunchSpec spec = std::move(*spec_read);
  // The environment (tokens among it) stays on disk only until it has been read.
  scrub_worker_spec_file(spec_file, spec);
  if (spec.repeat_run_command) return run_repeat_session(state_dir, session_id, daemon_pid, spec);

  const auto opened = open_worker_listener();
  if (!opened) return 1;
  const int listener = opened->fd;
  auto shared = std::make_shared<WorkerShared>(
      state_dir, session_id, build_snapshot(session_id, spec, daemon_pid, opened->port),
      spec.backlog_bytes);
  shared->open_session_log();
  if (spec.transcript_path) {
    if (auto t = shared->start_transcript(*spec.transcript_path); !t) {
      common::log::plain("failed to open transcript {}: {}", spec.transcript_path->c_str(),
                         t.error().message());
      ::close(listener);
      return 1;
    }
  }
  EnvList client_env(spec.client_env.begin(), spec.client_env.end());
  const BoardIdentity identity = resolve_board_identity(session_id, client_env);
  auto board =
      register_board_agent(state_dir, identity, spec.plan.cwd, harness_label(spec.plan.backend));
  auto launch = prepare_agent_launch(spec, services, identity);
  if (!launch) return start_failure(launch.error().message(), board, listener);
  auto started = spec.kind == LaunchMode::Pty
                     ? start_pty_agent(spec, *launch, shared, board)
                     : start_subprocess_agent(spec, *launch, shared, board);
  if (!started) return start_failure(started.error().message(), board, listener);
  std::shared_ptr<SessionChild> child = started->child;
  std::jthread watcher = std::move(started->watcher);
  shared->set_root_pid(child->pid());
  if (auto w = shared->write_snapshot(shared->snapshot_copy()); !w) {
    common::log::plain("failed to write session metadata: {}", w.error().message());
    child->terminate();
    watcher.join();
    ::close(listener);
    return 1;
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::jthread watchdog = start_daemon_watchdog(shared, child, board, stop);
  const auto linger = spec.background_on_launch ? Clock::duration::zero()
                                                : Clock::duration(std::chrono::seconds(30));
  auto running = [&] {
    if (*stop) return false;
    return !shared->exited() || shared->has_client() || shared->kill_in_flight() ||
           shared->in_exit_linger(linger);
  };
  std::jthread client_watch([shared, running](std::stop_token st) {
    common::set_thread_name("dorv-peer-watch");
    while (!st.stop_requested() && running()) {
      for (int i = 0; i < 20 && running(); ++i)
        if (!common::sleep_unless_stopped(st, 100ms)) break;
      shared->drop_dead_client();
    }
  });

  AttachContext actx{shared, child, spec.kind, spec.rows, spec.cols, board, stop, spec.plan.graphics};
  AttachThreads attach_threads(shared);
  serve_attach_connections(listener, running, actx, attach_threads);
  *stop = true;
  if (!shared->exited()) {
    // The loop ended before the agent (a failed accept): the session must not outlive its worker.
    child->terminate();
  }
  watcher.join();
  watchdog.request_stop();
  watchdog.join();
  client_watch.request_stop();
  client_watch.join();
  attach_threads.stop_all();
  shared->finish_transcript();
  write_final_snapshot(*shared);
  std::error_code ec;
  fs::remove(shared->spec_path(), ec);
  ::close(listener);
  return 0;
}

int run_repeat_session(const fs::path& state_dir, const std::string& session_id,
                       std::uint32_t daemon_pid, const WorkerLaunchSpec& spec) {
  SessionSnapshot snap = build_snapshot(session_id, spec, daemon_pid, 0);
  snap.kind = wire::SessionKind::Subprocess;
  snap.command = *spec.repeat_run_command;
  snap.detachable = false;
  snap.attachable = false;
  snap.background = true;
  snap.repeat_interval_secs = spec.repeat_interval_secs.value_or(0);
  snap.repeat_running = true;
  const std::uint32_t dpid = snap.daemon_pid;
  const std::uint64_t dstart = snap.daemon_pid_start;
  auto shared =
      std::make_shared<WorkerShared>(state_dir, session_id, std::move(snap), spec.backlog_bytes);
  shared->open_session_log();
  if (spec.transcript_path) {
    if (auto t = shared->start_transcript(*spec.transcript_path); !t) {
      common::log::plain("failed to open transcript {}: {}", spec.transcript_path->c_str(),
                         t.error().message());
      return 1;
    }
  }
  if (auto w = shared->write_snapshot(shared->snapshot_copy()); !w) {
    common::log::plain("failed to write repeat session metadata: {}", w.error().message());
    return 1;
  }
  const std::uint64_t interval = spec.repeat_interval_secs.value_or(0);
  auto alive = [&] { return daemon_alive(dpid, dstart); };
  for (;;) {
    if (!alive()) break;
    shared->set_repeat_state(true, std::nullopt);
    ravelproc::ProcessConfig cfg;
    cfg.command = ravelproc::ProcessCommand::args(
        shim_registry::resolve_argv_past_shims(*spec.repeat_run_command));
    cfg.cwd = spec.plan.cwd;
    cfg.env = agent_environment(spec);
    cfg.capture = true;
    cfg.stdin_mode = ravelproc::StdinMode::Null;
    ravelproc::NativeProcess proc(std::move(cfg));
    bool daemon_gone = false;
    if (auto s = proc.start(); !s) {
      shared->capture_output("[dorv repeat] failed to start child run: " + s.error().message() +
                             "\n");
    } else {
      shared->set_root_pid(proc.pid());
      for (;;) {
        if (!alive()) {
          (void)proc.kill();
          (void)proc.wait(std::chrono::seconds(2));
          daemon_gone = true;
          break;
        }
        auto o = proc.read_combined(std::chrono::milliseconds(100));
        if (o.kind == ravelproc::ReadOutcome::Kind::Line) {
          shared->capture_output(o.line + "\n");
          continue;
        }
        auto rc = proc.poll();
        if (!rc || *rc || o.kind == ravelproc::ReadOutcome::Kind::Closed) {
          (void)proc.wait(std::chrono::seconds(2));
          for (auto& [line, stream] : proc.drain_combined_lines())
            shared->capture_output(line + "\n");
          break;
        }
      }
    }
    if (daemon_gone) break;
    shared->set_root_pid(std::nullopt);
    const std::uint64_t now = common::unix_ms_now();
    const std::uint64_t step = interval > UINT64_MAX / 1000 ? UINT64_MAX : interval * 1000;
    const std::uint64_t next = now > UINT64_MAX - step ? UINT64_MAX : now + step;
    shared->set_repeat_state(false, next);
    bool gone = false;
    while (common::unix_ms_now() < next) {
      if (!alive()) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    if (gone) break;
  }
  shared->record_exit(137);
  shared->finish_transcript();
  write_final_snapshot(*shared);
  std::error_code ec;
  fs::remove(shared->spec_path(), ec);
  return 0;
}

}  // namespace dorv::daemon::worker
