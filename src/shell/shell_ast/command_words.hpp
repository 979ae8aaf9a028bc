#pragma once
// The command-word toolkit the shell analysers' walkers and the guards share: program names,
// wrapper commands, shells reading stdin, directory and variable builtins, redirections that write
// files and paths as written. Pure functions; none of them fails.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell_ast/env.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::shell_ast::command_words {

// The lower-cased file stem of a command word with quotes and white space trimmed ("" if none).
std::string unquoted_basename_lower(std::string_view word);

// Index of the real command word after wrapper commands (sudo, nice, timeout, env ...) and their
// options; 0 when the first word is no wrapper. At most 8 wrappers are removed.
std::size_t skip_command_wrappers(std::span<const ShellWord> words);

bool is_posix_shell_name(std::string_view lower_name);
// True for a POSIX shell (after wrappers) whose arguments are all options without `c`, so it
// reads its script from standard input: `curl ... | bash`, `bash -s`.
bool is_stdin_shell_invocation(std::span<const ShellWord> words);

// cd/pushd/popd and their dialect aliases; applies the effect to the env and answers true.
bool apply_dir_change_builtin(ShellDialect dialect, std::string_view lower_name,
                              std::span<const ShellWord> args, ShellEnv& env);

// The bash walker's step after each recorded command: read/unset/setenv effects, directory
// changes, else the inner-command scan.
void apply_builtin_effects(std::span<const ShellWord> words, ShellEnv& env,
                           const shell_ast::WalkContext& ctx, shell_ast::ShellCommandBuilder& out);

// True when the redirection writes a file (not a descriptor duplication or an input).
bool classify_output_redirect(std::string_view op, const ShellWord& target);

// The target alone when absolute as written, else joined to the working directory; normalised.
std::string resolve_against_cwd(std::string_view cwd, std::string_view target);

}  // namespace dorv::shell_ast::command_words
