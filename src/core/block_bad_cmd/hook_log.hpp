#pragma once
// The one hook log, `<home>/.dorv/tools/hooks/block-bad-cmd.log`, with one rotated generation
// beside it: the decision trail of every hook process, appended line by line without a lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::block_bad_cmd {

inline constexpr std::uintmax_t kHookLogRotateBytes = 10 * 1024 * 1024;

std::optional<std::filesystem::path> hook_log_path();
// The same path as a string; under a hold it is looked up once.
std::optional<std::string> hook_log_file();

// "[<unix secs>] pid=<pid> <text after redaction>\n". Never fails and never reports.
void append_hook_log(std::string_view text);
// The pid the log's lines carry; under a hold it is asked once.
int hook_log_pid();

// "RM-IDENTITY-BLOCKED tool_name=<quoted> reason=<quoted>", the rm shim identity refusal's line.
std::string format_rm_identity_block_line(std::string_view tool_name, std::string_view reason);

// While one lives, the hook log this thread appends to stays open: a decision writes several lines,
// and each would otherwise look up the folders, the size and the file again. The size is checked
// (and the log rotated) when the log is first opened under it; the log's path and this process's
// id are found once too.
class HookLogHold {
 public:
  HookLogHold();
  ~HookLogHold();
  HookLogHold(const HookLogHold&) = delete;
  HookLogHold& operator=(const HookLogHold&) = delete;

 private:
  friend void append_hook_log(std::string_view text);
  friend std::optional<std::string> hook_log_file();
  friend int hook_log_pid();
  int fd_ = -1;
  int pid_ = 0;
  bool file_looked_up_ = false;
  std::optional<std::string> file_;
  HookLogHold* outer_;
};

}  // namespace dorv::block_bad_cmd
