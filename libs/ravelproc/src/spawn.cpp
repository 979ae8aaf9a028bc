/*
 * Starts child processes in two ways and builds Windows command lines and environment blocks as
 * plain strings. Both start paths get their variables from build_environment, fill a
 * platform::SpawnRequest and pass it to spawn_with_retries. One wraps the new pid in a
 * KillOnCloseChild that controls the whole process tree; the other returns a DetachedChild, which
 * holds just a pidfd and leaves the process running when dropped. Descriptors opened for the child
 * belong to locals of the spawning function, so they stay open across the spawn and close on every
 * return.
 */
#include "ravelproc/spawn.hpp"
#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/thread_name.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "common/env.hpp"
#include "platform/child.hpp"
#include "platform/spawn.hpp"
#include "ravelproc/host.hpp"

namespace ravelproc {

// Changes are kept in call order and replayed by build_environment, so the last one for a name
// wins: set A=1 followed by remove A leaves A unset.
CommandSpec& CommandSpec::set_env(std::string name, std::string value) {
  env_changes.emplace_back(std::move(name), std::move(value));
  return *this;
}

// A nullopt value marks removal, which differs from an empty string: that still passes the name
// with an empty value.
CommandSpec& CommandSpec::remove_env(std::string name) {
  env_changes.emplace_back(std::move(name), std::nullopt);
  return *this;
}

// An empty optional means "pass our own environment on unchanged", while an empty vector means the
// child gets no variables at all. Callers must keep the two apart.
common::Result<std::optional<std::vector<std::string>>, common::IoError> build_environment(
    const CommandSpec& cmd, EnvironmentSource source, EnvironmentSource unspecified_means) {
  if (source == EnvironmentSource::Unspecified) source = unspecified_means;
  // A number outside the known range, such as 7, counts as Empty, so the child then sees nothing
  // but cmd.env_changes.
  if (static_cast<std::uint32_t>(source) > 3) source = EnvironmentSource::Empty;
  // Any change rules out this shortcut, because exec takes a complete block and cannot apply a
  // difference.
  if (source == EnvironmentSource::Inherit && cmd.env_changes.empty()) {
    return std::optional<std::vector<std::string>>{};
  }
  // Names are case-sensitive here; order of the final block does not matter to exec.
  std::map<std::string, std::string> vars;
  if (source == EnvironmentSource::Inherit) {
    vars = common::env::snapshot();
  } else if (source == EnvironmentSource::UserDefault) {
    auto base = host::user_environment();
    if (!base) return std::unexpected(base.error());
    for (auto& [k, v] : *base) vars[k] = v;
  }
  for (const auto& [name, value] : cmd.env_changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return std::optional<std::vector<std::string>>(std::move(out));
}

// ---- kill-on-close start ----

KillOnCloseChild::KillOnCloseChild(std::unique_ptr<platform::Child> child,
                                   std::optional<std::chrono::nanoseconds> hold)
    : child_(std::move(child)), hold_(hold), pid_(std::uint32_t(child_->pid())) {}

// Must not block, so with a positive hold the Child moves to a detached thread that does the
// waiting and sleeping. After close() there is nothing left to do and the hold has no effect.
KillOnCloseChild::~KillOnCloseChild() {
  if (!child_) return;
  if (hold_ && *hold_ > std::chrono::nanoseconds(0)) {
    // Closing the job ends the tree now; the zombie (and with it the id) is kept for the hold.
    child_->kill_tree();
    // The hold only keeps the id reserved; abandoning it at exit frees nothing early.
    std::thread([c = std::move(child_), hold = *hold_]() mutable {
      common::set_thread_name("rv-kill-hold");
      (void)c->wait();
      // The hold starts once wait has returned, so the Child lives for the time the process needs
      // to end plus the hold.
      std::this_thread::sleep_for(hold);
      c.reset();
    }).detach();
    return;
  }
  child_.reset();
}

common::Result<void, common::IoError> KillOnCloseChild::kill() {
  if (!child_) return {};
  return child_->kill();
}

// With the handle gone there is no exit code to report, so this fails, whereas kill and interrupt
// treat the same state as success.
common::Result<std::int32_t, common::IoError> KillOnCloseChild::wait() {
  if (!child_)
    return std::unexpected(common::IoError::custom(common::IoKind::Other, "child handle absent"));
  return child_->wait();
}

// After close() this gives an empty optional instead of an error, so a loop that polls until a
// code arrives must not run past close().
common::Result<std::optional<std::int32_t>, common::IoError> KillOnCloseChild::try_wait() {
  if (!child_) return std::optional<std::int32_t>{};
  return child_->try_wait();
}

// Kills the tree before dropping the handle, since kill_tree needs the handle. A second call does
// nothing.
void KillOnCloseChild::close() {
  if (!child_) return;
  child_->kill_tree();
  child_.reset();
}

// Leaves child_ in place, so the caller can still wait for the exit or go on to kill_tree.
common::Result<void, common::IoError> KillOnCloseChild::interrupt() {
  if (!child_) return {};
  return child_->signal_group(SIGINT);
}

void KillOnCloseChild::kill_tree() {
  if (child_) child_->kill_tree();
}

namespace {

struct PreparedStdio {
  int child_fd = -1;  // what the child gets (-1 = ours)
  Fd owned_child;     // a descriptor we opened for the child and close after the start
  Fd parent;          // our end of a pipe
};

// The index is the child's descriptor number: 0 is read by the child, 1 and 2 are written by it.
// That decides the open mode and which pipe end stays here.
common::Result<PreparedStdio, common::IoError> prepare(const StdioSpec& spec, int index) {
  PreparedStdio p;
  switch (spec.kind) {
    case StdioKind::Null: {
      int fd = ::open("/dev/null", (index == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return std::unexpected(common::IoError::os_error());
      p.owned_child = Fd(fd);
      p.child_fd = fd;
      break;
    }
    case StdioKind::Inherit:
      break;
    case StdioKind::Handle:
      // Borrowed: owned_child stays empty, so the caller's descriptor is not closed here and must
      // stay open until the spawn is done.
      p.child_fd = spec.fd;
      break;
    case StdioKind::Pipe: {
      int fds[2];
      // Close-on-exec is set atomically, so a child started by another thread at the same moment
      // cannot carry off a pipe end. A stray write end would keep the reader from ever seeing end
      // of file.
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::IoError::os_error());
      if (index == 0) {
        p.owned_child = Fd(fds[0]);
        p.parent = Fd(fds[1]);
      } else {
        p.owned_child = Fd(fds[1]);
        p.parent = Fd(fds[0]);
      }
      p.child_fd = p.owned_child.get();
      break;
    }
  }
  return p;
}

}  // namespace

// The child's pipe ends in io close when this function returns. Without that, our own copy of the
// stdout write end would keep a reader waiting after the child has exited. A failure part way also
// closes whatever was opened so far.
common::Result<JobChild, common::IoError> spawn_in_kill_on_close_job(
    const CommandSpec& cmd, const JobSpawnOptions& options, EnvironmentSource environment) {
  const StdioSpec* specs[3] = {&options.stdin_spec, &options.stdout_spec, &options.stderr_spec};
  PreparedStdio io[3];
  for (int i = 0; i < 3; ++i) {
    auto p = prepare(*specs[i], i);
    if (!p) return std::unexpected(p.error());
    io[i] = std::move(*p);
  }
  auto env = build_environment(cmd, environment, EnvironmentSource::Inherit);
  if (!env) return std::unexpected(env.error());
  platform::SpawnRequest req;
  req.argv.push_back(cmd.program);
  req.argv.insert(req.argv.end(), cmd.args.begin(), cmd.args.end());
  req.env = std::move(*env);
  req.cwd = cmd.cwd;
  for (int i = 0; i < 3; ++i) req.fds[i] = io[i].child_fd;
  // A child reading from the shared terminal has to stay in our process group, because a
  // background group that reads its terminal is stopped with SIGTTIN. In all other cases it gets
  // its own group.
  bool shares_terminal =
      options.attach_console && options.stdin_spec.kind == StdioKind::Inherit && ::isatty(0);
  req.group = shares_terminal ? platform::GroupMode::Inherit : platform::GroupMode::OwnGroup;
  auto pid = platform::spawn_with_retries(req);
  if (!pid) return std::unexpected(pid.error());
  JobChild out;
  out.stdin_pipe = std::move(io[0].parent);
  out.stdout_pipe = std::move(io[1].parent);
  out.stderr_pipe = std::move(io[2].parent);
  out.pid = std::uint32_t(*pid);
  out.child = std::make_unique<KillOnCloseChild>(
      std::make_unique<platform::Child>(*pid, req.group == platform::GroupMode::OwnGroup),
      options.pid_hold);
  return out;
}

// ---- detached start ----

DetachedChild::DetachedChild(pid_t pid) : pid_(pid) {
  // A pidfd names the process itself and not its number, so a later process that reuses the pid
  // cannot be hit by mistake. If the open fails, pid_ is still set but kill, try_wait and wait
  // report an absent handle.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
DetachedChild::DetachedChild(DetachedChild&& o) noexcept
    : pid_(o.pid_), pidfd_(std::exchange(o.pidfd_, -1)) {}

DetachedChild::~DetachedChild() {
  release();
}

void DetachedChild::release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

common::Result<void, common::IoError> DetachedChild::kill() {
  if (pidfd_ < 0)
    return std::unexpected(common::IoError::custom(common::IoKind::Other, "child handle absent"));
  // ESRCH means the process has already ended, which is the result the caller wanted, so it counts
  // as success.
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(common::IoError::os_error());
  }
  return {};
}

// A pidfd becomes readable when its process ends, so a poll with zero timeout answers "has it
// exited" without blocking. No exit code is collected.
common::Result<bool, common::IoError> DetachedChild::try_wait() {
  if (pidfd_ < 0)
    return std::unexpected(common::IoError::custom(common::IoKind::Other, "child handle absent"));
  pollfd p{pidfd_, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r < 0) return std::unexpected(common::IoError::os_error());
  return r > 0;
}

common::Result<void, common::IoError> DetachedChild::wait() {
  if (pidfd_ < 0)
    return std::unexpected(common::IoError::custom(common::IoKind::Other, "child handle absent"));
  pollfd p{pidfd_, POLLIN, 0};
  // A signal handler running in this thread must not end the wait early, so EINTR polls again.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(common::IoError::os_error());
  }
  return {};
}

common::Result<std::int32_t, common::IoError> run_inheriting_streams(
    const CommandSpec& cmd, EnvironmentSource environment) {
  JobSpawnOptions streams;
  streams.stdin_spec = StdioSpec::inherit();
  auto job = spawn_in_kill_on_close_job(cmd, streams, environment);
  if (!job) return std::unexpected(job.error());
  // The result is taken before job goes out of scope, so after a successful wait the destructor
  // meets a child that has already finished.
  return job->child->wait();
}

// Unspecified means UserDefault here, not Inherit as in the kill-on-close start. Descriptors
// passed in are borrowed, and a missing one is replaced by /dev/null.
common::Result<std::pair<DetachedChild, std::uint32_t>, common::IoError> spawn_detached(
    const CommandSpec& cmd, std::optional<int> stdout_fd, std::optional<int> stderr_fd,
    EnvironmentSource source) {
  auto env = build_environment(cmd, source, EnvironmentSource::UserDefault);
  if (!env) return std::unexpected(env.error());
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_in || !null_out) return std::unexpected(common::IoError::os_error());
  platform::SpawnRequest req;
  req.argv.push_back(cmd.program);
  req.argv.insert(req.argv.end(), cmd.args.begin(), cmd.args.end());
  req.env = std::move(*env);
  req.cwd = cmd.cwd;
  req.fds[0] = null_in.get();
  req.fds[1] = stdout_fd.value_or(null_out.get());
  req.fds[2] = stderr_fd.value_or(null_out.get());
  req.detach = true;
  auto pid = platform::spawn_with_retries(req);
  if (!pid) return std::unexpected(pid.error());
  return std::pair<DetachedChild, std::uint32_t>(DetachedChild(*pid), std::uint32_t(*pid));
}

common::Result<std::pair<DetachedChild, std::uint32_t>, common::IoError> spawn_daemon_detached(
    CommandSpec cmd, EnvironmentSource source) {
  // cmd is a copy, so the caller's spec does not gain the marker. Being appended last, it also
  // overrides an earlier change to the same name.
  cmd.set_env("RAVELPROC_IS_DAEMON", "1");
  return spawn_detached(cmd, std::nullopt, std::nullopt, source);
}

// ---- Windows command lines and environment blocks (pure) ----

namespace platform_win_cmdline {

// Backslashes are literal in this syntax unless a run of them meets a quote, so each run is
// counted and written once the next character is known. The argument a\"b holds one backslash
// before the quote, which becomes 1*2+1 = 3, giving "a\\\"b".
void append_quoted(std::string& out, std::string_view arg) {
  out += '"';
  std::size_t bs = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++bs;
      continue;
    }
    if (c == '"') {
      out.append(bs * 2 + 1, '\\');
    } else {
      out.append(bs, '\\');
    }
    bs = 0;
    out += c;
  }
  out.append(bs * 2, '\\');
  out += '"';
}

