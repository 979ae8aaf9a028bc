#pragma once
// The command-word toolkit shared by the guards and the shell analysers' walkers: program names,
// wrapper commands, shells reading stdin, directory and variable builtins, redirections that write
// files and paths as written. Pure functions; none of them fails.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/shell_ast/env.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::block_bad_cmd_rm_override {

using shell_ast::ShellDialect;
using shell_ast::ShellEnv;
using shell_ast::ShellWord;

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

inline ShellWord word_to_value(const ShellWord& w) {
  return w;
}

// True when the redirection writes a file (not a descriptor duplication or an input).
bool classify_output_redirect(std::string_view op, const ShellWord& target);

// The target alone when absolute as written, else joined to the working directory; normalised.
std::string resolve_against_cwd(std::string_view cwd, std::string_view target);

// Analyses a command for the guards: the process environment with the working directory, and
// HOME and USERPROFILE set to the home directory when one is given. Never fails.
shell_ast::ParsedShellCommand parse_command_with_home(std::string_view text, ShellDialect dialect,
                                                      const std::optional<std::string>& cwd,
                                                      const std::optional<std::string>& home);

// The word texts of the first simple command of a text read as bash (no working directory, no
// home); empty when there is none.
std::vector<std::string> first_command_words(std::string_view text);

// What the command gate can make of a command line.
struct GateUses {
  std::string name;  // "command substitution", "an unterminated single quote", ...
};
struct GateCompound {
  std::string keyword;  // "if", "while", ...
};
struct GateStatements {
  // The plain commands of the line, top level only. One command without words stands for a
  // line that only assigns variables.
  std::vector<shell_ast::ShellCommand> commands;
};
using GateDecomposition = std::variant<GateUses, GateCompound, GateStatements>;
GateDecomposition decompose_for_gate(std::string_view text);
// The name messages use for a construct the analyser did not look into ("a subshell" ...).
std::string construct_name(const shell_ast::ShellConstruct& c);

// `'a b'` -> `a b`: one pair of matching outer quotes removed.
std::string strip_matching_quotes(std::string_view t);
// Every `"`, `'` and `\` removed.
std::string strip_quote_chars(std::string_view t);
// True when the text holds a character other than ASCII digits, `$` and `,` (a sed address).
bool has_non_address_char(std::string_view t);
// The first `<dir>/<name>` or `<dir>/<name>.exe` that is a regular file, over a `:`-separated list.
std::optional<std::filesystem::path> find_on_path(std::string_view path_list,
                                                  std::string_view name);

}  // namespace dorv::block_bad_cmd_rm_override
