/*
 * Finds and ends a child process together with the processes it started. The helpers take
 * snapshots of /proc, turn them into a parent-to-children map and walk that map; Child adds exit
 * status and signalling on top. Its exit checks use WNOWAIT, so the zombie stays until the
 * destructor reaps it and the pid stays reserved. mu_ guards the recorded exit code and the reaped
 * flag, which the kill and signal paths test first so that they do not hit a finished child.
 */
#include "platform/child.hpp"
#include "common/error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace ravelproc::platform {

namespace {

// Reads "pid (comm) state ppid ..." of /proc/<pid>/stat.
bool read_stat(pid_t pid, std::string* comm, pid_t* ppid, pid_t* pgrp = nullptr) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  char* open = std::strchr(buf, '(');
  // The name may itself contain spaces and parentheses, so it ends at the last ')': "42 (a) b) S 7
  // 42" gives the name "a) b", parent 7 and group 42.
  char* close = std::strrchr(buf, ')');
  if (!open || !close || close < open) return false;
  if (comm) comm->assign(open + 1, close);
  int pp = 0, pg = 0;
  char state = 0;
  if (std::sscanf(close + 1, " %c %d %d", &state, &pp, &pg) != 3) return false;
  *ppid = pp;
  if (pgrp) *pgrp = pg;
  return true;
}

// Keyed by parent pid. The scan is not atomic: a process that vanishes between readdir and the
// read of its stat file is left out.
std::multimap<pid_t, std::pair<pid_t, std::string>> parent_map() {
  std::multimap<pid_t, std::pair<pid_t, std::string>> m;
  DIR* d = ::opendir("/proc");
  if (!d) return m;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // Entries that are not purely numeric, such as "self" or "meminfo", are not processes.
    if (!end || *end || v <= 0) continue;
    std::string comm;
    pid_t pp = 0;
    if (read_stat(pid_t(v), &comm, &pp)) m.emplace(pp, std::make_pair(pid_t(v), comm));
  }
  ::closedir(d);
  return m;
}

}  // namespace

// Walks one snapshot with an explicit stack, so a parent is listed before its own children. With
// 10 the parent of 11 and 12, and 12 the parent of 13, root 10 gives 11, 12, 13.
std::vector<pid_t> descendants_of(pid_t root) {
  auto m = parent_map();
  std::vector<pid_t> out;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    auto [lo, hi] = m.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second.first);
      frontier.push_back(it->second.first);
    }
  }
  return out;
}

std::vector<std::pair<std::string, pid_t>> list_child_processes(pid_t parent) {
  auto m = parent_map();
  std::vector<std::pair<std::string, pid_t>> out;
  auto [lo, hi] = m.equal_range(parent);
  for (auto it = lo; it != hi; ++it) out.emplace_back(it->second.second, it->second.first);
  return out;
}

std::vector<pid_t> job_members(pid_t root, pid_t pgid) {
  std::vector<pid_t> out = descendants_of(root);
  // The group scan adds members whose parent link to root is gone, for instance after an
  // intermediate process exited. Those already found as descendants are not added twice.
  if (pgid > 1) {
    DIR* d = ::opendir("/proc");
    if (d) {
      while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (!end || *end || v <= 0 || pid_t(v) == root) continue;
        pid_t pp = 0, pg = 0;
        if (read_stat(pid_t(v), nullptr, &pp, &pg) && pg == pgid &&
            std::find(out.begin(), out.end(), pid_t(v)) == out.end()) {
          out.push_back(pid_t(v));
        }
      }
      ::closedir(d);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void kill_group_and(pid_t pgid, const std::vector<pid_t>& pids) {
  // The bound matters: kill(-1) would signal every process the caller may signal, and kill(0) the
  // caller's own group.
  if (pgid > 1) ::kill(-pgid, SIGKILL);
  for (pid_t p : pids) {
    if (p > 1) ::kill(p, SIGKILL);
  }
}

Child::Child(pid_t pid, bool leads_group) : pid_(pid), leads_group_(leads_group) {
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
}

Child::~Child() {
  // Must run before the lock below is taken, since kill_tree() locks mu_ itself and std::mutex is
  // not recursive.
  if (job_) kill_tree();
  {
    std::lock_guard lk(mu_);
    if (!reaped_) {
      // The child is dead or dying (SIGKILL above, or it exited); reap the zombie. A child left
      // running without a job is reaped by nobody but keeps running (released, not ended).
      if (job_ || code_) {
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      reaped_ = true;
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Maps a waitid result to one number: a normal exit keeps its status, and a signal gives 128 plus
// its number, so SIGTERM (15) reads as 143. SIGKILL reads as 1 if this object requested it, else
// as 137.
int Child::decode(int how, int status) const {
  if (how == CLD_EXITED) return status;
  if (status == SIGKILL && killed_.load()) return 1;
  return 128 + status;
}

common::Result<std::optional<int>, common::IoError> Child::try_wait() {
  std::lock_guard lk(mu_);
  if (code_) return code_;
  // Zeroed because waitid with WNOHANG also returns 0 when the child is still running; si_pid
  // staying 0 is what tells the two cases apart.
  siginfo_t si{};
  if (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(common::IoError::os_error());
  }
  if (si.si_pid == 0) return std::nullopt;
  code_ = decode(si.si_code, si.si_status);
  return code_;
}

common::Result<int, common::IoError> Child::wait() {
  {
    std::lock_guard lk(mu_);
    if (code_) return *code_;
  }
  // The blocking wait runs without mu_, so another thread can still call kill() or signal_group()
  // to end it.
  siginfo_t si{};
  while (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(common::IoError::os_error());
  }
  std::lock_guard lk(mu_);
  // Another thread may have recorded the code during the wait; the first value stays.
  if (!code_) code_ = decode(si.si_code, si.si_status);
  return *code_;
}

common::Result<void, common::IoError> Child::kill() {
  std::lock_guard lk(mu_);
  if (code_ || reaped_) return {};
  // Lets decode() report 1 for the SIGKILL that follows. A child that had already exited by itself
  // still reports its own status.
  killed_ = true;
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
    return std::unexpected(common::IoError::os_error());
  return {};
}

common::Result<void, common::IoError> Child::signal_group(int sig) {
  std::lock_guard lk(mu_);
  if (code_ || reaped_) return {};
  // A negative pid addresses the whole group. ESRCH means there is nothing left to signal and
  // counts as success.
  if (::kill(leads_group_ ? -pid_ : pid_, sig) != 0 && errno != ESRCH)
    return std::unexpected(common::IoError::os_error());
  return {};
}

void Child::kill_tree() {
  // Once the child has exited its children are reparented and no longer found below it; only
  // its group still names them, so the /proc scan is worth its cost only for a live child.
  bool exited = false;
  {
    std::lock_guard lk(mu_);
    if (!code_ && !reaped_) {
      siginfo_t si{};
      if (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0) {
        code_ = decode(si.si_code, si.si_status);
      }
    }
    exited = code_.has_value() || reaped_;
  }
  std::vector<pid_t> desc;
  // Must come before the SIGKILL below, because the parent links it follows are lost once the
  // child dies.
  if (!exited) desc = descendants_of(pid_);
  {
    std::lock_guard lk(mu_);
    if (!code_) killed_ = true;
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  // Passing 0 makes kill_group_and() skip the group when the child leads none.
  kill_group_and(leads_group_ ? pid_ : 0, desc);
}

}  // namespace ravelproc::platform
