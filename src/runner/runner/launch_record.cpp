/*
 * Keeps a record on disk of one launch of this process and times its stages. begin_launch_record
 * builds and writes the record and remembers its id in process-wide state; note_launch_failure
 * leaves text there, and finish_launch_record takes it out, cleans it and stores it with the exit
 * code. Records left without an exit let reap_killed_launch_leftovers find launchers that died.
 * The timing helpers share no state with the records and report to the trace channel, a file or
 * both.
 */
#include "runner/runner/launch_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "agents/command/builder.hpp"
#include "common/ascii.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/orphan_reaper/exit_scan.hpp"
#include "core/path_norm.hpp"
#include "core/process_scan/scan.hpp"
#include "core/secret_redaction/logging/launch_records.hpp"
#include "core/secret_redaction/logging/redact.hpp"
#include "core/secret_redaction/mask.hpp"
#include "runner/runner/direct_pty.hpp"
#include "runner/session/pty_pump.hpp"

namespace dorv::runner {
namespace fs = std::filesystem;
using launch_plan::LaunchRecord;

namespace {

// The launch that failure notes belong to, shared by the threads of the process; `mu` guards both
// fields. `failure` is set only while `id` is.
struct CurrentLaunch {
  std::mutex mu;
  std::optional<std::string> id;
  std::optional<std::string> failure;
};
CurrentLaunch& current() {
  static CurrentLaunch c;
  return c;
}

std::string path_text(const fs::path& p) {
  return common::utf8::lossy(p.string());
}

}  // namespace

std::vector<std::string> raw_own_arguments() {
  std::vector<std::string> out;
  // The kernel's copy of our argv: the entry keeps none, and it is exactly what we were given.
  auto bytes = common::read_file("/proc/self/cmdline", common::kMiB);
  if (!bytes) return out;
  std::size_t at = 0;
  // Each argument ends in a NUL, so an empty one is kept and the final NUL adds nothing:
  // `dorv\0\0x\0` gives `dorv`, an empty string and `x`.
  while (at < bytes->size()) {
    std::size_t end = bytes->find('\0', at);
    if (end == std::string::npos) end = bytes->size();
    out.emplace_back(bytes->substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  for (const auto& arg : raw_own_arguments())
    out.push_back(secret_redaction::mask_api_keys(common::utf8::lossy(arg)));
  return out;
}

LaunchRecord launch_record_for(const launch_plan::LaunchPlan& plan, std::string_view route,
                               std::vector<std::string> dorv_argv,
                               std::optional<std::string> metered_warning, std::uint64_t now_ms,
                               std::uint32_t pid) {
  LaunchRecord r;
  r.id = fmt::format("{}-{}", now_ms, pid);
  r.source = std::string(route);
  r.dorv_pid = pid;
  r.backend = std::string(harness_program_name(plan.backend));
  r.launch_mode = plan.launch_mode == launch_plan::LaunchMode::Pty ? "pty" : "subprocess";
  if (plan.cwd) {
    r.cwd = plan.cwd;
  } else {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) r.cwd = path_text(here);
  }
  if (r.cwd) {
    const fs::path root = path_norm::find_git_root(*r.cwd);
    std::error_code ec;
    // `.git` is checked without following it, so a plain file or a symlink counts as much as a
    // folder; when nothing is there, `repo_root` stays unset.
    if (fs::exists(fs::symlink_status(root / ".git", ec))) r.repo_root = path_text(root);
  }
  // Keys are masked here because the record goes to disk; `dorv_argv` must arrive already masked,
  // as own_arguments() delivers it.
  for (const auto& word : plan.command) r.command.push_back(secret_redaction::mask_api_keys(word));
  r.dorv_argv = std::move(dorv_argv);
  r.launched_at_ms = now_ms;
  r.metered_warning = std::move(metered_warning);
  r.soul = plan.soul;
  return r;
}

common::Result<LaunchRecordHandle> begin_launch_record(const fs::path& state_dir,
                                                       const launch_plan::LaunchPlan& plan,
                                                       std::string_view route,
                                                       std::optional<std::string> metered_warning) {
  LaunchRecord r = launch_record_for(plan, route, own_arguments(), std::move(metered_warning),
                                     common::unix_ms_now(), static_cast<std::uint32_t>(::getpid()));
  DORV_TRY(secret_redaction::logging::write_launch_record(state_dir, r));
  {
    // The launch becomes current only after the write step, and a failure text left from an
    // earlier launch is cleared so that it cannot be attached to this one.
    auto& c = current();
    std::lock_guard lk(c.mu);
    c.id = r.id;
    c.failure.reset();
  }
  return LaunchRecordHandle{state_dir, r.id};
}

std::uint64_t reap_killed_launch_leftovers(const fs::path& state_dir, bool quiet) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::map<std::uint32_t, std::uint64_t> killed;
  for (const auto& r : secret_redaction::logging::list_launch_records(state_dir)) {
    if (r.exited_at_ms || r.dorv_pid == 0 || r.dorv_pid == own) continue;
    if (std::find(r.dorv_argv.begin(), r.dorv_argv.end(), "--keep-orphans") != r.dorv_argv.end())
      continue;
    // A stamp of 5400 ms gives second 5: a process with that pid started at second 5 or earlier is
    // taken for the launcher, one started at 9 merely reuses the pid, and the record then counts
    // from second 4. The test for 0 below keeps the unsigned subtraction from wrapping.
    const std::uint64_t launched_secs = r.launched_at_ms / 1000;
    // A launcher that still runs (started before its record) is a live launch, not a killed one.
    if (auto start = process_scan::process_start_secs(r.dorv_pid); start && *start <= launched_secs)
      continue;
    // The launcher's own start may lie a second before the record's stamp; of two records of
    // one reused pid the older start covers both.
    const std::uint64_t since = launched_secs == 0 ? 0 : launched_secs - 1;
    auto [it, fresh] = killed.emplace(r.dorv_pid, since);
    if (!fresh) it->second = std::min(it->second, since);
  }
  if (killed.empty()) return 0;
  return orphan_reaper::reap_leftovers_of_killed_launches(killed, {false, quiet, false}).reaped;
}

void note_launch_failure(std::string_view text) {
  auto& c = current();
  std::lock_guard lk(c.mu);
  if (c.id) c.failure = std::string(text);
}

// Runs the general log redaction first, then splits at white space and joins the kept or replaced
// words with single spaces, so line breaks do not reach the record.
std::string clean_failure_text(std::string_view text) {
  const std::string redacted = secret_redaction::logging::redact_for_log(text);
  std::string joined;
  bool after_bearer = false;
  std::size_t at = 0;
  const auto space_at = [&](std::size_t i) { return common::utf8::white_space_len(redacted, i); };
  while (at < redacted.size()) {
    while (at < redacted.size() && space_at(at) != 0) at += space_at(at);
    if (at >= redacted.size()) break;
    std::size_t end = at;
    while (end < redacted.size() && space_at(end) == 0) {
      // A length of 0 still advances one byte, otherwise the loop would never end.
      const std::size_t len = common::utf8::sequence_length(redacted, end);
      end += len == 0 ? 1 : len;
    }
    std::string_view word(redacted.data() + at, end - at);
    const std::string lower = common::ascii::lower(word);
    // In this step `Bearer abc failed` becomes `Bearer [redacted] failed`: the bare word stays and
    // hides its successor, while a word that only contains it, such as `bearer=abc`, is hidden
    // itself. The `sk-` test is case-sensitive; the others use the lowered word.
    const bool hide = (lower.find("bearer") != std::string::npos && lower != "bearer") ||
                      after_bearer || word.starts_with("sk-") ||
                      lower.find("anthropic_") != std::string::npos;
    after_bearer = lower == "bearer";
    if (!joined.empty()) joined += ' ';
    joined += hide ? std::string_view("[redacted]") : word;
    at = end;
  }
  // The cut comes after the replacement, so each word is judged whole.
  joined = std::string(
      common::utf8::first_chars(joined, secret_redaction::logging::kMaxFailureReasonChars));
  return joined;
}

void finish_launch_record(const LaunchRecordHandle& handle, std::int32_t exit_code) {
  std::optional<std::string> failure;
  {
    auto& c = current();
    std::lock_guard lk(c.mu);
    // Another launch may have become current since; then its id and note stay untouched, and this
    // exit is recorded without a failure text.
    if (c.id == handle.id) {
      failure = std::move(c.failure);
      c.id.reset();
      c.failure.reset();
    }
  }
  // Cleaning and the file write happen after the lock is released, so threads leaving notes do not
  // wait for them.
  if (failure) failure = clean_failure_text(*failure);
  if (auto w = secret_redaction::logging::record_launch_exit(handle.state_dir, handle.id, exit_code,
                                                             std::move(failure));
      !w)
    common::log::warning("failed to record launch exit: {}", w.error().message());
}

bool exit_timing_enabled(bool verbose) {
  return verbose || common::env::get("DORV_EXIT_TIMING").has_value();
}

void emit_timing_line(bool timing, std::string_view line) {
  if (timing) session::trace_line(line);
  const auto file = common::env::get("DORV_EXIT_TIMING_FILE");
  if (!file) return;
  // One append per line, so lines of several threads never mix.
  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)common::write_all(fd, std::string(line) + "\n");
  ::close(fd);
}

StageClock::time_point stage_begin(bool timing, bool exit_stage, std::string_view name) {
  if (timing || common::env::get("DORV_EXIT_TIMING_FILE"))
    emit_timing_line(timing,
                     fmt::format("{} begin {}", exit_stage ? "exit-stage" : "launch-stage", name));
  // Read after the begin line is written, so the stage does not include the cost of reporting it;
  // stage_end likewise takes its time before writing.
  return StageClock::now();
}

std::uint64_t stage_end(bool timing, bool exit_stage, std::string_view name,
                        StageClock::time_point begun) {
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(StageClock::now() - begun).count());
  if (timing || common::env::get("DORV_EXIT_TIMING_FILE"))
    emit_timing_line(timing, fmt::format("{} done {}={}ms",
                                         exit_stage ? "exit-stage" : "launch-stage", name, ms));
  return ms;
}

}  // namespace dorv::runner
