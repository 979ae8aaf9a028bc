#include "gateway/codex_bridge/conversation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "gateway/codex_bridge/fuse.hpp"
#include "gateway/codex_pipeline/repair.hpp"
#include "runner/hold_lines/hold_lines.hpp"
#include "strict_json/document.hpp"

namespace dorv::codex_bridge {
namespace {

std::uint64_t item_size(const Item& item) {
  return strict_json::to_text(item).size();
}

// The entries of `items`, or the code that refuses them under `c`'s limits.
std::uint8_t measure(const Conversation& c, const std::vector<Item>& items,
                     std::uint64_t kept_items, std::uint64_t kept_bytes,
                     std::vector<HistoryEntry>& out, std::uint64_t& total) {
  total = 0;
  out.reserve(items.size());
  for (const auto& item : items) {
    const auto size = item_size(item);
    if (size > c.history_byte_limit) return kEntryTooLarge;
    total += size;
    out.push_back(HistoryEntry{item, size});
  }
  if (kept_items + out.size() > c.history_item_limit) return kHistoryFull;
  if (kept_bytes + total > c.history_byte_limit) return kHistoryFull;
  return kAccepted;
}

const std::string* text_member(const Item& item, const char* key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void emit(RequestLog* log, const Item& e) {
  if (log) log->append(e, false);
  if (common::env::is_one("DORV_CODEX_BRIDGE_DEBUG")) {
    hold_lines::eprint_or_hold_line("[dorv] codex bridge: " + strict_json::to_text(e));
  }
}

}  // namespace

std::string conversation_error_text(std::uint8_t code) {
  switch (code) {
    case kCapacityReached:
      return "bridge conversation capacity reached";
    case kEntryTooLarge:
      return "Responses history item exceeds capacity";
    case kHistoryFull:
      return "Responses history capacity reached";
    default:
      return "invalid bridge conversation id";
  }
}

Item conversation_event(std::string_view name, std::string_view conversation_id) {
  Item e = Item::object();
  e["ts_ms"] = common::unix_ms_now();
  e["event"] = name;
  e["conversation_scope"] = conversation_scope(conversation_id);
  return e;
}

std::vector<Item> history_values(const Conversation& c) {
  std::vector<Item> out;
  out.reserve(c.history.size());
  for (const auto& e : c.history) out.push_back(*e.item);
  return out;
}

std::uint8_t append_history(Conversation& c, const std::vector<Item>& first,
                            const std::vector<Item>& second) {
  std::vector<Item> all = first;
  all.insert(all.end(), second.begin(), second.end());
  std::vector<HistoryEntry> entries;
  std::uint64_t total = 0;
  const auto code = measure(c, all, c.history.size(), c.history_bytes, entries, total);
  if (code != kAccepted) return code;
  for (auto& e : entries) c.history.push_back(std::move(e));
  c.history_bytes += total;
  c.continuation.reset();
  c.resume_known = false;
  return kAccepted;
}

std::uint8_t replace_history(Conversation& c, const std::vector<Item>& items) {
  std::vector<HistoryEntry> entries;
  std::uint64_t total = 0;
  const auto code = measure(c, items, 0, 0, entries, total);
  if (code != kAccepted) return code;
  c.history = std::move(entries);
  c.history_bytes = total;
  c.rollback_armed = false;
  return kAccepted;
}

void reset_conversation(Conversation& c) {
  c.continuation.reset();
  c.resume_known = false;
  c.history.clear();
  c.history_bytes = 0;
}

bool finish_compaction(Conversation& c) {
  if (c.rollback_armed) {
    c.rollback_armed = false;
    if (c.history.size() > c.rollback_length) {
      c.history.resize(static_cast<std::size_t>(c.rollback_length));
    }
    c.history_bytes = 0;
    for (const auto& e : c.history) c.history_bytes += e.size;
    return true;
  }
  if (c.compaction_mark != 0) {
    c.history.clear();
    c.history_bytes = 0;
    c.compaction_mark = 0;
    return true;
  }
  return false;
}

void record_turn_position(Conversation& c, std::uint64_t start, std::uint64_t message_count) {
  if (!c.continuation) {
    c.continuation = codex_translate::TurnContinuation{{message_count}, start};
    return;
  }
  auto& skip = c.continuation->skip;
  if (skip.empty() || message_count > skip.back()) {
    skip.push_back(message_count);
  } else if (message_count < skip.back()) {
    // The client's history went back: its next requests pick up from this one.
    c.continuation = codex_translate::TurnContinuation{{message_count}, start};
  }
}

bool adopt_route_kind(Conversation& c, std::uint8_t route_kind) {
  if (route_kind == kRouteKindUnset) return false;
  if (c.route_kind == kRouteKindUnset || c.route_kind == route_kind) {
    c.route_kind = route_kind;
    return false;
  }
  reset_conversation(c);
  c.compaction_mark = 0;
  c.rollback_armed = false;
  c.route_kind = route_kind;
  return true;
}

std::string_view classify_item_type(const Item& item) {
  return codex_pipeline::item_kind(item);
}

bool is_developer_message(const Item& item) {
  const auto* type = text_member(item, "type");
  const auto* role = text_member(item, "role");
  return type && role && *type == "message" && *role == "developer";
}

std::vector<Item> developer_messages(const std::vector<Item>& items) {
  std::vector<Item> out;
  for (const auto& i : items)
    if (is_developer_message(i)) out.push_back(i);
  return out;
}

std::vector<Item> non_developer_items(const std::vector<Item>& items) {
  std::vector<Item> out;
  for (const auto& i : items)
    if (!is_developer_message(i)) out.push_back(i);
  return out;
}

bool consume_open_call(OpenCallCounts& open, const Item& item) {
  if (open.empty() || classify_item_type(item) != "function_call_output") return false;
  const auto* id = text_member(item, "call_id");
  if (!id) return false;
  auto it = open.find(*id);
  if (it == open.end()) return false;
  if (--it->second == 0) open.erase(it);
  return true;
}

CanonicalInput build_canonical_input(const std::vector<Item>& history,
                                     const std::vector<Item>& request_input,
                                     const std::vector<Item>& turn_items) {
  CanonicalInput out;
  if (history.empty()) {
    out.input = request_input;
    codex_pipeline::pair_function_call_outputs(out.input, {});
    out.turn_items = out.input;
    return out;
  }
  OpenCallCounts open;
  for (const auto& item : history) {
    if (classify_item_type(item) == "function_call") {
      if (const auto* id = text_member(item, "call_id")) ++open[*id];
    } else {
      consume_open_call(open, item);
    }
  }
  for (const auto& item : turn_items) consume_open_call(open, item);
  std::vector<Item> pending;
  for (const auto& item : request_input) {
    if (open.empty()) break;
    if (consume_open_call(open, item)) pending.push_back(item);
  }
  std::vector<Item> list = developer_messages(request_input);
  list.insert(list.end(), pending.begin(), pending.end());
  list.insert(list.end(), turn_items.begin(), turn_items.end());
  const auto stored = non_developer_items(history);
  codex_pipeline::pair_function_call_outputs(list, stored);
  out.input = developer_messages(list);
  out.input.insert(out.input.end(), stored.begin(), stored.end());
  for (const auto& item : list)
    if (!is_developer_message(item)) out.input.push_back(item);
  codex_pipeline::pair_function_call_outputs(out.input, {});
  out.turn_items = std::move(list);
  out.pending_outputs = pending.size();
  return out;
}

std::optional<ContinuationViolation> check_continuation(const std::vector<Item>& items,
                                                        const std::vector<Item>& pending) {
  ContinuationViolation v;
  OpenCallCounts open;
  std::uint64_t without_id = 0;
  for (const auto& item : items) {
    const auto label = classify_item_type(item);
    ++v.input_kinds[std::string(label)];
    if (label == "function_call") {
      ++v.function_call_count;
      if (const auto* id = text_member(item, "call_id")) {
        ++open[*id];
      } else {
        ++without_id;
      }
    } else if (label == "function_call_output") {
      ++v.function_call_output_count;
      if (!consume_open_call(open, item)) ++v.unmatched_output_count;
    }
  }
  v.input_count = items.size();
  for (const auto& [id, n] : open) v.unmatched_call_count += n;
  v.unmatched_call_count += without_id;
  if (v.unmatched_call_count == 0 && v.unmatched_output_count == 0) return std::nullopt;
  v.source = "canonical_history";
  if (without_id == 0 && !pending.empty()) {
    for (const auto& item : pending) {
      if (classify_item_type(item) != "function_call_output") continue;
      const auto* id = text_member(item, "call_id");
      if (id && open.contains(*id)) {
        v.source = "pending_input_extraction";
        break;
      }
    }
  }
  return v;
}

void log_continuation_failure(const ContinuationViolation& v, std::string_view conversation_id,
                              RequestLog* log) {
  Item e = Item::object();
  e["ts_ms"] = common::unix_ms_now();
  e["event"] = "continuation_invariant_failure";
  e["downstream_status"] = 400;
  e["conversation_scope"] = conversation_scope(conversation_id);
  e["input_count"] = v.input_count;
  Item kinds = Item::object();
  for (const auto& [label, n] : v.input_kinds) kinds[label] = n;
  e["input_kinds"] = std::move(kinds);
  e["function_call_count"] = v.function_call_count;
  e["function_call_output_count"] = v.function_call_output_count;
  e["unmatched_call_count"] = v.unmatched_call_count;
  e["source"] = v.source;
  emit(log, e);
}

void log_pending_outputs_event(RequestLog* log, std::string_view conversation_id,
                               std::uint64_t count) {
  Item e = conversation_event("pending_outputs_recovered", conversation_id);
  e["recovered_count"] = count;
  emit(log, e);
}

std::optional<std::string> compact_request_body(const messages_api::ResponsesRequest& request,
                                                const std::vector<Item>& items) {
  if (items.empty()) return std::nullopt;
  Item body = Item::object();
  body["model"] = request.model;
  body["input"] = items;
  if (request.instructions) body["instructions"] = *request.instructions;
  if (request.tools) {
    Item tools = Item::array();
    for (const auto& t : *request.tools) tools.push_back(messages_api::to_json(t));
    body["tools"] = std::move(tools);
  }
  body["parallel_tool_calls"] = request.parallel_tool_calls.value_or(true);
  if (request.reasoning) body["reasoning"] = messages_api::to_json(*request.reasoning);
  if (request.service_tier) body["service_tier"] = *request.service_tier;
  if (request.prompt_cache_key) body["prompt_cache_key"] = *request.prompt_cache_key;
  body["text"] = Item::object();
  std::string out;
  out.reserve(128);
  out += strict_json::to_text(body);
  return out;
}

std::string_view compaction_failure_text(CompactionFailure f) {
  switch (f) {
    case CompactionFailure::no_input:
      return "cannot compact a request without pending input";
    case CompactionFailure::no_output:
      return "compact response contained no output";
    case CompactionFailure::malformed:
      return "compact response was malformed";
    case CompactionFailure::unsupported:
      return "compact response contained unsupported output";
  }
  return "compact response was malformed";
}

common::Result<std::vector<Item>, CompactionFailure> compact_output_items(std::string_view body) {
  auto doc = strict_json::parse_document(body);
  if (!doc || !doc->is_object()) return std::unexpected(CompactionFailure::malformed);
  auto output = doc->find("output");
  if (output == doc->end() || !output->is_array()) {
    return std::unexpected(CompactionFailure::malformed);
  }
  std::vector<Item> items;
  for (auto& item : *output) {
    if (!item.is_object()) return std::unexpected(CompactionFailure::malformed);
    items.push_back(std::move(item));
  }
  return compaction_items(std::move(items));
}

common::Result<std::vector<Item>, CompactionFailure> compaction_items(std::vector<Item> items) {
  if (items.empty()) return std::unexpected(CompactionFailure::no_output);
  for (const auto& item : items) {
    if (!item.is_object()) return std::unexpected(CompactionFailure::malformed);
    const auto* type = text_member(item, "type");
    const auto* blob = text_member(item, "encrypted_content");
    if (!type || *type != "compaction" || !blob || blob->empty()) {
      return std::unexpected(CompactionFailure::unsupported);
    }
  }
  return items;
}

}  // namespace dorv::codex_bridge
