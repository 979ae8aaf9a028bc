#include "gateway/codex_bridge/context_control.hpp"

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "gateway/codex_bridge/codex_turn.hpp"
#include "gateway/codex_bridge/conversation.hpp"
#include "gateway/codex_bridge/failures.hpp"
#include "gateway/codex_bridge/wire.hpp"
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

namespace {

std::string refused(std::string text) {
  PipelineError e;
  e.kind = FailureKind::translate;
  e.detail = std::move(text);
  const auto reply = upstream_failure_reply(e);
  return response_bytes(reply.status, "application/json", reply.body, false, reply.headers);
}

std::string no_content() {
  return response_bytes(204, "application/json", "");
}

// Compacts the conversation's history through the backend; on any failure the compaction mark
// is set so that the agent's compact-finished empties the history instead.
void compact_conversation(const ContextControlServices& s, Conversation& c, const std::string& id) {
  const auto items = history_values(c);
  const auto fall_back = [&] {
    c.compaction_mark = 1;
    c.rollback_armed = false;
  };
  if (items.empty()) return fall_back();
  const auto violation = check_continuation(items, {});
  if (c.resume_known) {
    if (violation) reset_conversation(c);
    return fall_back();
  }
  std::optional<PipelineError> failure;
  if (violation) {
    failure = PipelineError{};
    failure->kind = FailureKind::continuation_invariant;
    failure->unmatched_calls = static_cast<std::size_t>(violation->unmatched_call_count);
  } else if (auto upstream = codex_upstream_settings(s.options); !upstream) {
    failure = upstream.error();
  } else {
    messages_api::ResponsesRequest request;
    request.model = upstream->default_model;
    request.prompt_cache_key = id;
    request.parallel_tool_calls = true;
    auto compacted = compact_history(*upstream, request, items, id, s.shutdown);
    if (!compacted) {
      failure = compacted.error();
    } else if (auto code = replace_history(c, *compacted); code != kAccepted) {
      failure = PipelineError{};
      failure->kind = FailureKind::translate;
      failure->detail = conversation_error_text(code);
    } else {
      c.rollback_armed = true;
      c.rollback_length = c.history.size();
      c.compaction_mark = 0;
      return;
    }
  }
  if (s.log) {
    Json e = conversation_event("context_compact_fallback", id);
    e["kind"] = failure_kind_name(failure->kind);
    if (violation) {
      e["unmatched_call_count"] = violation->unmatched_call_count;
      e["input_count"] = violation->input_count;
    }
    if (failure->kind == FailureKind::status) add_upstream_failure_fields(e, failure->status);
    s.log->append(e, true);
  }
  if (violation) reset_conversation(c);
  fall_back();
}

}  // namespace

std::string context_control_answer(const ContextControlServices& s, ContextEvent event,
                                   const ConversationIdentity& identity) {
  if (event == ContextEvent::clear) {
    s.conversations.remove_prefix(identity.scope);
    // Under `serve` the totals are every client's together: one client's /clear leaves the
    // others' alone and forgets only what is its own.
    if (!s.options.client_token_mode) clear_usage_totals(s.status);
    s.fuse.remove_prefix(identity.scope);
    return no_content();
  }
  if (!valid_conversation_id(identity.id)) {
    return refused(conversation_error_text(kInvalidConversationId));
  }
  auto conversation = s.conversations.acquire(identity.id);
  if (!conversation) return refused(conversation.error().message());
  bool finished = false;
  {
    std::lock_guard lock((*conversation)->mu);
    if (event == ContextEvent::compact) {
      compact_conversation(s, **conversation, identity.id);
    } else {
      finished = finish_compaction(**conversation);
    }
  }
  if (event == ContextEvent::compact) s.fuse.reset(identity.id);
  if (finished && s.log) {
    s.log->append(conversation_event("context_compact_fallback_finished", identity.id), true);
  }
  return no_content();
}

}  // namespace dorv::codex_bridge
