/*
 * Turns a SpawnRequest into a running process and reports a failed exec to the caller as an error.
 * spawn_once prepares the strings, pointer arrays and descriptors, packs them into a ChildPlan and
 * forks; child_exec then works from that plan alone. An error pipe joins the two sides: a
 * successful exec closes it, a failed step writes its errno into it. A detached start puts a
 * middle process in between, and spawn_with_retries repeats the attempt while the executable is
 * busy. resolve_program walks the same candidate names without starting anything.
 */
#include "platform/spawn.hpp"
#include "common/error.hpp"
#include "ravelproc/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "actor_runtime.hpp"
#include "common/env.hpp"

namespace ravelproc::platform {

namespace {

// What the child needs, computed before the fork because the child must not allocate. It owns
// nothing: the pointers lead into spawn_once's locals and the descriptors are borrowed, so both
// must stay valid until the child has executed or exited.
struct ChildPlan {
  char* const* candidates;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int fds[3];
  GroupMode group;
  int ctty;
  bool pdeathsig;
  pid_t parent;
  bool has_rlimit;
  rlimit rl;
  bool has_nice;
  int nice;
  int err_fd;  // write end of a close-on-exec pipe: errno of a failed start
};

// Runs in the vfork child: only system calls, no allocation, no locks.
[[noreturn]] __attribute__((noinline)) void child_exec(const ChildPlan* p) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // execve keeps ignored signals ignored, so a program would otherwise start with this process's
  // SIGPIPE or SIGINT choices. Handlers must go too, since in a vfork child they would run in the
  // parent's memory. SIGKILL and SIGSTOP cannot be changed.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_DFL) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  // The parent blocked all signals before forking. They are let in only now that no handler is
  // left; the mask survives execve, so the program would otherwise start with everything blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int rc = 0;
  if (p->group == GroupMode::OwnGroup) rc = ::setpgid(0, 0);
  if (p->group == GroupMode::Session) {
    rc = ::setsid() < 0 ? -1 : 0;
    // Only a session leader can take a controlling terminal, so setsid has to come first.
    if (rc == 0 && p->ctty >= 0) rc = ::ioctl(p->ctty, TIOCSCTTY, 0);
  }
  if (rc != 0) goto fail;
  if (p->pdeathsig) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. A changed parent pid
    // reveals that case, and the child ends itself.
    if (::getppid() != p->parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    int fd = p->fds[i];
    if (fd < 0) continue;
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. In the other case the copy made by dup2 starts without the flag.
    if (fd == i) {
      if (::fcntl(fd, F_SETFD, 0) != 0) goto fail;
    } else if (::dup2(fd, i) < 0) {
      goto fail;
    }
  }
  // Everything above stderr closes at exec (the error pipe too, which tells the parent that
  // the exec happened).
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (p->has_rlimit && ::setrlimit(RLIMIT_AS, &p->rl) != 0) goto fail;
  if (p->has_nice) ::setpriority(PRIO_PROCESS, 0, p->nice);  // raising needs privilege: best effort
  // The directory changes before the exec, so relative candidates are looked up from there:
  // "./tool" with cwd "/srv" starts "/srv/tool".
  if (p->cwd && ::chdir(p->cwd) != 0) goto fail;
  {
    // A missing file moves on to the next candidate, and so does a forbidden one, but EACCES is
    // remembered. With one candidate giving EACCES and the next ENOENT, the parent hears EACCES.
    // Another error, such as ETXTBSY, means a file was found and ends the search.
    int first_err = ENOENT;
    for (char* const* c = p->candidates; *c; ++c) {
      ::execve(*c, p->argv, p->envp);
      int e = errno;
      if (e == ENOENT || e == ENOTDIR) continue;
      if (e == EACCES) {
        first_err = EACCES;
        continue;
      }
      first_err = e;
      break;
    }
    [[maybe_unused]] auto n = ::write(p->err_fd, &first_err, sizeof first_err);
    ::_exit(127);
  }
fail:
  rc = errno ? errno : EINVAL;
  [[maybe_unused]] auto n = ::write(p->err_fd, &rc, sizeof rc);
  ::_exit(127);
}

// The first PATH entry of the given environment counts. An environment without one yields nullopt,
// not this process's PATH; that is read only when the child inherits our environment.
std::optional<std::string> path_of(const std::optional<std::vector<std::string>>& env) {
  if (!env) return common::env::get("PATH");
  for (const auto& e : *env) {
    if (e.rfind("PATH=", 0) == 0) return e.substr(5);
  }
  return std::nullopt;
}

// The detached start: a forked middle process leaves our session, forks the child and hands its
// pid back through a pipe before it exits, so the child is reparented to init at once. The child
// runs the same exec step as every other start; `err_pipe` reports its failure.
common::Result<pid_t, common::IoError> spawn_detached_child(const ChildPlan& plan,
                                                            int (&err_pipe)[2]) {
  // Carries the grandchild's pid from the middle process. From here on this function owns both
  // ends of `err_pipe` and closes them on every return.
  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) {
    auto e = common::IoError::os_error();
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return std::unexpected(e);
  }
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t mid = ::fork();
  if (mid == 0) {
    // Only system calls from here on: this is the child of a multithreaded process. A failed
    // step ends the middle process without a pid: the parent reports EAGAIN.
    if (::setsid() < 0) ::_exit(127);
    pid_t child = ::fork();
    if (child == 0) child_exec(&plan);
    if (child > 0) {
      [[maybe_unused]] auto n = ::write(pid_pipe[1], &child, sizeof child);
    }
    ::_exit(0);
  }
  // Saved at once, because the calls below may overwrite errno.
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(pid_pipe[1]);
  ::close(err_pipe[1]);
  if (mid < 0) {
    ::close(pid_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(common::IoError::os_error(fork_errno));
  }
  pid_t child = -1;
  ssize_t got;
  // Our write ends are closed by now, so this read ends even if the middle process dies without
  // writing: it then returns 0 and `child` stays -1.
  while ((got = ::read(pid_pipe[0], &child, sizeof child)) < 0 && errno == EINTR) {
  }
  ::close(pid_pipe[0]);
  // The middle process is our direct child and must be reaped here; the grandchild never is.
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof child || child <= 0) {
    ::close(err_pipe[0]);
    return std::unexpected(common::IoError::os_error(EAGAIN));
  }
  int child_err = 0;
  while ((got = ::read(err_pipe[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (got == sizeof child_err) return std::unexpected(common::IoError::os_error(child_err));
  return child;
}

}  // namespace

// Slots {5, 2, 1} show the need: dup2(2, 1) would overwrite descriptor 1 before slot 2 reads it.
// Both 2 and 1 are therefore copied to numbers from 3 up, while 5 is kept as given. A descriptor
// already in its own slot stays. If a copy fails, the destructor closes the earlier ones.
common::Result<StandardSlots, common::IoError> StandardSlots::lift(const int (&fds)[3]) {
  StandardSlots s;
  for (int i = 0; i < 3; ++i) {
    s.fds_[i] = fds[i];
    if (fds[i] >= 0 && fds[i] < 3 && fds[i] != i) {
      s.moved_[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (s.moved_[i] < 0) return std::unexpected(common::IoError::os_error());
      s.fds_[i] = s.moved_[i];
    }
  }
  return s;
}

// The source gives up its copies, so each is closed once.
StandardSlots::StandardSlots(StandardSlots&& o) noexcept {
  for (int i = 0; i < 3; ++i) {
    fds_[i] = o.fds_[i];
    moved_[i] = std::exchange(o.moved_[i], -1);
  }
}

// Closes only the copies made by lift; descriptors passed through unchanged still belong to the
// caller.
StandardSlots::~StandardSlots() {
  for (int m : moved_) {
    if (m >= 0) ::close(m);
  }
}

std::vector<std::string> env_entries(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [k, v] : pairs) out.push_back(k + "=" + v);
  return out;
}

// A name with a slash is used as it is. Otherwise each PATH entry gives one candidate: "/a::/b"
// and "ls" become "/a/ls", "./ls" and "/b/ls". A trailing colon also adds the current directory.
std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::optional<std::vector<std::string>>& env) {
  if (program.find('/') != std::string::npos) return {program};
  // Like execvp: the search path of the child's environment, else the conventional default.
  std::string path = path_of(env).value_or("/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    const std::string_view dir = std::string_view(path).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);  // empty entry: "."
    candidate += '/';
    candidate += program;
    out.push_back(std::move(candidate));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

common::Result<pid_t, common::IoError> spawn_once(const SpawnRequest& req) {
  if (req.argv.empty() || req.argv[0].empty()) {
    return std::unexpected(
        common::IoError::custom(common::IoKind::InvalidInput, "program must not be empty"));
  }
  for (const auto& a : req.argv) {
    // execve takes C strings, so a NUL byte would silently cut the argument short.
    if (a.find('\0') != std::string::npos) {
      return std::unexpected(
          common::IoError::custom(common::IoKind::InvalidInput, "argument contains a NUL byte"));
    }
  }
  std::vector<std::string> cands = exec_candidates(req.argv[0], req.env);
  std::vector<char*> cand_ptrs;
  // Pointers are taken only once the vector is complete; adding strings later could move them. The
  // same holds for the argument and environment arrays below.
  for (auto& c : cands) cand_ptrs.push_back(c.data());
  cand_ptrs.push_back(nullptr);
  std::vector<std::string> argv_store = req.argv;
  std::vector<char*> argv_ptrs;
  for (auto& a : argv_store) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> env_ptrs;
  char* const* envp = environ;
  if (req.env) {
    env_store = *req.env;
    for (auto& e : env_store) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }
  // Must live until the fork is over: its destructor closes the copies the child duplicates from.
  auto slots = StandardSlots::lift(req.fds);
  if (!slots) return std::unexpected(slots.error());
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(common::IoError::os_error());
  ChildPlan plan{};
  plan.candidates = cand_ptrs.data();
  plan.argv = argv_ptrs.data();
  plan.envp = envp;
  plan.cwd = req.cwd ? req.cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) plan.fds[i] = (*slots)[i];
  plan.group = req.group;
  plan.ctty = req.controlling_tty;
  plan.pdeathsig = req.parent_death_signal;
  plan.parent = ::getpid();
  if (req.memory_limit) {
    plan.has_rlimit = true;
    plan.rl.rlim_cur = plan.rl.rlim_max = static_cast<rlim_t>(*req.memory_limit);
  }
  if (req.nice) {
    plan.has_nice = true;
    plan.nice = *req.nice;
  }
  plan.err_fd = err_pipe[1];

  if (req.detach) {
    // The middle process has already made a new session, and a death signal would fire as soon as
    // that process exits.
    plan.group = GroupMode::Inherit;
    plan.pdeathsig = false;
    return spawn_detached_child(plan, err_pipe);
  }
  pid_t pid = -1;
  int fork_errno = 0;
  auto do_fork = [&] {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // vfork suspends this thread until the child executes or exits, so the plan and its strings
    // stay alive. The child shares our memory, which is why signals are blocked around it.
    pid = ::vfork();
    if (pid == 0) child_exec(&plan);
    fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  };
  if (req.parent_death_signal) {
    detail::ActorRuntime::get().run_on_spawner(do_fork);
  } else {
    do_fork();
  }
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    return std::unexpected(common::IoError::os_error(fork_errno));
  }
  // End of file: the exec happened. Four bytes: the child's errno before it gave up.
  int child_err = 0;
  ssize_t got;
  while ((got = ::read(err_pipe[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (got == sizeof child_err) {
    // The caller never learns this pid, so the failed child is reaped here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(common::IoError::os_error(child_err));
  }
  return pid;
}

common::Result<pid_t, common::IoError> spawn_with_retries(const SpawnRequest& req) {
  // Five pauses allow six attempts and add up to 341 ms. The check for attempt 5 returns before
  // the array could be read past its end.
  static constexpr int kSleepsMs[] = {1, 4, 16, 64, 256};
  for (int attempt = 0;; ++attempt) {
    auto r = spawn_once(req);
    if (r || r.error().code != ETXTBSY || attempt == 5) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSleepsMs[attempt]));
  }
}

}  // namespace ravelproc::platform

namespace ravelproc {

// Searches this process's own PATH and returns the first regular file that may be executed. The
// file type is checked because directories pass the X_OK test too.
std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  for (const auto& candidate : platform::exec_candidates(program, std::nullopt)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace ravelproc
