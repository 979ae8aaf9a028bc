#pragma once
// The agent's hooks report context events on three control routes: a compaction starting, a
// compaction finished, a cleared conversation. The body names the event and, optionally, the
// conversation it concerns.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "gateway/codex_bridge/fuse.hpp"
#include "gateway/codex_bridge/gateway.hpp"
#include "gateway/codex_bridge/request_log.hpp"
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

class ConversationStore;

// What the control routes act on.
struct ContextControlServices {
  const GatewayOptions& options;
  ConversationStore& conversations;
  FuseState& fuse;
  StatusSink& status;
  RequestLog* log = nullptr;
  const std::atomic<bool>& shutdown;
};

// The whole answer of one control event for `identity`: 204 once the key was accepted (a
// compaction that could not be done shows only in the log, and the next compact-finished then
// empties the history), or the Messages-style 400 of a key the store refuses.
//   compact: the stored history compacted by the backend, armed for rollback;
//   compact-finished: the history cut back to the compacted items, or emptied;
//   clear: every conversation of the session, its cache-health records and the usage totals.
std::string context_control_answer(const ContextControlServices& services, ContextEvent event,
                                   const ConversationIdentity& identity);

}  // namespace dorv::codex_bridge
