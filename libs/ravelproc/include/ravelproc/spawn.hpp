#pragma once
// Process creation beyond the piped child: the kill-on-close start (a child tied to a job that
// ends its whole tree when released), the detached daemon start, and the pure Windows
// command-line and environment-block logic that peers and stored records still speak.
#include <sys/types.h>
#include "common/error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "ravelproc/fd.hpp"

namespace ravelproc {

namespace platform {
class Child;
}

// The file a program name starts as: the name itself when it holds a "/", else the first entry
// of this process's PATH search that is an executable regular file; none when nothing is.
std::optional<std::string> resolve_program(const std::string& program);

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  // Variable changes in order: a value sets, nullopt removes; a later change of a name wins.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  std::optional<std::string> cwd;

  CommandSpec& set_env(std::string name, std::string value);
  CommandSpec& remove_env(std::string name);
};

enum class StdioKind : std::uint8_t { Null = 0, Inherit = 1, Handle = 2, Pipe = 3 };
struct StdioSpec {
  StdioKind kind = StdioKind::Inherit;
  int fd = -1;  // Handle: a descriptor of ours, duplicated for the child
  static StdioSpec null() { return {StdioKind::Null, -1}; }
  static StdioSpec inherit() { return {StdioKind::Inherit, -1}; }
  static StdioSpec handle(int fd) { return {StdioKind::Handle, fd}; }
  static StdioSpec pipe() { return {StdioKind::Pipe, -1}; }
};

enum class EnvironmentSource : std::uint32_t {
  Unspecified = 0,
  Inherit = 1,
  UserDefault = 2,
  Empty = 3
};

// The child's whole environment as "NAME=value" entries, or nullopt when it simply inherits ours.
common::Result<std::optional<std::vector<std::string>>, common::IoError> build_environment(
    const CommandSpec& cmd, EnvironmentSource source, EnvironmentSource unspecified_means);

struct JobSpawnOptions {
  StdioSpec stdin_spec = StdioSpec::null();
  StdioSpec stdout_spec = StdioSpec::inherit();
  StdioSpec stderr_spec = StdioSpec::inherit();
  // Keeps the exited child's id reserved for this long after the child object is released.
  std::optional<std::chrono::nanoseconds> pid_hold;
  bool attach_console = false;
};

// A child in a kill-on-close job: releasing it (or close) ends every process of its tree.
class KillOnCloseChild {
 public:
  KillOnCloseChild(std::unique_ptr<platform::Child> child,
                   std::optional<std::chrono::nanoseconds> hold);
  ~KillOnCloseChild();
  KillOnCloseChild(const KillOnCloseChild&) = delete;
  KillOnCloseChild& operator=(const KillOnCloseChild&) = delete;

  std::uint32_t pid() const { return pid_; }
  // Terminates the process alone (exit code 1); its descendants live until the job closes.
  common::Result<void, common::IoError> kill();
  common::Result<std::int32_t, common::IoError> wait();
  common::Result<std::optional<std::int32_t>, common::IoError> try_wait();
  // Closes the job: every process still in it ends.
  void close();
  // Terminates the whole tree (exit code 1).
  void kill_tree();
  // Ctrl+C for the child: SIGINT to its process group.
  common::Result<void, common::IoError> interrupt();

 private:
  std::unique_ptr<platform::Child> child_;
  std::optional<std::chrono::nanoseconds> hold_;
  std::uint32_t pid_;
};

struct JobChild {
  Fd stdin_pipe, stdout_pipe, stderr_pipe;  // our ends of the streams that were Pipe
  std::unique_ptr<KillOnCloseChild> child;
  std::uint32_t pid = 0;
};

// Environment source 0 and 1 mean Inherit, 2 UserDefault, anything higher Empty.
common::Result<JobChild, common::IoError> spawn_in_kill_on_close_job(const CommandSpec& cmd,
                                                                     const JobSpawnOptions& options,
                                                                     EnvironmentSource environment);

// Runs `cmd` with our standard streams (stdin too) in a kill-on-close job and waits for it: its
// exit code, 128 plus the signal for one a signal ended.
common::Result<std::int32_t, common::IoError> run_inheriting_streams(
    const CommandSpec& cmd, EnvironmentSource environment = EnvironmentSource::Inherit);

// A detached process: not our child (double fork), its own session, outside every job.
class DetachedChild {
 public:
  explicit DetachedChild(pid_t pid);
  ~DetachedChild();
  DetachedChild(DetachedChild&&) noexcept;
  DetachedChild& operator=(DetachedChild&&) = delete;
  std::uint32_t pid() const { return std::uint32_t(pid_); }
  common::Result<void, common::IoError> kill();
  // Blocks until the process has ended. A detached process is not our child, so its exit code
  // cannot be observed; only its end.
  common::Result<void, common::IoError> wait();
  common::Result<bool, common::IoError> try_wait();  // true once ended
  void release();

 private:
  pid_t pid_;
  int pidfd_ = -1;
};

// Starts `cmd` detached with stdin, stdout and stderr on the null device (or the given
// descriptors) and the environment of `source` (unspecified means UserDefault).
common::Result<std::pair<DetachedChild, std::uint32_t>, common::IoError> spawn_detached(
    const CommandSpec& cmd, std::optional<int> stdout_fd, std::optional<int> stderr_fd,
    EnvironmentSource source);
// The daemon start: RAVELPROC_IS_DAEMON=1 and every standard stream on the null device.
common::Result<std::pair<DetachedChild, std::uint32_t>, common::IoError> spawn_daemon_detached(
    CommandSpec cmd, EnvironmentSource source);

// Pure Windows logic, kept for the command lines and environment blocks peers exchange.
namespace platform_win_cmdline {
// `arg` in double quotes, with the backslashes before a quote or the closing quote doubled.
void append_quoted(std::string& out, std::string_view arg);
// `arg` as it is when it holds no white space or quote, else quoted.
std::string quote_argument(std::string_view arg);
}  // namespace platform_win_cmdline
namespace platform_win {
// Whether a program path names the command interpreter (`cmd` or `cmd.exe`, any case).
bool is_command_interpreter(std::string_view program);
std::string command_line(std::string_view program, const std::vector<std::string>& args);
// The `cmd /D /S /C "text"` wrapping of a shell command: the raw pieces after the program.
std::vector<std::string> shell_command_pieces(std::string_view text);
// Sorted insert with names compared case-insensitively; a removal deletes any case of the name.
void insert_environment_entry(std::vector<std::pair<std::string, std::string>>& list,
                              std::string_view name, std::optional<std::string_view> value);
// NAME=value\0 ... \0 (two NULs for an empty list), in UTF-8 here.
std::string environment_block(const std::vector<std::pair<std::string, std::string>>& list);
}  // namespace platform_win

}  // namespace ravelproc
