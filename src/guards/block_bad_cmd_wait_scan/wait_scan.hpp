#pragma once
// The wait-scan guard refuses hand-written waits in agent shell commands: commands that only
// pretend to wait, waits without a bound, long or unmeasurable sleeps, sleeps chained to a GitHub
// status poll and native pull-request watchers where they must not be; it looks into Python
// one-liners, here-documents and script files for the same shapes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guards/block_bad_cmd_wait_loop/sleep.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_wait_scan {

using block_bad_cmd_wait_loop::SleepEntry;

// The advice the polling refusals give: how to wait without polling, and the pull-request watcher.
extern const std::string_view kNeverPollAdvice;
extern const std::string_view kPrWatchAdvice;

struct WaitScanContext {
  std::optional<std::string> cwd;
  bool fail_fast = true;  // git.pr_wait_fail_fast
  // When set, asked instead of fail_fast, and only where a watcher runs outside the shim.
  std::function<bool()> read_fail_fast;
  bool gh_shim_active = false;  // DORV_GH_SHIM_ACTIVE is "1"
  // The accepted reason of a `DORV_BAD_CMD_OVERRIDE` for the rule id, if any.
  std::function<std::optional<std::string>(std::string_view rule_id)> override_reason;
};

struct WaitFinding {
  std::string description;
  bool pr_advice = false;
  bool nothing_changed = false;
};

std::optional<std::string> check_hand_written_wait(const shell_ast::ParsedShellCommand& parsed,
                                                   std::string_view command,
                                                   const WaitScanContext& ctx,
                                                   std::vector<std::string>& override_notes);
std::optional<WaitFinding> scan_waits(const shell_ast::ParsedShellCommand& parsed,
                                      const WaitScanContext& ctx, int depth);

struct Unwrapped {
  std::vector<std::string> words;
  bool timeout_seen = false;
};
Unwrapped unwrap_wrapped_argv(std::vector<std::string> words);
// The same with the gate prefix (DORV_CMD_GATE_PREFIX, else "tap") already read.
Unwrapped unwrap_wrapped_argv(std::vector<std::string> words, std::string_view gate_prefix);
// The gate prefix unwrap_wrapped_argv drops like a wrapper.
std::string gate_prefix();
std::optional<std::vector<std::string>> skip_wrapper_options(
    const std::vector<std::string>& words, const std::vector<std::string_view>& valued);

bool is_gh_status_query(const std::vector<std::string>& words);
bool is_native_pr_watch(const std::vector<std::string>& words);
bool text_polls_github(std::string_view text);
std::vector<std::string> split_shell_tokens(std::string_view text);

// Scripts.
enum class PythonLoop { none, sleeps, sleeps_and_polls };
PythonLoop python_loop_sleeps(std::string_view source);
bool has_python_loop(std::string_view source);
std::string strip_triple_quoted(std::string_view source);
std::optional<SleepEntry> python_one_liner_sleep(const std::vector<std::string>& words);
std::optional<std::string> python_inline_script(const std::vector<std::string>& words);
bool is_python_name(std::string_view name);
enum class ScriptKind { shell, python };
struct HeredocScript {
  bool written = false;
  ScriptKind kind = ScriptKind::shell;
  std::string body;
};
std::optional<HeredocScript> heredoc_script(const shell_ast::ShellCommand& cmd);
struct ScriptFile {
  ScriptKind kind = ScriptKind::shell;
  std::string text;
};
std::optional<ScriptFile> script_file(const std::vector<std::string>& words,
                                      const std::optional<std::string>& base);
std::string blank_python_punctuation(std::string_view text);

}  // namespace dorv::block_bad_cmd_wait_scan
