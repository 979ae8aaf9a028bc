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

}  // namespace dorv::block_bad_cmd_rm_override
