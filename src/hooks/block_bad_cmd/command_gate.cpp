/*
 * Decides whether a shell command may run while the gate is armed, and words the refusal. The
 * command is decomposed into statements, and the first one that starts with neither a listed
 * builtin nor the gate program gives the reason, which check_command_gate wraps in the full
 * message. Both environment settings are read anew at each call. check_command_gate does not look
 * at whether the gate is armed, so callers test command_gate_armed first and pass in the prefix.
 */
#include "hooks/block_bad_cmd/command_gate.hpp"

#include <cstdio>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"
#include "core/block_bad_cmd/hook_answer.hpp"
#include "core/block_bad_cmd/hook_log.hpp"
#include "shell/block_bad_cmd_rm_override.hpp"
#include "shell/shell_ast/text.hpp"

namespace dorv::block_bad_cmd {

namespace rmo = block_bad_cmd_rm_override;

namespace {

std::string compound_reason(std::string_view keyword) {
  return fmt::format(
      "`{}` introduces a compound command; the gate cannot prove every branch is "
      "wrapped",
      keyword);
}

// Nothing means the command passes. The decomposition yields one of three results: a compound
// keyword, a construct that runs a hidden program, or a list of statements, and only the list is
// looked at further.
std::optional<std::string> gate_reason(std::string_view command, std::string_view prefix) {
  if (common::utf8::trim_white_space(command).empty())
    return std::string("the tool call carried no command text, so the gate could not verify it");
  auto d = rmo::decompose_for_gate(command);
  if (auto* c = std::get_if<rmo::GateCompound>(&d)) return compound_reason(c->keyword);
  if (auto* u = std::get_if<rmo::GateUses>(&d))
    return fmt::format("the command uses {}, which runs a program the gate cannot see or wrap",
                       u->name);
  const auto& st = std::get<rmo::GateStatements>(d);
  if (st.commands.empty()) return std::string("the command decomposed to no runnable statement");
  for (const auto& cmd : st.commands) {
    if (cmd.words.empty()) continue;
    const std::string_view w = shell_ast::text::trim_quote_chars(cmd.words.front().text);
    const auto sep = w.find_last_of("/\\");
    // Only the base name is compared, with either kind of slash: `/opt/bin/tap` and `tap` both
    // give `tap`.
    const std::string_view program = sep == std::string_view::npos ? w : w.substr(sep + 1);
    static constexpr std::string_view kKeywords[] = {
        "if",   "fi",   "do",   "in",    "for",   "then",   "else",   "elif",    "done",
        "case", "esac", "time", "while", "until", "select", "coproc", "function"};
    // Keywords match in any letter case, while the builtins and the prefix below must match
    // exactly, so `CD` is not taken for `cd`.
    const std::string lower = common::ascii::lower(program);
    for (auto k : kKeywords)
      if (lower == k) return compound_reason(program);
    static constexpr std::string_view kBuiltins[] = {"cd",    "set",    "true", "unset",
                                                     "false", "export", ":"};
    bool builtin = false;
    for (auto b : kBuiltins) builtin = builtin || program == b;
    if (builtin || program == prefix) continue;
    return fmt::format("`{}` was not invoked through `{}`", program, prefix);
  }
  return std::nullopt;
}

}  // namespace

bool command_gate_armed() {
  auto v = common::env::get("DORV_CMD_GATE");
  if (!v) return false;
  auto t = common::utf8::trim_white_space(*v);
  return t == "1" || t == "on" || t == "enforce";
}

std::string command_gate_prefix() {
  auto v = common::env::get("DORV_CMD_GATE_PREFIX");
  // A value that is not valid UTF-8 counts as unset, so the prefix quoted in the block message is
  // readable text.
  if (!v || !common::utf8::valid(*v)) return "tap";
  auto t = common::utf8::trim_white_space(*v);
  return t.empty() ? std::string("tap") : std::string(t);
}

std::optional<std::string> check_command_gate(std::string_view command, std::string_view prefix) {
  auto reason = gate_reason(command, prefix);
  if (!reason) return std::nullopt;
  return fmt::format(
      "Blocked by the dorv command gate: {}. Every command in this session must run as `{} "
      "<command>`, one simple statement per tool call \u2014 no `&&`, `;`, `|`, command "
      "substitution, or control flow. Split compound work into separate tool calls.",
      *reason, prefix);
}

void emit_gate_block(std::string_view message) {
  const std::string line = fmt::format("[dorv cmd-gate] {}", message);
  append_hook_log("GATE-BLOCKED: " + line);
  emit_deny_answer(message);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace dorv::block_bad_cmd
