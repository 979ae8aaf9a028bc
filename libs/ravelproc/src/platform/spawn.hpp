#pragma once
// Process creation for the POSIX layer: vfork + execve from the runtime's long-lived spawner
// thread (PR_SET_PDEATHSIG fires when the *thread* that forked ends), with exactly the standard
// streams given and every other descriptor closed in the child.
#include <sys/types.h>
#include "common/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

namespace ravelproc::platform {

enum class GroupMode {
  Inherit,   // stays in this process's group (shares the terminal's foreground group)
  OwnGroup,  // setpgid(0, 0): the child leads a new process group
  Session,   // setsid(): new session and group (pseudo-terminal children)
};

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is the program; a bare name is looked up on PATH
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits ours
  std::optional<std::string> cwd;
  int fds[3] = {-1, -1, -1};  // descriptors for the child's 0, 1, 2; -1 leaves ours
  GroupMode group = GroupMode::OwnGroup;
  int controlling_tty = -1;  // with Session: made the child's controlling terminal
  bool parent_death_signal = true;
  std::optional<std::uint64_t> memory_limit;  // RLIMIT_AS in bytes
  std::optional<int> nice;
  // The child is started by a short-lived middle process that leaves the session first, so it
  // belongs to no tree of ours, gets no parent-death signal and is reaped by init; the pid
  // returned is the detached child's. `group` and `parent_death_signal` are ignored.
  bool detach = false;
};

// The descriptors for a child's slots 0..2, with any that is itself 0..2 of another slot copied
// above 2 (close-on-exec) first, so the child's dup2 calls in slot order cannot clobber one
// another (stdout given as 2 and stderr as 1 would otherwise both end on one descriptor).
class StandardSlots {
 public:
  static common::Result<StandardSlots, common::IoError> lift(const int (&fds)[3]);
  StandardSlots(StandardSlots&& o) noexcept;
  StandardSlots& operator=(StandardSlots&&) = delete;
  ~StandardSlots();
  int operator[](int slot) const { return fds_[slot]; }

 private:
  StandardSlots() = default;
  int fds_[3] = {-1, -1, -1};
  int moved_[3] = {-1, -1, -1};
};

// Starts the process. One attempt; the caller retries ETXTBSY.
common::Result<pid_t, common::IoError> spawn_once(const SpawnRequest& req);
// Starts the process, retrying a busy executable after 1, 4, 16, 64 and 256 ms.
common::Result<pid_t, common::IoError> spawn_with_retries(const SpawnRequest& req);

// The file names execve is tried with, in order (PATH search for bare names).
std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::optional<std::vector<std::string>>& env);

// Flattens (name, value) pairs into "NAME=value" entries.
std::vector<std::string> env_entries(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace ravelproc::platform
