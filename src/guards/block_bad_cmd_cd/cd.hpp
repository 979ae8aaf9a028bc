#pragma once
// The directory-change guard: an agent's shell tool keeps one shell across calls, so a top-level
// `cd` moves every later call and breaks project hooks that resolve their scripts against the
// inherited directory. This module finds the `cd`s of a command that would persist, resolves
// their targets without running the shell, and denies, or for bash rewrites into a subshell, a
// `cd` that leaves the registered roots; it also scans a repository's hooks for ones that depend
// on the working directory, which decides how strictly the session is pinned.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/block_bad_cmd/hook_call.hpp"
#include "settings/settings/block_cd.hpp"
#include "shell/block_bad_cmd/command_analyses.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_cd {

using shell_ast::ShellCommand;
using shell_ast::ShellDialect;
using Path = std::filesystem::path;

enum class PinMode : std::uint8_t { Off = 0, InsideRoots = 1, AtRoot = 2 };
// "Off", "Relaxed" or "Strict", as the hook log names the policy.
std::string_view pin_mode_name(PinMode mode);

struct CdResolution {
  enum class Kind { path, unresolvable, no_change };
  Kind kind = Kind::unresolvable;
  Path path;
};
struct CdTarget {
  std::optional<std::string> shown;  // none: a bare `cd` (shown as <home>)
  CdResolution resolution;
};

bool mentions_cd_word(std::string_view command, ShellDialect dialect);
std::optional<CdTarget> cd_target(ShellDialect dialect, const Path& cwd,
                                  const std::optional<Path>& home, const ShellCommand& cmd);
std::optional<std::string> check_cd_command(
    std::string_view command, ShellDialect dialect, PinMode mode, const Path& cwd,
    const std::vector<Path>& roots, const std::optional<Path>& home,
    const std::optional<std::string>& hook,
    const block_bad_cmd::CommandAnalyses* analyses = nullptr);
std::vector<Path> command_cd_targets(std::string_view command, ShellDialect dialect,
                                     const Path& cwd, const std::optional<Path>& home);
std::optional<std::string> subshell_rewrite(std::string_view command, ShellDialect dialect);
std::string describe_subshell_rewrite(std::string_view given, std::string_view rewritten);
bool has_shell_state_command(const std::vector<ShellCommand>& commands);
bool is_cd_command(const ShellCommand& cmd);

// The first message of a session key passes in full and leaves a marker; later ones are short.
std::string append_advisory_once(const std::optional<Path>& state_dir,
                                 const std::optional<std::string>& session_key,
                                 std::string_view message);
std::string append_advisory_once_in_state_dir(std::string_view message,
                                              const std::optional<std::string>& session_key);
// The warning (a message text, printed by the caller) when the session cwd left its roots.
std::optional<std::string> describe_cwd_change(const Path& cwd, PinMode mode,
                                               const std::vector<Path>& roots);

std::string format_root_list(const std::vector<Path>& roots);
std::string format_pinned_denial(std::string_view target, std::string_view reason,
                                 const std::vector<Path>& roots,
                                 const std::optional<std::string>& hook);
bool is_registered_root(const Path& p, const std::vector<Path>& roots);
bool is_within_root(const Path& p, const Path& root);
std::string quote_command_for_message(std::string_view command);
std::string strip_matching_quotes(std::string_view text);

// Lexical paths: "." dropped, ".." removes the last kept name (and vanishes at the top).
Path normalize_path_lexically(const Path& p);
Path resolve_path_lexically(const Path& base, const Path& p);
Path resolve_target_path(const Path& base, std::string_view text);
// As resolve_path_lexically, but only the platform's own absolute-path test keeps the path whole.
Path resolve_against(const Path& base, const Path& p);
// The nearest folder at or above the path (normalised lexically) holding a `.git` entry.
std::optional<Path> find_enclosing_git_dir(const Path& p);

// Hooks that depend on the working directory.
struct HookCommand {
  Path file;
  std::string command;
};
struct CwdHookScan {
  std::vector<HookCommand> cwd_sensitive;
  std::vector<HookCommand> superproject_lookups;
  std::vector<HookCommand> project_marker_walks;
  bool any_hooks = false;
  bool has_dorv_hooks = false;
};
CwdHookScan find_cwd_sensitive_hooks(const Path& repo, const std::optional<Path>& home);
std::vector<HookCommand> collect_repo_hook_commands(const Path& repo,
                                                    const std::optional<Path>& home);
bool is_cwd_sensitive_hook(std::string_view command);
// A hook command read as PowerShell when it starts with the call operator "&", else as bash.
shell_ast::ParsedShellCommand split_hook_command(std::string_view command);
bool is_superproject_lookup(std::string_view command);
bool is_project_marker_walk(std::string_view command);
bool is_relative_script_word(std::string_view word);
bool looks_absolute(std::string_view text);
std::optional<std::string> describe_first_sensitive_hook(const CwdHookScan& scan);

// The working-directory guard for one shell tool call.
struct CdRefusal {
  std::string text;
};
struct CdRewrite {
  std::string command;
  std::string notice;
};
using CdVerdict = std::variant<std::monostate, CdRefusal, CdRewrite>;
struct CdCheckContext {
  settings::BlockCdSetting block_cd = settings::BlockCdSetting::Auto;
  // The roots the session is pinned to, for the repository root of the call.
  std::function<std::vector<Path>(const Path& repo_root)> registered_roots;
  // The accepted reason of a `DORV_BAD_CMD_OVERRIDE` for the rule id, if any.
  std::function<std::optional<std::string>(std::string_view rule_id)> override_reason;
  bool rewrite_allowed = false;
  const block_bad_cmd::CommandAnalyses* analyses = nullptr;  // the event's, when it has them
};
CdVerdict check_cd(const block_bad_cmd::HookToolCall& call, ShellDialect dialect,
                   const CdCheckContext& ctx);

}  // namespace dorv::block_bad_cmd_cd
