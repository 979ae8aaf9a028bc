#include "gateway/codex_sse/translator.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "gateway/codex_translate/translate.hpp"

namespace dorv::codex_sse {
namespace {

using Json = nlohmann::ordered_json;
using Out = std::vector<std::string>;

void produce(Out& out, const Json& event) {
  const auto& name = event["type"].get_ref<const std::string&>();
  out.push_back("event: " + name +
                "\ndata: " + event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n");
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_at(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const std::string* non_empty_text(const Json& object, const char* key) {
  const auto* s = text_at(object, key);
  return s && !s->empty() ? s : nullptr;
}

// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> signed_at(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> count_at(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

void ensure_started(CodexStreamTranslator& t, Out& out) {
  if (t.message_started) return;
  t.message_started = true;
  Json usage = Json::object();
  usage["input_tokens"] = 0;
  usage["output_tokens"] = 0;
  Json message = Json::object();
  message["id"] = t.message_id;
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = t.model;
  message["content"] = Json::array();
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  message["usage"] = std::move(usage);
  Json e = Json::object();
  e["type"] = "message_start";
  e["message"] = std::move(message);
  produce(out, e);
}

std::uint32_t start_block(CodexStreamTranslator& t, Out& out, Json content_block) {
  const std::uint32_t index = t.next_index++;
  t.open_blocks.push_back(index);
  Json e = Json::object();
  e["type"] = "content_block_start";
  e["index"] = index;
  e["content_block"] = std::move(content_block);
  produce(out, e);
  return index;
}

void stop_block(CodexStreamTranslator& t, Out& out, std::uint32_t index) {
  auto it = std::find(t.open_blocks.begin(), t.open_blocks.end(), index);
  if (it == t.open_blocks.end()) return;
  t.open_blocks.erase(it);
  Json e = Json::object();
  e["type"] = "content_block_stop";
  e["index"] = index;
  produce(out, e);
}

void delta(Out& out, std::uint32_t index, const char* kind, const char* field,
           const std::string& value) {
  Json d = Json::object();
  d["type"] = kind;
  d[field] = value;
  Json e = Json::object();
  e["type"] = "content_block_delta";
  e["index"] = index;
  e["delta"] = std::move(d);
  produce(out, e);
}

std::uint32_t text_block(CodexStreamTranslator& t, Out& out,
                         std::pair<std::int64_t, std::int64_t> at) {
  if (auto it = t.text_blocks.find(at); it != t.text_blocks.end()) return it->second;
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = "";
  const auto index = start_block(t, out, std::move(b));
  t.text_blocks.emplace(at, index);
  return index;
}

void open_thinking(CodexStreamTranslator& t, Out& out) {
  if (t.thinking != ThinkingState::none) return;
  Json b = Json::object();
  b["type"] = "thinking";
  b["thinking"] = "";
  t.thinking_index = start_block(t, out, std::move(b));
  t.thinking = ThinkingState::open;
  t.summary_parts = 1;
}

void close_thinking(CodexStreamTranslator& t, Out& out) {
  if (t.thinking == ThinkingState::none) return;
  const bool signed_block = t.thinking == ThinkingState::open_with_signature;
  t.thinking = ThinkingState::none;
  if (signed_block) {
    delta(out, t.thinking_index, "signature_delta", "signature", t.pending_signature);
    t.pending_signature.clear();
  }
  stop_block(t, out, t.thinking_index);
}

std::pair<std::int64_t, std::int64_t> position(const Json& data) {
  return {signed_at(data, "output_index").value_or(0),
          signed_at(data, "content_index").value_or(0)};
}

// The slot of a function-call event (and its item): found through any key it shares with an
// earlier event, else a new one; every key then names it.
ToolCallSlot& find_slot(CodexStreamTranslator& t, const Json& data, const Json* item) {
  std::vector<std::string> keys;
  if (auto at = signed_at(data, "output_index")) keys.push_back("output:" + std::to_string(*at));
  for (const Json* source : {&data, item}) {
    if (!source) continue;
    if (const auto* v = non_empty_text(*source, "call_id")) keys.push_back("call:" + *v);
    for (const char* k : {"item_id", "id"})
      if (const auto* v = non_empty_text(*source, k)) keys.push_back("item:" + *v);
  }
  std::optional<std::size_t> found;
  if (!keys.empty() && !t.slot_keys.empty()) {
    for (const auto& k : keys) {
      if (auto it = t.slot_keys.find(k); it != t.slot_keys.end()) {
        found = it->second;
        break;
      }
    }
  }
  if (!found) {
    t.tool_calls.emplace_back();
    found = t.tool_calls.size() - 1;
  }
  for (auto& k : keys) t.slot_keys[std::move(k)] = *found;
  return t.tool_calls[*found];
}

void take_identity(ToolCallSlot& slot, const Json& item) {
  if (!slot.call_id) {
    const std::string* id = text_at(item, "call_id");
    if (!id) id = text_at(item, "id");
    if (id && !id->empty()) slot.call_id = *id;
  }
  if (!slot.name) {
    if (const auto* n = non_empty_text(item, "name")) slot.name = *n;
  }
}

// A complete argument text replaces the gathered one only when it extends it.
void take_complete_arguments(ToolCallSlot& slot, const Json& object) {
  const auto* args = text_at(object, "arguments");
  if (args && args->size() >= slot.arguments.size() && args->starts_with(slot.arguments))
    slot.arguments = *args;
}

void start_tool_block(CodexStreamTranslator& t, Out& out, ToolCallSlot& slot) {
  if (slot.block_index || slot.done || !slot.call_id || !slot.name) return;
  auto known = t.tool_names.find(*slot.name);
  Json b = Json::object();
  b["type"] = "tool_use";
  b["id"] = codex_translate::client_call_id(*slot.call_id);
  b["name"] = known == t.tool_names.end() ? *slot.name : known->second;
  b["input"] = Json::object();
  slot.block_index = start_block(t, out, std::move(b));
}

// A call whose block was stopped takes no late deltas: the client saw its input end.
void send_pending_arguments(Out& out, ToolCallSlot& slot) {
  if (!slot.block_index || slot.done || slot.sent >= slot.arguments.size()) return;
  delta(out, *slot.block_index, "input_json_delta", "partial_json",
        slot.arguments.substr(slot.sent));
  slot.sent = slot.arguments.size();
}

void complete_message(CodexStreamTranslator& t, Out& out, const Json& item) {
  if (t.text_delta_seen) return;
  std::string text;
  if (const Json* content = member(item, "content"); content && content->is_array()) {
    for (const auto& part : *content) {
      if (const auto* s = text_at(part, "text")) text += *s;
    }
  }
  if (text.empty()) return;
  // A second complete message finds its position's block stopped: it gets a block of its own
  // rather than deltas on an index the client saw end.
  if (auto it = t.text_blocks.find({0, 0});
      it != t.text_blocks.end() &&
      std::find(t.open_blocks.begin(), t.open_blocks.end(), it->second) == t.open_blocks.end())
    t.text_blocks.erase(it);
  const auto index = text_block(t, out, {0, 0});
  delta(out, index, "text_delta", "text", text);
  stop_block(t, out, index);
}

void complete_reasoning(CodexStreamTranslator& t, Out& out, const Json& item) {
  if (const auto* sig = non_empty_text(item, "encrypted_content")) {
    open_thinking(t, out);
    t.thinking = ThinkingState::open_with_signature;
    t.pending_signature = *sig;
    close_thinking(t, out);
    return;
  }
  if (t.thinking == ThinkingState::none) return;
  t.thinking = ThinkingState::open;
  t.pending_signature.clear();
  close_thinking(t, out);
}

void finish(CodexStreamTranslator& t, Out& out, const Json& data, std::string_view type) {
  const auto ptr = Json::json_pointer("/response/usage");
  if (data.is_object() && data.contains(ptr)) {
    const Json& usage = data.at(ptr);
    if (auto n = count_at(usage, "input_tokens")) {
      t.input_tokens = *n;
      t.usage_seen = true;
    }
    if (auto n = count_at(usage, "output_tokens")) t.output_tokens = *n;
    if (const Json* details = member(usage, "input_tokens_details")) {
      if (auto n = count_at(*details, "cached_tokens")) t.cached_tokens = *n;
    }
  }
  if (!t.stop_reason) t.stop_reason = stop_reason_for(t, data, type);
  auto rest = finish_events(t);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
}

}  // namespace

CodexStreamTranslator new_translator(std::string model, std::string message_id,
                                     std::unordered_map<std::string, std::string> tool_names) {
  CodexStreamTranslator t;
  t.model = std::move(model);
  t.message_id = std::move(message_id);
  t.tool_names = std::move(tool_names);
  return t;
}

std::string stop_reason_for(const CodexStreamTranslator& t, const Json& data,
                            std::string_view type) {
  if (t.tool_call_seen) return "tool_use";
  std::string reason;
  for (const char* at : {"/response/stop_reason", "/response/incomplete_details/reason"}) {
    const auto ptr = Json::json_pointer(at);
    if (data.is_object() && data.contains(ptr) && data.at(ptr).is_string()) {
      reason = data.at(ptr).get<std::string>();
      break;
    }
  }
  if (reason.empty()) return type == "response.incomplete" ? "max_tokens" : "end_turn";
  if (reason == "max_output_tokens") return "max_tokens";
  if (reason == "content_filter") return "refusal";
  for (const char* same : {"end_turn", "max_tokens", "pause_turn", "stop_sequence", "refusal",
                           "model_context_window_exceeded"})
    if (reason == same) return reason;
  return "end_turn";
}

std::vector<std::string> translate_event(CodexStreamTranslator& t, const SseEvent& event) {
  Out out;
  if (t.finished) return out;
  const Json data = Json::parse(event.data, nullptr, false);
  if (data.is_discarded()) return out;
  std::string type;
  if (const auto* s = text_at(data, "type")) {
    type = *s;
  } else if (event.event) {
    type = *event.event;
  } else {
    return out;
  }

  if (type == "response.created" || type == "response.in_progress") {
    ensure_started(t, out);
  } else if (type == "response.output_text.delta") {
    ensure_started(t, out);
    close_thinking(t, out);
    t.text_delta_seen = true;
    const auto index = text_block(t, out, position(data));
    if (const auto* d = text_at(data, "delta")) delta(out, index, "text_delta", "text", *d);
  } else if (type == "response.output_text.done" || type == "response.content_part.done") {
    if (auto it = t.text_blocks.find(position(data)); it != t.text_blocks.end())
      stop_block(t, out, it->second);
  } else if (type == "response.reasoning_text.delta" ||
             type == "response.reasoning_summary_text.delta") {
    ensure_started(t, out);
    open_thinking(t, out);
    if (const auto* d = text_at(data, "delta"))
      delta(out, t.thinking_index, "thinking_delta", "thinking", *d);
  } else if (type == "response.reasoning_summary_part.added") {
    ensure_started(t, out);
    if (t.thinking != ThinkingState::none) {
      if (t.summary_parts != 0) {
        ++t.summary_parts;
        delta(out, t.thinking_index, "thinking_delta", "thinking", "\n\n");
      } else {
        t.summary_parts = 1;
      }
    }
  } else if (type == "response.output_item.added") {
    ensure_started(t, out);
    const Json* item = member(data, "item");
    if (!item) return out;
    const auto* kind = text_at(*item, "type");
    if (kind && *kind == "function_call") {
      close_thinking(t, out);
      auto& slot = find_slot(t, data, item);
      take_identity(slot, *item);
      if (const auto* args = text_at(*item, "arguments")) slot.arguments += *args;
      t.tool_call_seen = true;
      start_tool_block(t, out, slot);
    } else if (kind && *kind == "reasoning") {
      close_thinking(t, out);
    }
  } else if (type == "response.output_item.done") {
    const Json* item = member(data, "item");
    if (!item) return out;
    const auto* kind = text_at(*item, "type");
    if (kind && *kind == "message") {
      complete_message(t, out, *item);
    } else if (kind && *kind == "reasoning") {
      complete_reasoning(t, out, *item);
    } else if (kind && *kind == "function_call") {
      auto& slot = find_slot(t, data, item);
      take_identity(slot, *item);
      take_complete_arguments(slot, *item);
      t.tool_call_seen = true;
      start_tool_block(t, out, slot);
      send_pending_arguments(out, slot);
      if (slot.block_index) {
        stop_block(t, out, *slot.block_index);
        slot.done = true;
      }
    }
  } else if (type == "response.function_call_arguments.delta") {
    ensure_started(t, out);
    close_thinking(t, out);
    auto& slot = find_slot(t, data, nullptr);
    t.tool_call_seen = true;
    if (const auto* d = text_at(data, "delta")) slot.arguments += *d;
    send_pending_arguments(out, slot);
  } else if (type == "response.function_call_arguments.done") {
    auto& slot = find_slot(t, data, nullptr);
    take_complete_arguments(slot, data);
    send_pending_arguments(out, slot);
  } else if (type == "response.completed" || type == "response.incomplete") {
    finish(t, out, data, type);
  } else if (type == "error" || type == "response.failed") {
    out = error_events(t, data);
  }
  return out;
}

std::vector<std::string> finish_events(CodexStreamTranslator& t) {
  Out out;
  if (t.finished) return out;
  ensure_started(t, out);
  close_thinking(t, out);
  while (!t.open_blocks.empty()) stop_block(t, out, t.open_blocks.front());
  Json d = Json::object();
  d["stop_reason"] = t.stop_reason ? *t.stop_reason : t.tool_call_seen ? "tool_use" : "end_turn";
  d["stop_sequence"] = nullptr;
  Json usage = Json::object();
  usage["input_tokens"] = t.input_tokens >= t.cached_tokens ? t.input_tokens - t.cached_tokens : 0;
  usage["output_tokens"] = t.output_tokens;
  if (t.cached_tokens != 0) usage["cache_read_input_tokens"] = t.cached_tokens;
  Json e = Json::object();
  e["type"] = "message_delta";
  e["delta"] = std::move(d);
  e["usage"] = std::move(usage);
  produce(out, e);
  Json stop = Json::object();
  stop["type"] = "message_stop";
  produce(out, stop);
  t.finished = true;
  return out;
}

std::vector<std::string> error_events(CodexStreamTranslator& t, const Json& error) {
  Out out;
  if (t.finished) return out;
  close_thinking(t, out);
  while (!t.open_blocks.empty()) stop_block(t, out, t.open_blocks.front());
  t.error_seen = true;
  auto shown = classify_stream_error(error);
  if (shown.diagnostic) t.diagnostic = std::move(shown.diagnostic);
  t.account_error = t.account_error || shown.account_error;
  t.auth_error = t.auth_error || shown.auth_error;
  t.error = std::pair{shown.error_type, shown.message};
  Json inner = Json::object();
  inner["type"] = std::move(shown.error_type);
  inner["message"] = std::move(shown.message);
  Json e = Json::object();
  e["type"] = "error";
  e["error"] = std::move(inner);
  produce(out, e);
  t.finished = true;
  return out;
}

}  // namespace dorv::codex_sse
