#pragma once
// The PowerShell analyser: tree-sitter-powershell tree walked over a case-insensitive ShellEnv,
// with the word and expression evaluation the walk needs.
#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell_ast/env.hpp"
#include "shell/shell_ast/model.hpp"

namespace dorv::shell_ast::powershell {

void analyze_powershell(std::string_view text, ShellEnv& env, const WalkContext& ctx,
                        ShellCommandBuilder& out);

struct VariableName {
  bool is_env = false;
  std::string name;
  friend bool operator==(const VariableName&, const VariableName&) = default;
};

// `$env:Path` -> {env, "Path"}, `${script:x}` -> {"x"}; nothing for unreadable tokens (`$a:b`).
std::optional<VariableName> parse_variable_name(std::string_view token);
ShellWord expand_variable(std::string_view token, const ShellEnv& env);
ShellWord expand_bare_word(std::string_view t, const ShellEnv& env);
// Backtick escapes of double-quoted text and bare words, then `""` -> `"`.
std::string unescape_expandable(std::string_view t);
void assign_variable(std::string_view token, ShellWord value, ShellEnv& env);
ShellWord collapse_value_words(std::vector<ShellWord> words, std::string_view text);

}  // namespace dorv::shell_ast::powershell