// An empty argument must be written as "" or it would vanish from the line. Backslashes alone need
// no quoting, so C:\x stays as it is.
std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \"\t\n\v") == std::string_view::npos)
    return std::string(arg);
  std::string out;
  append_quoted(out, arg);
  return out;
}

}  // namespace platform_win_cmdline

namespace platform_win {

bool is_command_interpreter(std::string_view program) {
  auto pos = program.find_last_of("\\/");
  std::string_view last = pos == std::string_view::npos ? program : program.substr(pos + 1);
  return common::ascii::iequals(last, "cmd") || common::ascii::iequals(last, "cmd.exe");
}

// Everything after the first /c or /k goes to cmd raw inside one pair of quotes, because cmd does
// not parse by the argv rules. With program cmd, the arguments /d, /c, echo and "a b" give: cmd /d
// /c "echo a b". Quoting inside that tail is up to the caller.
std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = platform_win_cmdline::quote_argument(program);
  bool interp = is_command_interpreter(program);
  for (std::size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    const std::string& a = args[i];
    if (interp && a.size() == 2 && a[0] == '/' &&
        (a[1] == 'c' || a[1] == 'C' || a[1] == 'k' || a[1] == 'K')) {
      line += a;
      if (i + 1 < args.size()) {
        line += " \"";
        for (std::size_t j = i + 1; j < args.size(); ++j) {
          if (j > i + 1) line += ' ';
          line += args[j];
        }
        line += '"';
      }
      return line;
    }
    line += platform_win_cmdline::quote_argument(a);
  }
  return line;
}

