#pragma once
// The command gate: while DORV_CMD_GATE arms it, every statement of a shell command must start
// with the gate program (DORV_CMD_GATE_PREFIX, default `tap`), with no compound shell syntax.
#include <optional>
#include <string>
#include <string_view>

namespace dorv::block_bad_cmd {

// DORV_CMD_GATE trimmed is "1", "on" or "enforce".
bool command_gate_armed();
// DORV_CMD_GATE_PREFIX trimmed of Unicode white space, else "tap".
std::string command_gate_prefix();
// Nothing when the command passes; otherwise the complete block message.
std::optional<std::string> check_command_gate(std::string_view command, std::string_view prefix);
// Logs "GATE-BLOCKED: [dorv cmd-gate] <message>", emits the deny answer, tells standard error.
void emit_gate_block(std::string_view message);

}  // namespace dorv::block_bad_cmd
