/*
 * Turns shell text into parse results through `words::analyze_command` and flattens those results
 * into plain strings that tests can compare. The parse wrappers differ only in the dialect they
 * pass, and an omitted seed means an empty directory and no variables. `commands` renders each
 * recorded command through `show`, which marks words whose value is not fixed and names the
 * reason.
 */
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ast/model.hpp"
#include "shell/shell_ast/words.hpp"

namespace shell_test {

using namespace dorv::shell_ast;

inline const char* reason_name(DynamicReason r) {
  switch (r) {
    case DynamicReason::Substitution:
      return "subst";
    case DynamicReason::UnknownVariable:
      return "unknownvar";
    case DynamicReason::SpecialVariable:
      return "special";
    case DynamicReason::UnknownValue:
      return "unknownvalue";
    case DynamicReason::Unsupported:
      return "unsupported";
  }
  // Reached only when the value matches no case above, since each case returns.
  return "?";
}

// Literal words as they are, dynamic ones as {text|reason}; joined with single spaces.
inline std::string show(const ShellWord& w) {
  if (w.is_literal()) return w.text;
  return "{" + w.text + "|" + reason_name(w.reason) + "}";
}

inline std::string show(const std::vector<ShellWord>& ws) {
  std::string out;
  for (std::size_t i = 0; i < ws.size(); ++i) {
    // The space goes before each word but the first, so an empty list gives an empty string.
    if (i) out += ' ';
    out += show(ws[i]);
  }
  return out;
}

// Every recorded command's words, one entry per command, in record order.
inline std::vector<std::string> commands(const ParsedShellCommand& p) {
  std::vector<std::string> out;
  for (const auto& c : p.commands) out.push_back(show(c.words));
  return out;
}

inline ShellEnvSeed seed(std::string cwd = {}, std::map<std::string, std::string> vars = {}) {
  return ShellEnvSeed{std::move(cwd), std::move(vars)};
}

inline ParsedShellCommand parse_bash(std::string_view t, const ShellEnvSeed& s = {}) {
  return words::analyze_command(t, ShellDialect::Bash, s);
}
inline ParsedShellCommand parse_pwsh(std::string_view t, const ShellEnvSeed& s = {}) {
  return words::analyze_command(t, ShellDialect::PowerShell, s);
}
inline ParsedShellCommand parse_cmd(std::string_view t, const ShellEnvSeed& s = {}) {
  return words::analyze_command(t, ShellDialect::Cmd, s);
}

}  // namespace shell_test