// The pieces are meant to be joined without separators. /S makes cmd strip just the outer quotes,
// so quotes within text survive.
std::vector<std::string> shell_command_pieces(std::string_view text) {
  return {"/D /S /C \"", std::string(text), "\""};
}

namespace {
// Folds to upper case and compares unsigned bytes. The direction matters: '_' sorts after 'Z' but
// before 'a'. A prefix comes first, so PATH precedes PATHEXT.
int compare_ci(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(common::ascii::to_upper(a[i]));
    const auto y = static_cast<unsigned char>(common::ascii::to_upper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
}  // namespace

// The list must already be sorted by compare_ci, and it stays so. Setting PATH replaces an entry
// spelled Path and takes the new spelling; a missing value just removes the entry.
void insert_environment_entry(std::vector<std::pair<std::string, std::string>>& list,
                              std::string_view name, std::optional<std::string_view> value) {
  auto it = std::lower_bound(list.begin(), list.end(), name, [](const auto& e, std::string_view n) {
    return compare_ci(e.first, n) < 0;
  });
  if (it != list.end() && compare_ci(it->first, name) == 0) it = list.erase(it);
  if (value) list.insert(it, {std::string(name), std::string(*value)});
}

// Entries end in a NUL and one more closes the block: A=1, B=2 gives A=1\0B=2\0\0. An empty list
// still yields two NULs.
std::string environment_block(const std::vector<std::pair<std::string, std::string>>& list) {
  std::string out;
  for (const auto& [k, v] : list) {
    out += k;
    out += '=';
    out += v;
    out += '\0';
  }
  if (list.empty()) out += '\0';
  out += '\0';
  return out;
}

}  // namespace platform_win

}  // namespace ravelproc
