#pragma once
// The hook's answer documents and the one way out for them: standard output, or the per-thread
// answer slot that the hook entry arms when it translates answers into another agent's dialect.
#include <optional>
#include <string>
#include <string_view>

#include "core/block_bad_cmd/hook_call.hpp"

namespace dorv::block_bad_cmd {

// `{"hookSpecificOutput":{...}}`, members in insertion order, written compactly on one line.
using HookAnswer = Json;

HookAnswer deny_answer(std::string_view reason);
HookAnswer allow_with_reason_answer(std::string_view reason);
HookAnswer allow_rewrite_answer(Json tool_input);
HookAnswer ask_rewrite_answer(Json tool_input);
HookAnswer advisory_answer(std::string_view text);
// The deny answer as `emit_answer` writes it, "\n" included; written without a document when the
// reason needs no escaping.
std::string deny_answer_line(std::string_view reason);

// Capture control of the hook entry: arm (empty), then take what was emitted last and disarm.
void arm_answer_capture();
std::optional<HookAnswer> take_captured_answer();

// Stores a copy in the armed slot (replacing what it held); false when no slot is armed.
bool capture_answer(const HookAnswer& answer);
// With a slot armed: stores the text's JSON when it parses (else the slot keeps its content) and
// gives true. Without one gives false.
bool capture_raw_answer(std::string_view text);

// To the armed slot, else compact JSON and "\n" on standard output.
void emit_answer(HookAnswer answer);
// The same for `deny_answer(reason)`, without building the document unless a slot holds it.
void emit_deny_answer(std::string_view reason);
// A project hook's own output: to the armed slot, else written unchanged (no line end added).
void emit_raw_answer(std::string_view text);

}  // namespace dorv::block_bad_cmd
