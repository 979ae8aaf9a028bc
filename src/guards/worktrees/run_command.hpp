#pragma once
// The one runner of the short `git` and `docker` probes behind worktree and checkout verdicts. It
// never fails loudly: a program that cannot start or outlives its limit gives no result, and the
// caller counts that as an unknown state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::worktrees {

struct CommandOutput {
  std::string stdout_text;  // every line followed by "\n", invalid UTF-8 replaced
  std::int32_t exit_code = 0;
  std::string stderr_text;
};

// `program` with `args` in `dir`; none when it could not start, could not be waited for, or was
// killed at `limit` (which also counts one time-out on this thread).
std::optional<CommandOutput> run_command_with_timeout(std::string_view program,
                                                      const std::string& dir,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::nanoseconds limit);
struct StdoutOutput {
  std::int32_t exit_code = 0;
  std::string stdout_text;
};
std::optional<StdoutOutput> run_command_capture_stdout(std::string_view program,
                                                       const std::string& dir,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::nanoseconds limit);
// git with a 5-second limit; its standard output only when it exited 0.
std::optional<std::string> git_stdout_if_success(const std::string& dir,
                                                 const std::vector<std::string>& args);
// A variable that would point git at another repository is set (to anything, empty included):
// probes then report the state as unreadable rather than trust git.
bool git_env_redirects_present();
// Children this thread's runs killed at their limit.
std::uint64_t command_timeout_count();

// Surrounding ASCII white space removed.
std::string_view trim(std::string_view text);

// git through the runner, with the texts of the removal steps: "git {} timed out or failed to
// start", "git {} exited {}" and "git {} exited {}: {}" in `error`.
std::optional<std::string> run_git(const std::string& dir, const std::vector<std::string>& args,
                                   std::uint64_t limit_secs, std::string* error);
// Git's refusal to remove a clean tree because it holds submodules.
bool is_submodule_refusal(std::string_view error);
// `git rev-parse --verify --quiet <ref>` (10 seconds): the trimmed commit id, or none.
std::optional<std::string> resolve_ref(const std::string& dir, const std::string& ref);

}  // namespace dorv::worktrees
