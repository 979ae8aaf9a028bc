#include "core/block_bad_cmd/hook_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/decimal.hpp"
#include "common/private_dir.hpp"
#include "common/quote.hpp"
#include "common/write_all.hpp"
#include "core/block_bad_cmd/path_text.hpp"
#include "core/main/home.hpp"
#include "core/secret_redaction/logging/redact.hpp"

namespace dorv::block_bad_cmd {

namespace fs = std::filesystem;

namespace {

thread_local HookLogHold* held_log = nullptr;

std::optional<std::string> find_hook_log_file() {
  auto home = main::home_dir_text();
  if (!home) return std::nullopt;
  return join_relative(std::move(*home), ".dorv/tools/hooks/block-bad-cmd.log");
}

}  // namespace

std::optional<std::string> hook_log_file() {
  // A decision's environment stays as it is, so under a hold the path is found once.
  HookLogHold* hold = held_log;
  if (!hold) return find_hook_log_file();
  if (!hold->file_looked_up_) {
    hold->file_ = find_hook_log_file();
    hold->file_looked_up_ = true;
  }
  return hold->file_;
}

std::optional<fs::path> hook_log_path() {
  auto file = hook_log_file();
  if (!file) return std::nullopt;
  return fs::path(std::move(*file));
}

namespace {

int open_for_append(const std::string& file) {
  // The log holds command lines: owner-only, like every other state file.
  return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

int open_hook_log() {
  const auto file = hook_log_file();
  if (!file) return -1;
  int fd = open_for_append(*file);
  if (fd < 0) {
    if (errno != ENOENT) return -1;
    // On a fresh home the hook may be the first to make ~/.dorv: owner-only whatever the umask.
    if (!common::create_private_dirs(fs::path(file->substr(0, file->rfind('/'))))) return -1;
    fd = open_for_append(*file);
    if (fd < 0) return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kHookLogRotateBytes) {
    ::close(fd);
    std::error_code ec;
    const fs::path path(*file);
    fs::path old = path;
    old += ".1";
    fs::remove(old, ec);
    fs::rename(path, old, ec);
    fd = open_for_append(*file);
  }
  return fd;
}

}  // namespace

HookLogHold::HookLogHold() : outer_(held_log) {
  held_log = this;
}

HookLogHold::~HookLogHold() {
  held_log = outer_;
  if (fd_ >= 0) ::close(fd_);
}

int hook_log_pid() {
  HookLogHold* hold = held_log;
  if (!hold) return ::getpid();
  if (hold->pid_ == 0) hold->pid_ = ::getpid();
  return hold->pid_;
}

void append_hook_log(std::string_view text) {
  HookLogHold* hold = held_log;
  int fd = hold ? hold->fd_ : -1;
  if (fd < 0) {
    fd = open_hook_log();
    if (fd < 0) return;
    if (hold) hold->fd_ = fd;
  }
  const int pid = hook_log_pid();
  const auto secs = common::unix_seconds_now();
  const std::string redacted = secret_redaction::logging::redact_for_log(text);
  // "[<secs>] pid=<pid> <text>\n", appended by hand: one allocation, no format parsing.
  std::string line;
  line.reserve(redacted.size() + 48);
  line += '[';
  common::append_decimal(line, secs);
  line += "] pid=";
  common::append_decimal(line, pid);
  line += ' ';
  line += redacted;
  line += '\n';
  // The log is a file this process opened: no socket attempt before each line.
  (void)common::write_all(fd, line, common::Descriptor::file);
  if (!hold) ::close(fd);
}

std::string format_rm_identity_block_line(std::string_view tool_name, std::string_view reason) {
  return fmt::format("RM-IDENTITY-BLOCKED tool_name={} reason={}", common::debug_quoted(tool_name),
                     common::debug_quoted(reason));
}

}  // namespace dorv::block_bad_cmd
