/*
 * Parses a command line with a chosen environment and reduces the result to what a gate can act
 * on: a named construct, a compound keyword or a list of plain commands. parse_command_with_home
 * is the shared way in; first_command_words and decompose_for_gate read what it returns. The
 * remaining functions are small tests and edits on text.
 */
#include "shell/block_bad_cmd_rm_override.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/path_norm.hpp"
#include "shell/shell_ast/paths.hpp"
#include "shell/shell_ast/text.hpp"
#include "shell/shell_ast/words.hpp"

namespace dorv::block_bad_cmd_rm_override {

namespace text = shell_ast::text;
using shell_ast::DynamicReason;
using shell_ast::ExportMode;

shell_ast::ParsedShellCommand parse_command_with_home(std::string_view text, ShellDialect dialect,
                                                      const std::optional<std::string>& cwd,
                                                      const std::optional<std::string>& home) {
  shell_ast::ShellEnvSeed seed = shell_ast::ShellEnvSeed::from_process(cwd.value_or(""));
  // Both names are set together so that a lookup by either finds the same home; without one the
  // process's values stay.
  if (home) {
    seed.vars["HOME"] = *home;
    seed.vars["USERPROFILE"] = *home;
  }
  return shell_ast::words::analyze_command(text, dialect, seed);
}

std::string construct_name(const shell_ast::ShellConstruct& c) {
  using shell_ast::ConstructKind;
  switch (c.kind) {
    case ConstructKind::CommandSubstitution:
      return "command substitution";
    case ConstructKind::BacktickSubstitution:
      return "backtick command substitution";
    case ConstructKind::ProcessSubstitution:
      return "process substitution";
    case ConstructKind::Subshell:
      return "a subshell";
    case ConstructKind::BraceGroup:
      return "a brace group";
    case ConstructKind::Keyword:
      return c.keyword;
    case ConstructKind::FunctionDefinition:
      return "a function definition";
  }
  return c.keyword;
}

std::vector<std::string> first_command_words(std::string_view text) {
  auto parsed = parse_command_with_home(text, ShellDialect::Bash, std::nullopt, std::nullopt);
  std::vector<std::string> out;
  if (parsed.commands.empty()) return out;
  for (const auto& w : parsed.commands.front().words) out.push_back(w.text);
  return out;
}

GateDecomposition decompose_for_gate(std::string_view text) {
  using shell_ast::ConstructKind;
  using shell_ast::QuoteError;
  auto p = parse_command_with_home(text, ShellDialect::Bash, std::nullopt, std::nullopt);
  if (p.parse_error) {
    switch (p.quote_error) {
      case QuoteError::UnclosedSingleQuote:
        return GateUses{"an unterminated single quote"};
      case QuoteError::UnclosedDoubleQuote:
        return GateUses{"an unterminated double quote"};
      default:
        return GateUses{"text the shell cannot parse"};
    }
  }
  // Two passes give other constructs priority over keywords wherever they stand: `if a; then (b);
  // fi` is reported as a subshell, not as `if`.
  for (const auto& c : p.constructs) {
    if (c.kind != ConstructKind::Keyword) return GateUses{construct_name(c)};
  }
  for (const auto& c : p.constructs) {
    if (c.kind == ConstructKind::Keyword) return GateCompound{c.keyword};
  }
  GateStatements st;
  for (auto& c : p.commands) {
    if (c.substitution_depth == 0) st.commands.push_back(std::move(c));
  }
  // An assignment adds no command, so `A=1` leaves the list empty; the blank command keeps it
  // apart from an empty text, which gives no commands at all.
  if (st.commands.empty() && !p.modified_variables.empty()) st.commands.emplace_back();
  return st;
}

std::string strip_matching_quotes(std::string_view t) {
  // The length test keeps a lone quote from counting as both its own opening and closing mark.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(t);
}

std::string strip_quote_chars(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

// `2,$` gives false and `2,$p` gives true; an empty text gives false.
bool has_non_address_char(std::string_view t) {
  return std::any_of(t.begin(), t.end(),
                     [](char c) { return !(common::ascii::is_digit(c) || c == '$' || c == ','); });
}

}  // namespace dorv::block_bad_cmd_rm_override
