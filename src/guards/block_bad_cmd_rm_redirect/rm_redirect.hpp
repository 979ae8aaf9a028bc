#pragma once
// Every deletion an agent runs through the shell goes through `safe-rm`, which trashes instead of
// deleting and stays inside the allowed roots. These checks find the deletion commands of a
// command line (`rm`, `rmdir`, `unlink`, `find -delete`, `find -exec rm`, `xargs rm`, also behind
// wrappers) and rewrite them, refuse forms whose rewrite could change the rest of the line, refuse
// deletions that change the variables safe-rm relies on, and scan raw payloads for removal
// programs when no command text could be read.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_rm_redirect {

// The script a `uv run` command runs (w0 `uv`, w1 `run`), or none.
std::optional<std::string> uv_run_script_arg(const std::vector<std::string>& words);

// Leading wrapper words (sudo, doas, time, nice, nohup, stdbuf, timeout, setsid, flock, ionice,
// unshare, chroot, busybox, builtin, parallel, strace ...) with their options removed.
std::vector<std::string> strip_removal_wrappers(std::vector<std::string> words);

struct RemovalRewrite {
  std::string source_text;  // the simple command as written in the line
  std::string rewritten;    // the command with its deletion program replaced, all else kept
  std::string suggestion;   // the safe-rm form alone, offered when the line is refused
  bool exact = true;        // false: the rewrite could not be placed; only the suggestion holds
};
// The safe-rm form of one simple command, or none when it deletes nothing.
std::optional<RemovalRewrite> rewrite_removal(const shell_ast::ShellCommand& cmd);
// The rewrite of the first deleting command of the line.
std::optional<RemovalRewrite> rewrite_first_removal(
    const std::vector<shell_ast::ShellCommand>& commands);

struct RemovalRewriteText {
  std::string command;  // the whole line with every deletion rewritten
};
struct RemovalRefusal {
  std::string message;
};
using RemovalRedirect = std::variant<RemovalRewriteText, RemovalRefusal>;

// For a bash command text: the line with every deletion command turned into safe-rm, or a
// refusal when one of them cannot be rewritten without touching the rest of the line; none when
// the line deletes nothing. `parsed` is the caller's bash analysis of the command, if it has one.
std::optional<RemovalRedirect> redirect_removal(
    std::string_view command, const shell_ast::ParsedShellCommand* parsed = nullptr);

bool is_protected_env_name(std::string_view name);
// True when the line deletes something and sets, exports, unsets or passes one of the variables
// safe-rm relies on (PATH, TMPDIR, DORV_RM_ROOTS ...).
bool removal_changes_protected_env(std::string_view command,
                                   const shell_ast::ParsedShellCommand* parsed = nullptr);
// The refusal of removal_changes_protected_env, or none.
std::optional<std::string> check_removal_env(std::string_view command,
                                             const shell_ast::ParsedShellCommand* parsed = nullptr);

// A coarse scan of a raw payload text for the removal programs, for calls whose command could not
// be read: JSON escapes and quote pairs collapsed, any token whose program key is rm, rmdir or
// unlink.
bool text_mentions_removal_program(std::string_view text);

}  // namespace dorv::block_bad_cmd_rm_redirect
