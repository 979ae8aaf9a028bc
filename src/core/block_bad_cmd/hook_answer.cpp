/*
 * Builds the hook's JSON answers and sends each one either to standard output or into a slot kept
 * per thread. The emit functions try the slot first and write only when it is not armed. Capture
 * therefore runs in a fixed order on one thread: arm, let the guards emit, then take, which also
 * disarms. While armed, a later answer replaces an earlier one.
 */
#include "core/block_bad_cmd/hook_answer.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/selector/selector.hpp"

namespace dorv::block_bad_cmd {

namespace {

struct Slot {
  bool armed = false;
  std::optional<HookAnswer> held;
};
// Per thread, so arming on one thread does not divert answers emitted on another.
thread_local Slot slot;

HookAnswer with_inner(Json inner) {
  HookAnswer a = Json::object();
  a["hookSpecificOutput"] = std::move(inner);
  return a;
}

// `key` names the member that carries the payload, a reason or a rewritten input. Insertion order
// is output order, and deny_answer_line repeats it by hand.
HookAnswer decision(std::string_view permission, std::string_view key, Json value) {
  Json inner = Json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["permissionDecision"] = std::string(permission);
  inner[std::string(key)] = std::move(value);
  return with_inner(std::move(inner));
}

}  // namespace

HookAnswer deny_answer(std::string_view reason) {
  return decision("deny", "permissionDecisionReason", std::string(reason));
}
HookAnswer allow_with_reason_answer(std::string_view reason) {
  return decision("allow", "permissionDecisionReason", std::string(reason));
}
HookAnswer allow_rewrite_answer(Json tool_input) {
  return decision("allow", "updatedInput", std::move(tool_input));
}
HookAnswer ask_rewrite_answer(Json tool_input) {
  return decision("ask", "updatedInput", std::move(tool_input));
}
HookAnswer advisory_answer(std::string_view text) {
  Json inner = Json::object();
  inner["hookEventName"] = "PreToolUse";
  inner["additionalContext"] = std::string(text);
  return with_inner(std::move(inner));
}

std::string deny_answer_line(std::string_view reason) {
  // Printable ASCII is written as the document's writer writes it (only `"` and `\` escaped);
  // anything else goes through the document.
  std::size_t escaped = 0;
  for (char c : reason) {
    // Where char is signed, bytes from 0x80 up are negative and the first test catches them; where
    // it is unsigned, the second does. 0x7F goes through the document too.
    if (c < 0x20 || c >= 0x7F)
      return deny_answer(reason).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    escaped += c == '"' || c == '\\';
  }
  // This text must stay equal to what deny_answer dumps, including the member order, or the two
  // paths would give different lines.
  std::string out =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
      R"("permissionDecisionReason":")";
  // The 4 covers the closing quote, two braces and the line end.
  out.reserve(out.size() + reason.size() + escaped + 4);
  if (escaped == 0) {
    out.append(reason);
  } else {
    for (char c : reason) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += "\"}}\n";
  return out;
}

void emit_deny_answer(std::string_view reason) {
  if (slot.armed) {
    slot.held = deny_answer(reason);
    return;
  }
  (void)selector::write_all(STDOUT_FILENO, deny_answer_line(reason));
}

void arm_answer_capture() {
  slot.armed = true;
  slot.held.reset();
}

std::optional<HookAnswer> take_captured_answer() {
  std::optional<HookAnswer> out = std::move(slot.held);
  // A moved-from optional still counts as holding a value, so the whole slot is reset, which also
  // disarms it.
  slot = Slot{};
  return out;
}

bool capture_answer(const HookAnswer& answer) {
  if (!slot.armed) return false;
  slot.held = answer;
  return true;
}

bool capture_raw_answer(std::string_view text) {
  if (!slot.armed) return false;
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  // With exceptions off, bad JSON comes back as a discarded value. The answer still counts as
  // captured, so the caller does not write the text to standard output.
  if (!v.is_discarded()) slot.held = std::move(v);
  return true;
}

void emit_answer(HookAnswer answer) {
  if (capture_answer(answer)) return;
  // Invalid UTF-8 in a reason is replaced rather than thrown on.
  (void)selector::write_all(STDOUT_FILENO,
                            answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void emit_raw_answer(std::string_view text) {
  if (capture_raw_answer(text)) return;
  (void)selector::write_all(STDOUT_FILENO, text);
}

}  // namespace dorv::block_bad_cmd
