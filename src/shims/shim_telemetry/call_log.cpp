/*
 * Records one JSON line per shim call in two steps. start_call_log captures the arguments, both
 * clocks and the log path before the tool runs; finish_call_log takes that same record with the
 * exit code, builds the line through call_log_line and appends it. The record carries the state
 * between the two, so start must come first. Without a state folder the path stays empty and
 * nothing is written.
 */
#include "shims/shim_telemetry/call_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/private_dir.hpp"
#include "common/utf8.hpp"
#include "common/write_all.hpp"
#include "core/secret_redaction/mask.hpp"
#include "core/state_paths.hpp"
#include "strict_json/strict_json.hpp"

namespace dorv::shim_telemetry {

namespace fs = std::filesystem;

ShimCallLog start_call_log(std::string tool, const std::vector<std::string>& args) {
  ShimCallLog log;
  log.tool = std::move(tool);
  for (const auto& a : args) log.argv.push_back(common::utf8::lossy(a));
  // The steady clock measures the duration, so a change of the wall clock cannot distort it; ts_ms
  // holds the wall time.
  log.started = std::chrono::steady_clock::now();
  log.ts_ms = common::unix_ms_now();
  if (auto state = state_paths::state_dir()) log.log_path = state_paths::shim_log_path(*state);
  return log;
}

namespace {
std::optional<std::string> session_id() {
  for (const char* k : {"DORV_SESSION_ID", "CLAUDE_CODE_SESSION_ID"})
    if (auto v = common::env::get(k); v && !v->empty() && common::utf8::valid(*v)) return v;
  return std::nullopt;
}
}  // namespace

std::string call_log_line(const ShimCallLog& log, std::uint32_t exit_code,
                          std::uint64_t duration_ms) {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  strict_json::Writer w;
  w.begin_object();
  w.field("ts_ms", log.ts_ms);
  w.field("tool", log.tool);
  w.key("argv");
  w.begin_array();
  // Redaction happens here, so log.argv itself still holds the arguments unredacted.
  for (const auto& a : log.argv) w.value(secret_redaction::redact_text(a));
  w.end_array();
  if (ec)
    w.field("cwd", std::optional<std::string>());
  else
    w.field("cwd", common::utf8::lossy(cwd.native()));
  // The cast keeps the bits: 4294967295 is written as -1.
  w.field("exit_code", static_cast<std::int32_t>(exit_code));
  w.field("duration_ms", duration_ms);
  w.field("session_id", session_id());
  w.field("pid", static_cast<std::int64_t>(::getpid()));
  w.field("parent", std::optional<std::string>());
  w.end_object();
  return w.take() + "\n";
}

void finish_call_log(ShimCallLog& log, std::uint32_t exit_code) {
  if (log.finished) return;
  // Set before any step that can fail, so a failed attempt is not repeated.
  log.finished = true;
  if (!log.log_path) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - log.started)
                      .count();
  const std::string line =
      call_log_line(log, exit_code, ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
  // The folder and the file are the owner's alone: the lines name repositories and arguments.
  if (!common::create_private_dirs(log.log_path->parent_path())) return;
  struct stat st {};
  if (::stat(log.log_path->c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) >= kRotateBytes) {
    std::error_code ec;
    // Replaces an earlier ".1"; if the rename fails, the line still goes to the full file.
    fs::rename(*log.log_path, log.log_path->string() + ".1", ec);
  }
  // The mode given to open counts only when the file is created; fchmod also narrows an existing
  // one.
  const int fd = ::open(log.log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  (void)common::write_all(fd, line);
  ::close(fd);
}

}  // namespace dorv::shim_telemetry
