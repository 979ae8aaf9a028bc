#pragma once
// One supervised child and its "job": the process group it leads (when it leads one) plus its
// /proc descendants. The exited child is kept as a zombie (WNOWAIT) until release, so its id, and
// with it the group id, cannot be reused while anything may still signal it.
#include <sys/types.h>
#include "common/error.hpp"

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include "common/io_error.hpp"

namespace ravelproc::platform {

class Child {
 public:
  Child(pid_t pid, bool leads_group);
  ~Child();  // releases: kills the job, reaps
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }  // -1 when the kernel has no pidfd
  bool leads_group() const { return leads_group_; }

  // Non-blocking exit check: the exit code once the child has ended, else nullopt.
  common::Result<std::optional<int>, common::IoError> try_wait();
  // Blocks until the child ends.
  common::Result<int, common::IoError> wait();
  // Terminates the child itself (SIGKILL); its exit then reads as code 1.
  common::Result<void, common::IoError> kill();
  // Sends `sig` to the child's group (or to the child alone when it leads none); nothing once it
  // has exited.
  common::Result<void, common::IoError> signal_group(int sig);
  // Terminates the child's group and its descendants ("closing the job").
  void kill_tree();
  // Keep the job alive at release (the child object outlives its job holder).
  void set_job(bool on) { job_ = on; }

 private:
  int decode(int how, int status) const;
  pid_t pid_;
  int pidfd_ = -1;
  bool leads_group_;
  bool job_ = true;
  std::atomic<bool> killed_{false};
  std::mutex mu_;
  std::optional<int> code_;
  bool reaped_ = false;
};

// Ids of every live descendant of `root` (children, their children, ...), from /proc.
std::vector<pid_t> descendants_of(pid_t root);
// The processes of a job: descendants of `root` and members of group `pgid` (sorted, no root).
std::vector<pid_t> job_members(pid_t root, pid_t pgid);
// (executable name, pid) of the direct children of `parent`.
std::vector<std::pair<std::string, pid_t>> list_child_processes(pid_t parent);
// SIGKILL to the group `pgid` (when > 0) and to each of `pids`.
void kill_group_and(pid_t pgid, const std::vector<pid_t>& pids);

}  // namespace ravelproc::platform
