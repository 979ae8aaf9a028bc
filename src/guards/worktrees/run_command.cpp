/*
 * Runs external commands with a time limit and reduces the outcome to captured text and an exit
 * code, or none. The helpers here, including the git ones, go through run_command_with_timeout,
 * which is also the one place where time-outs are counted. Above it, the helpers differ in what
 * they keep of a failure: the exit code, an error text or nothing.
 */
#include "guards/worktrees/run_command.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "entry/main/run_capture.hpp"

namespace dorv::worktrees {

namespace {
// Nothing resets this counter, so the difference between two readings on one thread is the number
// of time-outs in between. Being thread-local, it needs no lock.
thread_local std::uint64_t g_timeouts = 0;
}

// The result is a view into the argument, so the underlying string must outlive it.
std::string_view trim(std::string_view text) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<CommandOutput> run_command_with_timeout(std::string_view program,
                                                      const std::string& dir,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::nanoseconds limit) {
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  main::CaptureOptions options;
  options.time_limit = limit;
  options.wait_limit = std::chrono::seconds(1);
  // Standard error is kept apart so that warnings cannot mix with output that callers parse.
  options.split_streams = true;
  auto out = main::run_command_capturing_output(argv, std::filesystem::path(dir), options);
  if (!out) return std::nullopt;
  // A time-out returns none just like a failed start; only the counter tells the two apart. Output
  // captured before the kill is dropped.
  if (out->timed_out) {
    ++g_timeouts;
    return std::nullopt;
  }
  return CommandOutput{std::move(out->output), out->code, std::move(out->error_output)};
}

std::optional<StdoutOutput> run_command_capture_stdout(std::string_view program,
                                                       const std::string& dir,
                                                       const std::vector<std::string>& args,
                                                       std::chrono::nanoseconds limit) {
  auto out = run_command_with_timeout(program, dir, args, limit);
  if (!out) return std::nullopt;
  return StdoutOutput{out->exit_code, std::move(out->stdout_text)};
}

std::optional<std::string> git_stdout_if_success(const std::string& dir,
                                                 const std::vector<std::string>& args) {
  auto out = run_command_with_timeout("git", dir, args, std::chrono::seconds(5));
  if (!out || out->exit_code != 0) return std::nullopt;
  return std::move(out->stdout_text);
}

bool git_env_redirects_present() {
  for (auto name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"})
    if (common::env::get(name)) return true;
  return false;
}

std::uint64_t command_timeout_count() {
  return g_timeouts;
}

// `error` may be null and is left untouched on success. A failure reads like "git worktree remove
// /w exited 128: fatal: ...", and the part after the code is left out when git printed nothing to
// standard error.
std::optional<std::string> run_git(const std::string& dir, const std::vector<std::string>& args,
                                   std::uint64_t limit_secs, std::string* error) {
  auto joined = fmt::format("{}", fmt::join(args, " "));
  auto out = run_command_with_timeout("git", dir, args, std::chrono::seconds(limit_secs));
  if (!out) {
    if (error) *error = fmt::format("git {} timed out or failed to start", joined);
    return std::nullopt;
  }
  if (out->exit_code != 0) {
    auto err = trim(out->stderr_text);
    if (error)
      *error = err.empty() ? fmt::format("git {} exited {}", joined, out->exit_code)
                           : fmt::format("git {} exited {}: {}", joined, out->exit_code, err);
    return std::nullopt;
  }
  return std::move(out->stdout_text);
}

// Searches within the text because run_git puts the command and exit code before git's message.
// The input is lower-cased first, so the phrase here must stay lower-case.
bool is_submodule_refusal(std::string_view error) {
  return common::ascii::lower(error).find(
             "working trees containing submodules cannot be moved or removed") != std::string::npos;
}

// --quiet makes a missing ref exit non-zero without a message, so no error text is requested.
std::optional<std::string> resolve_ref(const std::string& dir, const std::string& ref) {
  auto out = run_git(dir, {"rev-parse", "--verify", "--quiet", ref}, 10, nullptr);
  if (!out) return std::nullopt;
  auto t = trim(*out);
  if (t.empty()) return std::nullopt;
  // Copies the text, since the trimmed view points into a local string.
  return std::string(t);
}

}  // namespace dorv::worktrees
