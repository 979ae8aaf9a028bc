#pragma once
// The few events of an agent CLI's JSON stream that name the CLI's own conversation: Codex's
// thread start, Claude's system init, Antigravity's init and result. Any other event fails to
// read and stays an ordinary line for the caller.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "strict_json/optional_json.hpp"
#include "strict_json/reader.hpp"

namespace dorv::messages_api {

// {"type":"thread.started","thread_id":...}
struct CodexWireEvent {
  std::string thread_id;
};
// {"subtype":"init","session_id":...}
struct ClaudeSystemEvent {
  std::string session_id;
};
// {"type":"system", ...a ClaudeSystemEvent's members}
struct ClaudeWireEvent {
  ClaudeSystemEvent system;
};
// {"event":"init","conversation_id":...} or {"event":"result","result":<any, null too>}
struct AntigravityWireEvent {
  enum class Kind : std::uint8_t { init, result };
  Kind kind = Kind::init;
  std::string conversation_id;
  strict_json::OptionalJson result;  // none: null
};

// From one stream line already parsed; the error texts carry no position.
strict_json::Result<CodexWireEvent> read_codex_wire_event(const nlohmann::ordered_json& value);
strict_json::Result<ClaudeWireEvent> read_claude_wire_event(const nlohmann::ordered_json& value);
strict_json::Result<AntigravityWireEvent> read_antigravity_wire_event(
    const nlohmann::ordered_json& value);

strict_json::Status read_json(strict_json::Reader& r, CodexWireEvent& out);
strict_json::Status read_json(strict_json::Reader& r, ClaudeSystemEvent& out);
strict_json::Status read_json(strict_json::Reader& r, ClaudeWireEvent& out);
strict_json::Status read_json(strict_json::Reader& r, AntigravityWireEvent& out);

}  // namespace dorv::messages_api
