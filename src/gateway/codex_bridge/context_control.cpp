#include "gateway/codex_bridge/context_control.hpp"

#include <nlohmann/json.hpp>

#include "strict_json/document.hpp"

namespace dorv::codex_bridge {
namespace {

// The member as a text, or none when it is absent or of another kind.
std::optional<std::string> text_member(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

common::Result<ConversationIdentity, std::uint16_t> read_context_control(
    std::string_view body, ContextEvent event, const ConversationIdentity& fallback) {
  if (body.empty()) return fallback;
  auto doc = strict_json::parse_document(body);
  if (!doc || !doc->is_object()) return std::unexpected(std::uint16_t{400});
  const auto name = text_member(*doc, "hook_event_name");
  bool ok = false;
  switch (event) {
    case ContextEvent::compact: {
      const auto trigger = text_member(*doc, "trigger");
      ok = name == "PreCompact" && (trigger == "auto" || trigger == "manual");
      break;
    }
    case ContextEvent::compact_finished:
      ok = name == "SessionStart" && text_member(*doc, "source") == "compact";
      break;
    case ContextEvent::clear:
      ok = name == "SessionStart" && text_member(*doc, "source") == "clear";
      break;
  }
  if (!ok) return std::unexpected(std::uint16_t{400});
  const auto session = text_member(*doc, "session_id");
  const auto agent = text_member(*doc, "agent_id");
  if (!session && !agent) return fallback;
  return session_conversation_id(session, agent);
}

}  // namespace dorv::codex_bridge
