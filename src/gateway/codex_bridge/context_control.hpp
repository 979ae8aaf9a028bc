#pragma once
// The agent's hooks report context events on three control routes: a compaction starting, a
// compaction finished, a cleared conversation. The body names the event and, optionally, the
// conversation it concerns.
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "gateway/codex_bridge/router.hpp"

namespace dorv::codex_bridge {

enum class ContextEvent : std::uint8_t {
  compact = 0,           // /_dorv/context/compact: PreCompact, trigger auto or manual
  compact_finished = 1,  // /_dorv/context/compact-finished: SessionStart, source compact
  clear = 2,             // /_dorv/context/clear: SessionStart, source clear
};

// The conversation a control body concerns: from its "session_id" and "agent_id" texts, else
// `fallback` (also for an empty body). A body that is not the route's event is refused with 400.
common::Result<ConversationIdentity, std::uint16_t> read_context_control(
    std::string_view body, ContextEvent event, const ConversationIdentity& fallback);

}  // namespace dorv::codex_bridge
