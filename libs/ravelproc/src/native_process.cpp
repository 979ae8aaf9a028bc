/*
 * Runs a child process and captures its output, feeds its stdin and waits for or ends it. start
 * spawns the child, starts one detached reader thread per output pipe and gives the child to a
 * ChildActor, the only code that checks or kills it. The readers and the actor report into a
 * shared CaptureState, whose mutex and condition variable connect them to the blocking calls. Exit
 * and end of output are separate events, so wait, close and kill also wait for the readers, within
 * time limits.
 */
#include "ravelproc/native_process.hpp"
#include "common/error.hpp"
#include "common/thread_name.hpp"
#include "common/write_all.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "actor_runtime.hpp"
#include "capture.hpp"
#include "platform/child.hpp"
#include "platform/spawn.hpp"
#include "ravelproc/env.hpp"
#include "ravelproc/process_watch.hpp"
#include "ravelproc/spawn.hpp"

namespace ravelproc {

using Clock = std::chrono::steady_clock;
using detail::CapturePipeHandles;
using detail::CaptureState;

namespace {

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// Returned when a kill finds no child record and no exit was ever seen.
common::IoError actor_gone() {
  return common::IoError::custom(common::IoKind::BrokenPipe,
                                 "the child's lifecycle actor is not running in this process");
}

// A cancelled reader only takes what is already in its pipe, without blocking, so it ends at
// once when it gets the processor. This bound is for a reader thread that cannot run at all: a
// short grace here would throw away output the child wrote whenever the machine is busy.
constexpr std::chrono::seconds kCancelledReaderBound{5};

// Resets the variable to -1, so closing the same variable twice is harmless. The cleanup paths in
// start depend on this.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Splits a chunk into complete lines, carrying the unterminated rest in `partial`.
void split_lines(std::string_view chunk, std::string& partial, std::vector<std::string>& out) {
  // With an empty partial, the chunk "ab\r\n\ncd" yields the line "ab", drops the empty line and
  // leaves "cd" in partial. A following "ef\n" then completes "cdef".
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    std::size_t lf = chunk.find('\n', pos);
    if (lf == std::string_view::npos) {
      partial.append(chunk.substr(pos));
      return;
    }
    partial.append(chunk.substr(pos, lf - pos));
    // The test looks at partial rather than at the chunk, so a "\r\n" that was split between two
    // reads is still recognised.
    if (!partial.empty() && partial.back() == '\r') partial.pop_back();
    if (!partial.empty()) {
      out.push_back(std::move(partial));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      partial.clear();
    }
    pos = lf + 1;
  }
}

// Reads one pipe until end of stream, a read error or cancellation, then marks itself finished.
// physical is the pipe it serves and selects the finished flag, while filing is the stream its
// data is stored under. They differ when stderr is merged into stdout. The thread owns fd, and its
// share of pipes keeps the cancel descriptor open while it polls.
void reader_thread(int fd, int cancel_fd, int physical, StreamKind filing,
                   std::shared_ptr<CaptureState> cap, std::shared_ptr<CapturePipeHandles> pipes) {
  common::set_thread_name(physical == 0 ? "rv-out-reader" : "rv-err-reader");
  std::string buf(65536, '\0');
  std::string partial;
  std::vector<std::string> lines;
  bool cancelled = false;
  int drained_after_cancel = 0;
  while (true) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    int pr = ::poll(pfds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[1].revents & POLLIN) {
      // Cancelled: what the child already wrote is still taken (never lost), without waiting
      // for more, and at most a bounded amount from a writer that keeps going.
      if (!cancelled) {
        cancelled = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      // The cancel event stays readable because nobody consumes it, so each further pass counts
      // here. At most 16 reads of 65536 bytes follow a cancellation, or 1 MiB.
      if (++drained_after_cancel > 16) break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // Reads become non-blocking only after cancellation, so EAGAIN means that the pipe is empty
    // and the reader may stop.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), std::size_t(n));
    {
      // Raw bytes are stored before the text is split, so the chunk queue keeps line endings and
      // empty lines that the line queues drop.
      std::lock_guard lk(cap->mu);
      cap->chunks[int(filing)].push(std::string(chunk), cap->limit);
    }
    cap->cv.notify_all();
    split_lines(chunk, partial, lines);
    if (!lines.empty()) {
      {
        std::lock_guard lk(cap->mu);
        for (auto& l : lines) cap->file_line(std::move(l), filing);
      }
      lines.clear();
      cap->cv.notify_all();
    }
  }
  // Output that ended without a newline still becomes a line. It is filed before the finished flag
  // is set, so a caller that sees the flag has not missed it.
  if (!partial.empty()) {
    std::lock_guard lk(cap->mu);
    cap->file_line(std::move(partial), filing);
  }
  // The slot is cleared before the descriptor is closed, because the number may be reused as soon
  // as it is closed.
  pipes->clear_slot(physical);
  ::close(fd);
  {
    std::lock_guard lk(cap->mu);
    cap->finished[physical] = true;
    cap->live_readers--;
  }
  cap->cv.notify_all();
}

// Writes every byte, with SIGPIPE held back so a closed pipe is an error, not a signal.
common::Result<void, common::IoError> write_all_fd(int fd, std::string_view bytes) {
  // SIGPIPE is blocked for this thread only, leaving the process-wide signal setup alone.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  common::Result<void, common::IoError> result;
  if (!common::write_all(fd, bytes)) {
    // Saved at once, since the signal calls below may change errno.
    int e = errno;
    if (e == EPIPE) {
      // Consume the SIGPIPE this write raised before the mask is restored.
      timespec zero{0, 0};
      sigset_t pending;
      sigpending(&pending);
      // If the caller had already blocked SIGPIPE, the pending signal is left for the caller.
      // Otherwise it is taken here, or restoring the mask would deliver it.
      if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
    }
    result = std::unexpected(common::IoError::os_error(e));
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace

namespace detail {

// Runs when the last owner lets go. Each reader thread holds a share, so the descriptor cannot be
// closed while a reader polls it.
CapturePipeHandles::~CapturePipeHandles() {
  if (cancel_fd >= 0) ::close(cancel_fd);
}

void CapturePipeHandles::clear_slot(int i) {
  std::lock_guard lk(mu);
  slots[i] = -1;
}

// One write wakes both readers because neither resets the event. Nothing is written when both
// readers have already cleared their slots.
void CapturePipeHandles::cancel_io() {
  std::lock_guard lk(mu);
  if (cancel_fd < 0) return;
  if (slots[0] < 0 && slots[1] < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(cancel_fd, &one, sizeof one);
}

// The lifecycle actor: sole owner of the child and its job. Checks and terminations of one child
// are serialised by its lock, so a Kill and an exit notification never race.
class ChildActor : public std::enable_shared_from_this<ChildActor> {
 public:
  ChildActor(std::unique_ptr<platform::Child> child, std::shared_ptr<CaptureState> cap,
             bool capture, std::shared_ptr<CapturePipeHandles> pipes, std::unique_ptr<JobPump> pump)
      : child_(std::move(child)),
        cap_(std::move(cap)),
        capture_(capture),
        pipes_(std::move(pipes)),
        pump_(std::move(pump)) {}

  // Kept out of the constructor because shared_from_this needs an existing shared_ptr. The
  // callbacks hold a strong reference, so the actor lives on while it is being watched, even after
  // its handle is gone. Without a pidfd it falls back to a timer.
  void begin() {
    auto self = shared_from_this();
    if (child_->pidfd() >= 0) {
      ActorRuntime::get().watch_readable(child_->pidfd(), [self] { self->on_ready(); });
    } else {
      schedule_tick();
    }
  }

  // The child's pidfd (valid while a handle exists), or -1.
  int pidfd() {
    std::lock_guard lk(mu_);
    return child_ ? child_->pidfd() : -1;
  }

  // Poll: the exit code when the child has exited.
  common::Result<std::optional<int>, common::IoError> poll() {
    std::lock_guard lk(mu_);
    // When the record is gone the stored exit code still answers; an empty result means that the
    // exit was never observed.
    if (!child_) return exited_ ? std::optional<int>(code_) : std::nullopt;
    return check_locked();
  }

  // Kill: whether this call terminated the child.
  common::Result<bool, common::IoError> kill() {
    std::lock_guard lk(mu_);
    if (!child_) {
      if (exited_) return false;
      return std::unexpected(actor_gone());
    }
    // Checking first means that a child which has already exited is reported as false and no kill
    // is sent for it.
    auto c = check_locked();
    if (!c) return std::unexpected(c.error());
    if (*c) return false;
    auto k = child_->kill();
    if (!k) return std::unexpected(k.error());
    return true;
  }

  // An exited child is not an error here: the call succeeds without sending anything.
  common::Result<void, common::IoError> interrupt() {
    std::lock_guard lk(mu_);
    if (!child_ || exited_) return {};
    return child_->signal_group(SIGINT);
  }

  // Does not kill a running child. While the exit watch works, the record is kept and on_ready or
  // the tick releases it once the child has exited. When the child has already exited or the watch
  // has failed, no later callback would do so, and it is released now.
  void handle_dropped() {
    std::lock_guard lk(mu_);
    dropped_ = true;
    if (exited_ || !polling_) end_locked();
  }

 private:
  // Ending drops the child record: closing its job ends the rest of the tree.
  void end_locked() {
    child_.reset();
    pump_.reset();
  }

  // The single place where an exit is noticed; the caller must hold mu_ and child_ must be set
  // unless exited_ is. The code is remembered, so later calls do not touch the child again.
  // Publishing it wakes the threads that wait on the capture state.
  common::Result<std::optional<int>, common::IoError> check_locked() {
    if (exited_) return code_;
    auto r = child_->try_wait();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::nullopt;
    exited_ = true;
    code_ = **r;
    cap_->publish_exit(code_);
    // Moving the pointer out gives up the actor's share, and this branch runs once per child, so
    // the drain timers are started once.
    auto pipes = std::move(pipes_);
    if (capture_ && pipes) start_drain(std::move(pipes));
    return code_;
  }

  void start_drain(std::shared_ptr<CapturePipeHandles> pipes) {
    // Weak references: when the readers finish first, the capture (and its cancel descriptor)
    // is freed at once instead of living on until the timer.
    std::weak_ptr<CaptureState> wcap = cap_;
    std::weak_ptr<CapturePipeHandles> wpipes = pipes;
    ActorRuntime::get().run_after(kill_drain_timeout(), [wcap, wpipes] {
      auto cap = wcap.lock();
      if (!cap) return;
      {
        std::lock_guard lk(cap->mu);
        if (cap->finished[0] && cap->finished[1]) return;
      }
      // Readers take what is already buffered, then end; the flags follow only when a reader
      // could not run at all (see kCancelledReaderBound).
      if (auto pipes = wpipes.lock()) pipes->cancel_io();
      ActorRuntime::get().run_after(kCancelledReaderBound, [wcap] {
        auto cap = wcap.lock();
        if (!cap) return;
        {
          std::lock_guard lk(cap->mu);
          if (cap->finished[0] && cap->finished[1]) return;
          // Set on the reader's behalf so that blocked callers get an end of output. With the
          // default timeout this happens about 2 + 5 = 7 seconds after the exit was noticed.
          cap->finished[0] = cap->finished[1] = true;
        }
        cap->cv.notify_all();
      });
    });
  }

  // Runs on the actor runtime when the pidfd becomes readable. If the child turns out to be still
  // running, the watch is registered again. A failed check stops the watch, and from then on only
  // explicit poll or kill calls look at the child.
  void on_ready() {
    std::lock_guard lk(mu_);
    if (!child_) return;
    auto r = check_locked();
    if (r && !*r) {
      auto self = shared_from_this();
      ActorRuntime::get().watch_readable(child_->pidfd(), [self] { self->on_ready(); });
      return;
    }
    if (!r) polling_ = false;
    if (dropped_) end_locked();
  }

  // Used when there is no pidfd: checks every 10 ms and schedules itself again until the child
  // exits or a check fails. An interrupted check counts as "try again".
  void schedule_tick() {
    auto self = shared_from_this();
    ActorRuntime::get().run_after(std::chrono::milliseconds(10), [self] {
      std::lock_guard lk(self->mu_);
      if (!self->child_) return;
      auto r = self->check_locked();
      if (!r && r.error().code != EINTR) self->polling_ = false;
      if (self->exited_ || !self->polling_) {
        if (self->dropped_) self->end_locked();
        return;
      }
      self->schedule_tick();
    });
  }

  // Guards the members that change after construction. The runtime callbacks and the public
  // methods all take it.
  std::mutex mu_;
  std::unique_ptr<platform::Child> child_;
  std::shared_ptr<CaptureState> cap_;
  bool capture_;
  std::shared_ptr<CapturePipeHandles> pipes_;
  std::unique_ptr<JobPump> pump_;  // notifications of the job; ends with it
  bool exited_ = false;
  int code_ = 0;
  // False once background checking has failed, which tells handle_dropped not to wait for a
  // callback.
  bool polling_ = true;
  bool dropped_ = false;
};

// Ties the actor to its NativeProcess: destroying the handle tells the actor that nobody will ask
// for the child again. The pid is copied so that it can be read without the actor's lock.
class ChildActorHandle {
 public:
  ChildActorHandle(std::shared_ptr<ChildActor> a, std::uint32_t pid)
      : actor_(std::move(a)), pid_(pid) {}
  ~ChildActorHandle() { actor_->handle_dropped(); }
  ChildActor& actor() { return *actor_; }
  std::uint32_t pid() const { return pid_; }

 private:
  std::shared_ptr<ChildActor> actor_;
  std::uint32_t pid_;
};

}  // namespace detail

// Time allowed for output to finish after an exit or a kill. The environment is consulted on every
// call, with two seconds as the fallback.
std::chrono::nanoseconds kill_drain_timeout() {
  return env::read_duration_ms(env::kKillDrainTimeoutMs, std::chrono::seconds(2));
}

// Preset for collecting output: stderr is merged into the stdout stream and stdin is empty, so the
// child cannot wait for input.
ProcessConfig ProcessConfig::captured(std::vector<std::string> argv) {
  ProcessConfig c;
  c.command = ProcessCommand::args(std::move(argv));
  c.creation_flags = kCreateNoWindow;
  c.capture = true;
  c.stderr_apart = false;
  c.stdin_mode = StdinMode::Null;
  return c;
}

const char* ProcessError::debug_name() const {
  switch (kind) {
    case Kind::AlreadyStarted:
      return "AlreadyStarted";
    case Kind::NotRunning:
      return "NotRunning";
    case Kind::RuntimeContext:
      return "RuntimeContext";
    case Kind::StdinUnavailable:
      return "StdinUnavailable";
    case Kind::Spawn:
      return "Spawn";
    case Kind::Io:
      return "Io";
    case Kind::Timeout:
      return "Timeout";
    case Kind::OutputLimitExceeded:
      return "OutputLimitExceeded";
  }
  return "Io";
}

std::string ProcessError::message() const {
  switch (kind) {
    case Kind::AlreadyStarted:
      return "process already started";
    case Kind::NotRunning:
      return "process is not running";
    case Kind::RuntimeContext:
      return "the blocking process adapter cannot run inside the asynchronous runtime";
    case Kind::StdinUnavailable:
      return "process stdin is not available";
    case Kind::Spawn:
      return "failed to spawn process: " + os.message();
    case Kind::Io:
      return "failed to read process output: " + os.message();
    case Kind::Timeout:
      return "process timed out";
    case Kind::OutputLimitExceeded:
      return "captured process output exceeded the " + std::to_string(limit) + "-byte limit";
  }
  return {};
}

// Maps a nice value to a priority flag. 15 and above give 0x40, 1 to 14 give 0x4000, -1 to -14
// give 0x8000 and -15 or below give 0x80. Zero or no value adds no flag. The outer ranges are
// tested before the inner ones that would also match them.
std::uint32_t priority_class_for_nice(std::optional<std::int32_t> nice) {
  if (!nice || *nice == 0) return 0;
  if (*nice > 14) return 0x40;
  if (*nice >= 1) return 0x4000;
  if (*nice < -14) return 0x80;
  return 0x8000;
}

// Combines the caller's flags with defaults. For example, no explicit flags, a new group, no
// console and nice 5 give 0x200, kCreateNoWindow and 0x4000 together.
std::uint32_t effective_creation_flags(std::optional<std::uint32_t> explicit_flags,
                                       bool new_process_group, std::optional<std::int32_t> nice,
                                       bool has_console) {
  std::uint32_t f = explicit_flags.value_or(0);
  // Kept apart so that the console default depends only on what the caller passed: any of the
  // three masked flags there suppresses it.
  std::uint32_t given = f;
  if (new_process_group) f |= 0x200;
  if (!has_console && (given & (kCreateNoWindow | 0x8 | 0x10)) == 0) f |= kCreateNoWindow;
  f |= priority_class_for_nice(nice);
  return f;
}

// The first argument is always quoted, the others only when needed. For {"tool", "x", "a b"},
// "tool" and "a b" go through append_quoted and x is copied as it is. An empty argument is quoted
// as well, or it would vanish from the line.
std::string standard_command_line(const std::vector<std::string>& argv) {
  std::string out;
  auto quote = [&](const std::string& a, bool force) {
    // A quotation mark forces the quoted form too: left bare, `a"b` would reach the child as `ab`.
    bool need = force || a.empty() || a.find_first_of(" \t\"") != std::string::npos;
    if (!need) {
      out += a;
      return;
    }
    platform_win_cmdline::append_quoted(out, a);
  };
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    quote(argv[i], i == 0);
  }
  return out;
}

// The capture state and pipe handles are shared pointers because detached readers and actor timers
// may use them after this object is gone.
NativeProcess::NativeProcess(ProcessConfig config)
    : config_(std::move(config)),
      cap_(std::make_shared<CaptureState>(config_.capture, config_.stderr_apart,
                                          config_.capture_limit)),
      pipes_(std::make_shared<CapturePipeHandles>()) {}

// Closing stdin lets the child see end of input. Dropping the handle does not kill a running
// child; the actor keeps watching until it exits.
NativeProcess::~NativeProcess() {
  {
    std::lock_guard lk(stdin_mu_);
    close_fd(stdin_fd_);
  }
  actor_.reset();
}

// The gate makes concurrent calls take turns, and a call after a successful one gets
// AlreadyStarted. Descriptors are prepared first, then the child is spawned, then readers and
// actor are attached. started_ is set last, so the other methods never see a half-built process.
ProcResult<void> NativeProcess::start() {
  std::lock_guard gate(start_gate_);
  if (started_.load()) return std::unexpected(ProcessError::of(ProcessError::Kind::AlreadyStarted));
  auto spawn_err = [](common::IoError e) {
    return std::unexpected(ProcessError{ProcessError::Kind::Spawn, std::move(e), 0});
  };

  // Comes before the spawn, so a failure here leaves no child that would have to be ended.
  if (config_.watch && config_.exact_watch) {
    if (auto exact = start_exact_supervisor(); !exact) {
      config_.watch->close();
      return spawn_err(std::move(exact.error()));
    }
  }
  platform::SpawnRequest req;
  if (config_.command.kind == ProcessCommand::Kind::Shell) {
    req.argv = {"/bin/sh", "-c", config_.command.text};
  } else {
    if (config_.command.argv.empty()) {
      return spawn_err(
          common::IoError::custom(common::IoKind::InvalidInput, "command argv must not be empty"));
    }
    req.argv = config_.command.argv;
  }
  if (config_.env) req.env = platform::env_entries(*config_.env);
  req.cwd = config_.cwd;
  req.memory_limit = config_.memory_limit;
  req.nice = config_.nice;
  bool shares_terminal = config_.stdin_mode == StdinMode::Inherit && ::isatty(0);
  // A child reading our terminal must stay in its foreground group, or it stops on SIGTTIN.
  req.group = (shares_terminal && !config_.new_process_group) ? platform::GroupMode::Inherit
                                                              : platform::GroupMode::OwnGroup;

  int stdin_child = -1, stdin_parent = -1;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Undoes whatever has been opened so far. Descriptors that were handed over or already closed
  // are -1 by then and are skipped.
  auto cleanup = [&] {
    if (config_.watch) config_.watch->close();
    close_fd(stdin_child);
    close_fd(stdin_parent);
    for (int* p : {out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (config_.stdin_mode == StdinMode::Piped) {
    int p[2];
    // O_CLOEXEC keeps these ends out of other children started at the same time. A stray copy of a
    // write end would hold back the end of stream.
    if (::pipe2(p, O_CLOEXEC) != 0) return spawn_err(common::IoError::os_error());
    stdin_child = p[0];
    stdin_parent = p[1];
  } else if (config_.stdin_mode == StdinMode::Null) {
    stdin_child = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (stdin_child < 0) return spawn_err(common::IoError::os_error());
  }
  if (config_.capture) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      // The error is captured before cleanup, because closing descriptors may change errno.
      auto e = common::IoError::os_error();
      cleanup();
      return spawn_err(e);
    }
  }
  // An entry of -1 marks a stream that is not redirected here.
  req.fds[0] = stdin_child;
  req.fds[1] = out_pipe[1];
  req.fds[2] = err_pipe[1];

  auto spawned = platform::spawn_with_retries(req);
  // The parent must give up its copies of the child's ends. While it held a write end, the readers
  // would never see end of stream, and while it held the read end of stdin, a write after the
  // child's death would not fail.
  close_fd(stdin_child);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (!spawned) {
    cleanup();
    return spawn_err(spawned.error());
  }
  pid_t pid = *spawned;
  auto child = std::make_unique<platform::Child>(pid, req.group == platform::GroupMode::OwnGroup);

  // Appends one pid per line when a log path is configured. A child that cannot be recorded is not
  // kept: the failure ends it and start reports a spawn error.
  if (auto log = env::read_path(env::kChildPidLogPath)) {
    int fd = ::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string line = std::to_string(pid) + "\n";
    common::Result<void, common::IoError> w;
    if (fd < 0) {
      w = std::unexpected(common::IoError::os_error());
    } else {
      w = write_all_fd(fd, line);
      ::close(fd);
    }
    if (!w) {
      // Nobody would supervise the child: end it (the Child releases and reaps it).
      cleanup();
      return spawn_err(w.error());
    }
  }

  if (config_.capture) {
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
      auto e = common::IoError::os_error();
      cleanup();
      return spawn_err(e);
    }
    {
      // Descriptors and slots are registered before the threads exist, otherwise a fast reader
      // could clear its slot first and have it filled again with a dead descriptor.
      std::lock_guard lk(pipes_->mu);
      if (pipes_->cancel_fd >= 0) ::close(pipes_->cancel_fd);
      pipes_->cancel_fd = efd;
      pipes_->slots[0] = out_pipe[0];
      pipes_->slots[1] = err_pipe[0];
    }
    {
      std::lock_guard lk(cap_->mu);
      // Counted before the threads start, so that a reader that ends at once cannot decrement
      // first.
      cap_->live_readers += 2;
    }
    StreamKind err_filing = config_.stderr_apart ? StreamKind::Stderr : StreamKind::Stdout;
    // The readers own only shared capture state and end at end of stream or on the cancel
    // event, so nothing needs to join them; one outliving the process object is harmless.
    try {
      // Each thread takes ownership of its descriptor, and the local copy is set to -1 to record
      // that.
      std::thread(reader_thread, out_pipe[0], efd, 0, StreamKind::Stdout, cap_, pipes_).detach();
      out_pipe[0] = -1;
      std::thread(reader_thread, err_pipe[0], efd, 1, err_filing, cap_, pipes_).detach();
      err_pipe[0] = -1;
    } catch (...) {
      fatal("failed to spawn thread");
    }
  }

  {
    // Without piped stdin the stored value becomes -1, which later writes report as
    // StdinUnavailable.
    std::lock_guard lk(stdin_mu_);
    close_fd(stdin_fd_);
    stdin_fd_ = stdin_parent;
    stdin_parent = -1;
  }

  std::unique_ptr<JobPump> pump;
  if (config_.watch) {
    auto w = config_.watch;
    // The callback holds its own copy of the watch pointer, so it stays valid if this object is
    // destroyed first. The group argument is 0 when the child does not lead a group of its own.
    pump =
        std::make_unique<JobPump>(std::uint32_t(pid), child->leads_group() ? std::int32_t(pid) : 0,
                                  [w](const JobEvent& e) { w->on_job_event(e); });
  }
  auto actor = std::make_shared<detail::ChildActor>(std::move(child), cap_, config_.capture, pipes_,
                                                    std::move(pump));
  actor->begin();
  actor_ = std::make_unique<detail::ChildActorHandle>(actor, std::uint32_t(pid));
  // The release store pairs with the acquire loads elsewhere: a thread that sees true also sees
  // actor_ fully set.
  started_.store(true, std::memory_order_release);
  return {};
}

std::optional<std::uint32_t> NativeProcess::pid() const {
  if (!started_.load(std::memory_order_acquire)) return std::nullopt;
  return actor_->pid();
}

// Reports only an exit that has already been recorded. Unlike poll, it does not check the child.
std::optional<std::int32_t> NativeProcess::returncode() const {
  return cap_->recorded();
}

// A recorded exit answers without the actor's lock. Before start the result is empty, not an
// error.
ProcResult<std::optional<std::int32_t>> NativeProcess::poll() {
  if (auto c = cap_->recorded()) return c;
  if (!started_.load(std::memory_order_acquire)) return std::optional<std::int32_t>{};
  auto r = actor_->actor().poll();
  if (!r) return std::unexpected(ProcessError{ProcessError::Kind::Io, r.error(), 0});
  if (*r) return std::optional<std::int32_t>(**r);
  return std::optional<std::int32_t>{};
}

// Waits until both readers have finished, in two stages: first the drain timeout, then, after
// cancelling their reads, kCancelledReaderBound. A grandchild that keeps a pipe open can therefore
// delay the caller only for a limited time, about 7 seconds by default.
void NativeProcess::drain_capture() {
  if (!config_.capture) return;
  auto deadline = Clock::now() + kill_drain_timeout();
  auto& cap = *cap_;
  std::unique_lock lk(cap.mu);
  auto done = [&] { return cap.finished[0] && cap.finished[1]; };
  if (cap.cv.wait_until(lk, deadline, done)) return;
  // The lock is released because the readers need it to store the output they are still
  // collecting.
  lk.unlock();
  // Past the deadline: cancel the readers' waits first, so they still take what is already in
  // the pipes, and end the capture once they have (or after a short grace).
  cancel_capture_io();
  lk.lock();
  if (cap.cv.wait_for(lk, kCancelledReaderBound, done)) return;
  cap.finished[0] = cap.finished[1] = true;
  lk.unlock();
  cap.cv.notify_all();
}

// Waits for the exit and then for the captured output, so the call may outlast the given timeout
// by the drain time. Running out of time leaves the child running, and the caller may wait again.
ProcResult<std::int32_t> NativeProcess::wait(Timeout timeout) {
  using namespace std::chrono;
  if (!started_.load(std::memory_order_acquire)) {
    return std::unexpected(ProcessError::of(ProcessError::Kind::NotRunning));
  }
  auto done = [&](int c) -> ProcResult<std::int32_t> {
    drain_capture();
    return c;
  };
  if (auto c = cap_->recorded()) return done(*c);
  auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout) {
    // A negative timeout counts as zero, which still checks the child once before giving up.
    auto t = std::max(*timeout, nanoseconds(0));
    // The first 50 ms are checked about every millisecond to catch short-lived children. A 30 ms
    // timeout ends inside this phase. With 200 ms, the loop below covers the remaining 150 ms in
    // slices of at most 100 ms.
    auto fast = std::min(t, nanoseconds(milliseconds(50)));
    auto fast_deadline = start + fast;
    do {
      (void)actor_->actor().poll();
      if (auto c = cap_->recorded()) return done(*c);
      auto now = Clock::now();
      if (now >= fast_deadline) break;
      // Sleep on the exit watch rather than the clock: an exit wakes us at once.
      cap_->wait_exit_until(std::min(fast_deadline, now + milliseconds(1)));
    } while (Clock::now() < fast_deadline);
    if (auto c = cap_->recorded()) return done(*c);
    if (t - fast <= nanoseconds(0))
      return std::unexpected(ProcessError::of(ProcessError::Kind::Timeout));
    deadline = start + t;
  }
  // Bounded slices with a poll between them, so a wait never hangs on a watch that stopped.
  int pidfd = actor_->actor().pidfd();
  // The pidfd fetched above stays valid throughout, since the actor releases the child only after
  // its handle is dropped, which the destructor does.
  while (true) {
    auto slice_end = Clock::now() + milliseconds(100);
    if (deadline) slice_end = std::min(slice_end, *deadline);
    if (pidfd >= 0) {
      // Wait on the child itself: its exit wakes this thread directly.
      auto left = std::chrono::duration_cast<milliseconds>(slice_end - Clock::now()).count();
      // The remaining time is clamped to zero below because ::poll treats a negative timeout as
      // "wait forever".
      pollfd pfd{pidfd, POLLIN, 0};
      ::poll(&pfd, 1, int(std::max<long long>(left, 0)));
    } else if (cap_->wait_exit_until(slice_end)) {
      break;
    }
    (void)actor_->actor().poll();
    if (cap_->recorded()) break;
    if (deadline && Clock::now() >= *deadline) {
      return std::unexpected(ProcessError::of(ProcessError::Kind::Timeout));
    }
  }
  // Both ways out of the loop require a recorded exit, so the optional is not empty here.
  return done(*cap_->recorded());
}

// Ends the child, then collects what it had written. If the child had already exited, nothing is
// sent and only the output is collected. Success means that the kill was carried out; an exit that
// takes longer than the drain deadline may not be recorded yet.
ProcResult<void> NativeProcess::kill() {
  auto deadline = Clock::now() + kill_drain_timeout();
  if (!started_.load(std::memory_order_acquire)) {
    return std::unexpected(ProcessError::of(ProcessError::Kind::NotRunning));
  }
  auto r = actor_->actor().kill();
  if (!r) return std::unexpected(ProcessError{ProcessError::Kind::Io, r.error(), 0});
  // Cancelled even after a successful kill, because descendants may still hold the pipes open and
  // keep the readers waiting.
  cancel_capture_io();
  if (*r) {
    // Signal delivery is asynchronous: watch for the exit until the drain deadline.
    while (!cap_->recorded() && Clock::now() < deadline) {
      cap_->wait_exit_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
      if (!cap_->recorded()) (void)actor_->actor().poll();
    }
    if (!cap_->recorded()) (void)actor_->actor().poll();
  }
  // The reads were cancelled above, so the readers end as soon as they have taken what the
  // child wrote; wait for that even when the drain deadline has already passed.
  (void)wait_for_capture_completion_with_deadline(
      std::max(deadline, Clock::now() + kCancelledReaderBound));
  return {};
}

// Sends SIGINT through the actor and returns without waiting for the child to react.
ProcResult<void> NativeProcess::interrupt() {
  if (!started_.load(std::memory_order_acquire)) {
    return std::unexpected(ProcessError::of(ProcessError::Kind::NotRunning));
  }
  if (auto r = actor_->actor().interrupt(); !r)
    return std::unexpected(ProcessError{ProcessError::Kind::Io, r.error(), 0});
  return {};
}

// Finishes with the process: a running child is killed, and for an exited one only the remaining
// output is awaited. Calling it before start does nothing.
ProcResult<void> NativeProcess::close() {
  if (!started_.load(std::memory_order_acquire)) return {};
  // The destructor closes the watch on every return below, after the kill or drain has finished.
  struct CloseWatch {
    const ProcessConfig& c;
    ~CloseWatch() {
      if (c.watch) c.watch->close();
    }
  } close_watch{config_};
  if (!cap_->recorded()) {
    auto r = actor_->actor().poll();
    if (!r) return std::unexpected(ProcessError{ProcessError::Kind::Io, r.error(), 0});
    if (!*r) return kill();
  }
  drain_capture();
  return {};
}

// ---- capture reads ----

ReadOutcome NativeProcess::read_line_timeout(StreamKind stream, Timeout timeout) {
  // With merged streams, stderr lines are filed under stdout, so asking for stderr gives the
  // default outcome at once.
  if (stream == StreamKind::Stderr && !config_.stderr_apart) return {};
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + std::max(*timeout, std::chrono::nanoseconds(0));
  auto& cap = *cap_;
  std::unique_lock lk(cap.mu);
  int i = int(stream);
  while (true) {
    std::string line;
    // Queued lines are taken before the finished flags are examined, so output that arrived before
    // the end is still delivered.
    if (cap.lines[i].pop(&line)) {
      // Keep the combined queue in step is not required: it is an independent copy.
      return {ReadOutcome::Kind::Line, std::move(line), stream};
    }
    // With merged streams both readers feed the stdout queue, so it has ended only when both are
    // done.
    bool ended = stream == StreamKind::Stderr
                     ? cap.finished[1]
                     : cap.finished[0] && (config_.stderr_apart || cap.finished[1]);
    if (ended) return {};
    if (!deadline) {
      cap.cv.wait(lk);
      continue;
    }
    if (Clock::now() >= *deadline) return {ReadOutcome::Kind::Timeout, {}, stream};
    if (cap.cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
      // One last look, because a line may have been queued just as the wait ran out.
      if (cap.lines[i].pop(&line)) return {ReadOutcome::Kind::Line, std::move(line), stream};
      return {ReadOutcome::Kind::Timeout, {}, stream};
    }
  }
}

// Like the single-stream read, but on the queue that holds both streams, so each line comes with
// its origin and the end requires both readers. A zero timeout takes a waiting line or returns
// Timeout without blocking.
ReadOutcome NativeProcess::read_combined(Timeout timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + std::max(*timeout, std::chrono::nanoseconds(0));
  auto& cap = *cap_;
  std::unique_lock lk(cap.mu);
  while (true) {
    std::pair<std::string, StreamKind> item;
    if (cap.combined.pop(&item))
      return {ReadOutcome::Kind::Line, std::move(item.first), item.second};
    if (cap.finished[0] && cap.finished[1]) return {};
    if (!deadline) {
      cap.cv.wait(lk);
      continue;
    }
    if (Clock::now() >= *deadline) return {ReadOutcome::Kind::Timeout, {}, StreamKind::Stdout};
    if (cap.cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
      if (cap.combined.pop(&item))
        return {ReadOutcome::Kind::Line, std::move(item.first), item.second};
      return {ReadOutcome::Kind::Timeout, {}, StreamKind::Stdout};
    }
  }
}

// Takes every queued line at once without waiting. The queue is cleared through its own method
// because the strings left in it have been moved from. The history behind captured_output is
// untouched.
std::vector<std::pair<std::string, StreamKind>> NativeProcess::drain_combined_lines() {
  std::lock_guard lk(cap_->mu);
  std::vector<std::pair<std::string, StreamKind>> out(
      std::make_move_iterator(cap_->combined.items.begin()),
      std::make_move_iterator(cap_->combined.items.end()));
  cap_->combined.clear();
  return out;
}

std::vector<std::string> NativeProcess::drain_stream_lines(StreamKind stream) {
  if (stream == StreamKind::Stderr && !config_.stderr_apart) return {};
  std::lock_guard lk(cap_->mu);
  auto& q = cap_->lines[int(stream)];
  std::vector<std::string> out(std::make_move_iterator(q.items.begin()),
                               std::make_move_iterator(q.items.end()));
  q.clear();
  return out;
}

// Returns the raw bytes read so far and removes them, so each call gives only what is new. Line
// endings are preserved.
std::string NativeProcess::take_stream_bytes(StreamKind stream) {
  if (stream == StreamKind::Stderr && !config_.stderr_apart) return {};
  std::lock_guard lk(cap_->mu);
  auto& q = cap_->chunks[int(stream)];
  std::string out;
  out.reserve(q.bytes);
  for (auto& c : q.items) out += c;
  q.clear();
  return out;
}

// Copies the retained history, which reading or draining lines does not consume.
std::vector<std::string> NativeProcess::captured_stdout() const {
  std::lock_guard lk(cap_->mu);
  return {cap_->history[0].items.begin(), cap_->history[0].items.end()};
}

std::vector<std::string> NativeProcess::captured_stderr() const {
  if (!config_.stderr_apart) return {};
  std::lock_guard lk(cap_->mu);
  return {cap_->history[1].items.begin(), cap_->history[1].items.end()};
}

std::vector<std::pair<std::string, StreamKind>> NativeProcess::captured_output() const {
  std::lock_guard lk(cap_->mu);
  return {cap_->combined_history.items.begin(), cap_->combined_history.items.end()};
}

// Size of the retained history for one stream, not of everything the child ever wrote.
std::uint64_t NativeProcess::captured_stream_len(StreamKind stream) const {
  if (stream == StreamKind::Stderr && !config_.stderr_apart) return 0;
  std::lock_guard lk(cap_->mu);
  return cap_->history[int(stream)].bytes;
}

std::uint64_t NativeProcess::captured_dropped_bytes(StreamKind stream) const {
  std::lock_guard lk(cap_->mu);
  return cap_->history[int(stream)].dropped_bytes;
}

// Forgets the history and raw chunks of one stream and returns the history size from before. Lines
// still queued for reading and the combined history stay.
std::uint64_t NativeProcess::clear_stream_capture(StreamKind stream) {
  if (stream == StreamKind::Stderr && !config_.stderr_apart) return 0;
  std::lock_guard lk(cap_->mu);
  auto& h = cap_->history[int(stream)];
  std::uint64_t n = h.bytes;
  h.clear();
  cap_->chunks[int(stream)].clear();
  return n;
}

// Returns true when both readers finished in time. Otherwise it marks them finished itself, wakes
// the other waiters and returns false. The flags are checked before the clock, so a deadline in
// the past still succeeds if the output is complete.
bool NativeProcess::wait_for_capture_completion_with_deadline(Clock::time_point deadline) {
  if (!config_.capture) return true;
  auto& cap = *cap_;
  std::unique_lock lk(cap.mu);
  while (true) {
    if (cap.finished[0] && cap.finished[1]) return true;
    if (Clock::now() >= deadline || (cap.cv.wait_until(lk, deadline) == std::cv_status::timeout &&
                                     !(cap.finished[0] && cap.finished[1]))) {
      cap.finished[0] = cap.finished[1] = true;
      lk.unlock();
      cap.cv.notify_all();
      return false;
    }
  }
}

void NativeProcess::cancel_capture_io() {
  pipes_->cancel_io();
}

// ---- stdin ----

ProcResult<void> NativeProcess::write_all_locked(std::string_view bytes) {
  // The caller must hold stdin_mu_, so that the descriptor cannot be closed or replaced during the
  // write.
  if (stdin_fd_ < 0) return std::unexpected(ProcessError::of(ProcessError::Kind::StdinUnavailable));
  auto r = write_all_fd(stdin_fd_, bytes);
  if (!r) return std::unexpected(ProcessError{ProcessError::Kind::Io, r.error(), 0});
  return {};
}

ProcResult<void> NativeProcess::write_stdin(std::string_view bytes) {
  if (!started_.load(std::memory_order_acquire)) {
    return std::unexpected(ProcessError::of(ProcessError::Kind::NotRunning));
  }
  // Held for the whole write, so bytes from two callers do not mix. A full pipe blocks the writer,
  // and close_stdin then waits as well.
  std::lock_guard lk(stdin_mu_);
  return write_all_locked(bytes);
}

// Writing and closing share one lock, so no other writer can slip in between. If the write fails,
// stdin stays open.
ProcResult<void> NativeProcess::write_stdin_and_close(std::string_view bytes) {
  if (!started_.load(std::memory_order_acquire)) {
    return std::unexpected(ProcessError::of(ProcessError::Kind::NotRunning));
  }
  std::lock_guard lk(stdin_mu_);
  auto r = write_all_locked(bytes);
  if (!r) return r;
  close_fd(stdin_fd_);
  return {};
}

// Gives the child end of input. Closing again is harmless, and later writes return
// StdinUnavailable.
ProcResult<void> NativeProcess::close_stdin() {
  if (!started_.load(std::memory_order_acquire)) {
    return std::unexpected(ProcessError::of(ProcessError::Kind::NotRunning));
  }
  std::lock_guard lk(stdin_mu_);
  close_fd(stdin_fd_);
  return {};
}

}  // namespace ravelproc
