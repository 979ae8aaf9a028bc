#pragma once
// One tool event read once, and the guard chain as a table of rows over it: each row checks the
// event and gives one verdict; the walker handles the escape words and the refusals, and the
// final answer is composed from the verdicts.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block_bad_cmd/hook_call.hpp"
#include "guards/block_bad_cmd_repeat/repeat.hpp"
#include "hooks/block_bad_cmd/hook_entry.hpp"
#include "settings/config/repo_config.hpp"
#include "shell/block_bad_cmd/command_analyses.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd {

// Everything a guard may read about one tool event, parsed once at the entry.
struct ToolEvent {
  std::string_view event;
  bool event_given = false;
  bool pre = false;   // a PreToolUse call
  bool gate = false;  // the command gate is armed for this call
  HookStdin in;
  Json payload;
  HookToolCall call;
  // The dialect the call's command is read in.
  shell_ast::ShellDialect dialect = shell_ast::ShellDialect::Bash;
  bool shell = false;  // the tool runs a shell command
  // The input's own "command" string, where the read-budget escape words are looked up.
  std::string input_command;
  // What the call reaches outside this process; absent, every service is unavailable.
  const HookServices* services = nullptr;

  const Json* input() const { return call.tool_input ? &*call.tool_input : nullptr; }
  const std::string& cwd() const { return call.cwd; }
  const std::optional<std::string>& session() const { return call.session_id; }
  // The merged repository config of the call's cwd, loaded on first use.
  const config::RepoDorvConfig& repo_config() const;
  // The checkout folder that load found above the cwd, when it could tell; else empty.
  const std::string& cwd_checkout() const { return checkout_; }
  // The call's command analysed in its dialect from the call's cwd, on first use; every guard
  // reads this one record.
  const shell_ast::ParsedShellCommand& commands() const {
    return analyses.get(call.command, dialect, call.cwd, std::nullopt);
  }
  // The call's command read as bash with the shell's own working directory left unknown, for the
  // guards whose rewrite runs in that shell ($PWD stays as written). Only PWD carries the working
  // directory into words, so without it the event's analysis serves.
  const shell_ast::ParsedShellCommand& bash_commands() const;
  // The same command, or another text, in another view; each view is analysed once.
  const shell_ast::ParsedShellCommand& analysis(std::string_view text, shell_ast::ShellDialect d,
                                                const std::optional<std::string>& cwd) const {
    return analyses.get(text, d, cwd, std::nullopt);
  }
  CommandAnalyses analyses;
  // The user settings, read once for every guard that takes a limit from them.
  mutable block_bad_cmd_repeat::UserSettings user_settings;

 private:
  mutable std::optional<config::RepoDorvConfig> config_;
  mutable std::string checkout_;
};

// What one guard says about the event.
struct Verdict {
  enum class Kind { allow, note, rewrite, refuse, answered };
  // How a refusal is told on standard error: a line in `form`, a dorv message, or the gate's own.
  enum class Voice { line, message, gate };
  Kind kind = Kind::allow;
  std::string text;                  // the note, the new command or the refusal
  std::optional<std::string> label;  // the log label of a refusal
  Voice voice = Voice::line;
  std::string_view form = "{}";
  int code = 0;  // the exit code of an event the guard answered itself

  static Verdict allow() { return {}; }
  static Verdict note(std::string text) { return {Kind::note, std::move(text)}; }
  static Verdict rewrite(std::string command) { return {Kind::rewrite, std::move(command)}; }
  static Verdict refuse(std::optional<std::string> label, std::string text,
                        std::string_view form = "{}") {
    return {Kind::refuse, std::move(text), std::move(label), Voice::line, form};
  }
  static Verdict refuse_message(std::string label, std::string text) {
    return {Kind::refuse, std::move(text), std::move(label), Voice::message};
  }
  static Verdict gate_refusal(std::string text) {
    return {Kind::refuse, std::move(text), std::nullopt, Voice::gate};
  }
  static Verdict answered(int code) { return {Kind::answered, {}, {}, Voice::line, "{}", code}; }
};

// What the chain gathered from the rows that let the event through.
struct ChainOutcome {
  // Notes with the rank they take in the composed advisory.
  std::vector<std::pair<int, std::string>> notes;
  std::optional<std::string> rewrite;  // the command as the rows rewrote it
};

// The escape word that skips a row, looked up as a whole word.
struct AllowWord {
  std::string_view word;   // "DORV_ALLOW_...=1"; empty when the row has none
  std::string_view label;  // the log label of the bypass
  std::string_view gap;    // the log line's spacing before "for"
  bool in_input = false;   // looked up in the input's "command" rather than the call's command
};

struct GuardRow {
  std::string_view name;
  AllowWord allow;
  bool pre_only = false;
  int note_rank = 0;
  Verdict (*check)(const ToolEvent&, const ChainOutcome&);
};

}  // namespace dorv::block_bad_cmd
