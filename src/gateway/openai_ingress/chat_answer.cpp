/*
 * Translates Messages answers into chat completions, either whole or as a stream. A whole body is
 * parsed once and its blocks are gathered into a single message. A stream is cut into data lines,
 * and each event passes through translate_stream_event, which returns zero or more chunks.
 * ChatStreamState links the events: it carries id, model, creation time, usage and stop reason,
 * and holds thinking and tool blocks by index until they stop. Events of one stream therefore have
 * to arrive in order and share one state. Both paths use the same usage, finish reason and
 * reasoning detail helpers.
 */
#include "gateway/openai_ingress/chat_answer.hpp"
#include "gateway/openai_ingress/json_access.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/utf8.hpp"

namespace dorv::openai_ingress {
namespace {

// Accepts only integers stored as unsigned, which is how nlohmann parses 12; -1, 1.5, "12" and a
// missing member all give nothing, so callers keep their earlier value or default.
std::optional<std::uint64_t> count(const Json* v) {
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

std::string string_or_empty(const Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::uint64_t event_index(const Json& event) {
  return count(member(event, "index")).value_or(0);
}

// The events of a Messages stream text one by one: each `data:` line's JSON, lines not joined.
template <class F>
void for_each_data_line(std::string_view body, F&& on_event) {
  std::size_t start = 0;
  // The condition allows start to equal the size, so text after the last newline is handled even
  // when empty; data_line_event drops such an empty line. For "a\nb" the loop sees "a", then "b",
  // and leaves at the break.
  while (start <= body.size()) {
    const auto nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto event = data_line_event(line)) on_event(*event);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

// Indent -1 puts everything on one line, which the data lines of chat_stream_body depend on. The
// replace handler substitutes invalid UTF-8, where the default handler would throw.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Merges instead of resetting: a count that is missing or not an unsigned integer leaves the
// earlier one alone. If message_start gives input_tokens 10 and message_delta only output_tokens
// 5, usage ends with both. seen is set by any object, even an empty one.
void read_messages_usage(MessagesUsage& usage, const Json* value) {
  if (!value || !value->is_object()) return;
  usage.seen = true;
  if (auto n = count(member(*value, "input_tokens"))) usage.input_tokens = *n;
  if (auto n = count(member(*value, "output_tokens"))) usage.output_tokens = *n;
  if (auto n = count(member(*value, "cache_creation_input_tokens")))
    usage.cache_creation_input_tokens = *n;
  if (auto n = count(member(*value, "cache_read_input_tokens"))) usage.cache_read_input_tokens = *n;
  if (const Json* details = member(*value, "output_tokens_details")) {
    if (auto n = count(member(*details, "thinking_tokens"))) usage.thinking_tokens = *n;
  }
}

// Cached input is counted apart from input_tokens in a Messages answer, so the prompt is the sum
// of all three. With input 10, cache creation 20, cache read 70 and output 5, prompt_tokens is
// 100, total_tokens 105 and cached_tokens 70.
Json chat_usage(const MessagesUsage& u) {
  const std::uint64_t prompt =
      u.input_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens;
  Json out = Json::object();
  out["prompt_tokens"] = prompt;
  out["completion_tokens"] = u.output_tokens;
  out["total_tokens"] = prompt + u.output_tokens;
  Json details = Json::object();
  details["cached_tokens"] = u.cache_read_input_tokens;
  details["cached_creation_tokens"] = u.cache_creation_input_tokens;
  details["cache_write_tokens"] = u.cache_creation_input_tokens;
  out["prompt_tokens_details"] = std::move(details);
  // Written only when a thinking count was reported; a reported 0 is still written, since the test
  // is for presence.
  if (u.thinking_tokens) {
    Json c = Json::object();
    c["reasoning_tokens"] = *u.thinking_tokens;
    out["completion_tokens_details"] = std::move(c);
  }
  return out;
}

// Any stop reason not listed, the empty string included, becomes "stop", so a missing reason still
// yields a valid finish word.
std::string finish_reason_for(std::string_view stop) {
  if (stop == "tool_use") return "tool_calls";
  if (stop == "max_tokens" || stop == "model_context_window_exceeded") return "length";
  if (stop == "refusal" || stop == "sensitive") return "content_filter";
  return "stop";
}

// Returns JSON null when the block yields no detail, and callers have to test for that. A thinking
// block needs text and a non-empty signature, a redacted one needs string data. index is the
// block's place in the answer, passed in by the caller.
Json reasoning_detail(const Json& block, std::uint64_t index) {
  const Json* type = member(block, "type");
  if (!type || !type->is_string()) return nullptr;
  Json d = Json::object();
  if (*type == "thinking") {
    const Json* sig = member(block, "signature");
    const Json* thinking = member(block, "thinking");
    if (!sig || !sig->is_string() || sig->get_ref<const std::string&>().empty() || !thinking ||
        !thinking->is_string())
      return nullptr;
    d["type"] = "reasoning.text";
    d["text"] = *thinking;
    d["signature"] = *sig;
  } else if (*type == "redacted_thinking") {
    const Json* data = member(block, "data");
    if (!data || !data->is_string()) return nullptr;
    d["type"] = "reasoning.encrypted";
    d["data"] = *data;
  } else {
    return nullptr;
  }
  d["format"] = "anthropic-claude-v1";
  d["index"] = index;
  return d;
}

common::Result<Json, IngressError> chat_completion_from_messages(
    std::string_view body, const std::optional<std::string>& fallback_model) {
  // The false argument turns off exceptions: bad JSON comes back as a discarded value and, like
  // valid JSON that is not an object, becomes a not_object error.
  auto answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    return std::unexpected(IngressError{IngressErrorKind::not_object, {}});
  const Json* model = member(answer, "model");
  std::string model_text = string_or_empty(model);
  // The fallback covers a missing, non-string or empty model; with no fallback either, the model
  // is written as an empty string.
  if (model_text.empty()) model_text = fallback_model.value_or("");
  MessagesUsage usage;
  read_messages_usage(usage, member(answer, "usage"));
  std::string text, reasoning;
  Json tool_calls = Json::array();
  Json details = Json::array();
  if (const Json* content = member(answer, "content"); content && content->is_array()) {
    std::uint64_t position = 0;
    for (const auto& block : *content) {
      const Json* type = member(block, "type");
      if (type && type->is_string()) {
        if (*type == "text") {
          text += string_or_empty(member(block, "text"));
        } else if (*type == "thinking") {
          reasoning += string_or_empty(member(block, "thinking"));
        } else if (*type == "tool_use") {
          Json call = Json::object();
          call["id"] = string_or_empty(member(block, "id"));
          call["type"] = "function";
          Json function = Json::object();
          function["name"] = string_or_empty(member(block, "name"));
          const Json* input = member(block, "input");
          // Chat tool calls carry their arguments as JSON text, so the input object is serialised;
          // a block without input gives "{}".
          function["arguments"] = input ? compact(*input) : std::string("{}");
          call["function"] = std::move(function);
          tool_calls.push_back(std::move(call));
        }
      }
      // position advances for every block, whether or not it yields a detail. For thinking, text,
      // thinking the details get indexes 0 and 2.
      Json d = reasoning_detail(block, position++);
      if (!d.is_null()) details.push_back(std::move(d));
    }
  }
  std::string finish = finish_reason_for(string_or_empty(member(answer, "stop_reason")));
  // Tool calls override the mapped reason, so "end_turn" with a call still reports "tool_calls". A
  // "length" finish is kept, because it tells the client the answer was cut off. The check has to
  // come before tool_calls is moved into the message.
  if (!tool_calls.empty() && finish != "length") finish = "tool_calls";

  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = text;
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  if (!details.empty()) message["reasoning_details"] = std::move(details);
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish;
  Json out = Json::object();
  out["id"] = string_or_empty(member(answer, "id"));
  out["object"] = "chat.completion";
  out["created"] = static_cast<std::uint64_t>(common::unix_seconds_now());
  out["model"] = model_text;
  out["choices"] = Json::array({std::move(choice)});
  out["usage"] = chat_usage(usage);
  return out;
}

common::Result<std::string, IngressError> chat_completion_body(
    const std::optional<std::string>& fallback_model, std::string_view body) {
  auto value = chat_completion_from_messages(body, fallback_model);
  if (!value) return std::unexpected(value.error());
  return compact(*value);
}

// Wraps a delta in the chunk envelope, with id, time and model taken from the state. finish_reason
// is always present and stays null until a reason is given.
Json chat_chunk(const ChatStreamState& state, Json delta,
                const std::optional<std::string>& finish) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = finish ? Json(*finish) : Json(nullptr);
  Json chunk = Json::object();
  chunk["id"] = state.id;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = state.created;
  chunk["model"] = state.model;
  chunk["choices"] = Json::array({std::move(choice)});
  return chunk;
}

Json content_chunk(const ChatStreamState& state, std::string_view text) {
  Json delta = Json::object();
  delta["content"] = text;
  return chat_chunk(state, std::move(delta), std::nullopt);
}

// Returns the chunks for one event; an event that only updates the state, or whose type is
// unknown, returns none. Text and thinking deltas go out at once, while tool calls and signed
// reasoning wait for content_block_stop, when their pieces are complete.
std::vector<Json> translate_stream_event(ChatStreamState& state, const Json& event) {
  std::vector<Json> out;
  const Json* type_v = member(event, "type");
  if (!type_v || !type_v->is_string()) return out;
  const std::string& type = type_v->get_ref<const std::string&>();
  const auto one_key_delta = [](const char* key, Json value) {
    Json d = Json::object();
    d[key] = std::move(value);
    return d;
  };
  if (type == "message_start") {
    if (const Json* message = member(event, "message"); message && message->is_object()) {
      if (const Json* id = member(*message, "id"); id && id->is_string()) state.id = *id;
      const std::string model = string_or_empty(member(*message, "model"));
      // An empty or missing model leaves the one already in the state, which chat_chunks_from_sse
      // sets to the fallback.
      if (!model.empty()) state.model = model;
      state.created = static_cast<std::uint64_t>(common::unix_seconds_now());
      read_messages_usage(state.usage, member(*message, "usage"));
    }
    out.push_back(chat_chunk(state, one_key_delta("role", "assistant"), std::nullopt));
  } else if (type == "content_block_start") {
    const std::uint64_t index = event_index(event);
    const Json* block = member(event, "content_block");
    const std::string block_type = block ? string_or_empty(member(*block, "type")) : "";
    if (block_type == "thinking" || block_type == "redacted_thinking") {
      // Keeps the whole start block, so members such as a redacted block's data are still there
      // when it stops.
      state.pending_thinking[index] = *block;
    } else if (block_type == "tool_use") {
      // tool_index counts tool calls only, in order of their start, while the map key is the
      // block's index among all blocks. A call that follows a text block therefore does not take
      // over the text block's number.
      state.pending_tool_calls[index] = PendingToolCall{string_or_empty(member(*block, "id")),
                                                        string_or_empty(member(*block, "name")),
                                                        {},
                                                        state.next_tool_index++};
    }
  } else if (type == "content_block_delta") {
    const std::uint64_t index = event_index(event);
    const Json* delta = member(event, "delta");
    const std::string delta_type = delta ? string_or_empty(member(*delta, "type")) : "";
    if (auto it = state.pending_thinking.find(index); it != state.pending_thinking.end()) {
      const char* key = delta_type == "thinking_delta"    ? "thinking"
                        : delta_type == "signature_delta" ? "signature"
                                                          : nullptr;
      // key is set only for a known delta type, which proves that delta is not null; the branches
      // below rely on delta_type in the same way.
      if (key) {
        if (const Json* piece = member(*delta, key); piece && piece->is_string()) {
          Json& stored = *it->second;
          const Json* had = member(stored, key);
          // Appends the piece to what is stored, treating a missing or non-string value as empty:
          // "ab" then "cd" leaves "abcd".
          stored[key] = (had && had->is_string() ? had->get<std::string>() : std::string()) +
                        piece->get<std::string>();
        }
      }
    }
    // Tested separately from the pending block above, because a thinking delta serves twice: it is
    // stored for the later detail and also sent on now as reasoning_content.
    if (delta_type == "text_delta") {
      if (const Json* t = member(*delta, "text"); t && t->is_string())
        out.push_back(content_chunk(state, t->get_ref<const std::string&>()));
    } else if (delta_type == "thinking_delta") {
      if (const Json* t = member(*delta, "thinking"); t && t->is_string())
        out.push_back(chat_chunk(state, one_key_delta("reasoning_content", *t), std::nullopt));
    } else if (delta_type == "input_json_delta") {
      const Json* p = member(*delta, "partial_json");
      auto it = state.pending_tool_calls.find(index);
      if (p && p->is_string() && it != state.pending_tool_calls.end())
        it->second.arguments += p->get_ref<const std::string&>();
    }
  } else if (type == "content_block_stop") {
    const std::uint64_t index = event_index(event);
    if (auto it = state.pending_thinking.find(index); it != state.pending_thinking.end()) {
      // Moved out before the erase, which destroys the map entry. The same order is kept for the
      // tool call below.
      Json block = std::move(*it->second);
      state.pending_thinking.erase(it);
      Json detail = reasoning_detail(block, index);
      // Thinking without a signature gives no detail and so no chunk here; its text has already
      // gone out in the deltas.
      if (!detail.is_null())
        out.push_back(
            chat_chunk(state, one_key_delta("reasoning_details", Json::array({std::move(detail)})),
                       std::nullopt));
    } else if (auto call = state.pending_tool_calls.find(index);
               call != state.pending_tool_calls.end()) {
      PendingToolCall c = std::move(call->second);
      state.pending_tool_calls.erase(call);
      Json tc = Json::object();
      tc["index"] = c.tool_index;
      tc["id"] = c.id;
      tc["type"] = "function";
      Json function = Json::object();
      function["name"] = c.name;
      // A tool called without input may send no pieces at all; "{}" keeps the arguments parseable
      // as JSON.
      function["arguments"] = c.arguments.empty() ? std::string("{}") : c.arguments;
      tc["function"] = std::move(function);
      out.push_back(chat_chunk(state, one_key_delta("tool_calls", Json::array({std::move(tc)})),
                               std::nullopt));
    }
  } else if (type == "message_delta") {
    if (const Json* delta = member(event, "delta")) {
      if (const Json* s = member(*delta, "stop_reason"); s && s->is_string())
        state.stop_reason = *s;
    }
    const Json* usage = member(event, "usage");
    read_messages_usage(state.usage, usage);
    Json chunk = chat_chunk(state, Json::object(), finish_reason_for(state.stop_reason));
    // Usage is attached only if this event has a usage member, but the numbers are the merged
    // ones, so input counts from message_start are included.
    if (usage) chunk["usage"] = chat_usage(state.usage);
    out.push_back(std::move(chunk));
  } else if (type == "message_stop") {
    // Sends the final totals in a chunk with no choices. usage_sent keeps a repeated message_stop
    // from sending them again, and a stream that never reported usage gets no such chunk.
    if (state.usage.seen && !state.usage_sent) {
      state.usage_sent = true;
      Json chunk = Json::object();
      chunk["id"] = state.id;
      chunk["object"] = "chat.completion.chunk";
      chunk["created"] = state.created;
      chunk["model"] = state.model;
      chunk["choices"] = Json::array();
      chunk["usage"] = chat_usage(state.usage);
      out.push_back(std::move(chunk));
    }
  } else if (type == "error") {
    if (const Json* error = member(event, "error")) {
      const Json* m = member(*error, "message");
      const Json* t = member(*error, "type");
      Json e = Json::object();
      // A message or type that is missing or not a string is written as null, so both keys are
      // there for the client.
      e["message"] = m && m->is_string() ? *m : Json(nullptr);
      e["type"] = t && t->is_string() ? *t : Json(nullptr);
      Json wrapped = Json::object();
      wrapped["error"] = std::move(e);
      out.push_back(std::move(wrapped));
    }
  }
  return out;
}

std::optional<Json> data_line_event(std::string_view raw) {
  std::string_view line = common::utf8::trim_white_space(raw);
  // Blank lines, comments and "event:" lines end here. Only the five characters of "data:" are cut
  // off, so the space after them is optional.
  if (line.empty() || !line.starts_with("data:")) return std::nullopt;
  line = common::utf8::trim_white_space(line.substr(5));
  // The end marker is not JSON and is dropped; chat_stream_body writes its own.
  if (line.empty() || line == "[DONE]") return std::nullopt;
  auto event = Json::parse(line, nullptr, false);
  if (event.is_discarded()) return std::nullopt;
  return event;
}

std::vector<Json> translate_sse_line(ChatStreamState& state, std::string_view line) {
  if (auto event = data_line_event(line)) return translate_stream_event(state, *event);
  return {};
}

std::vector<Json> translate_sse_text(ChatStreamState& state, std::string_view body) {
  std::vector<Json> out;
  // Has to be a named local: the loop cuts string views out of this text, and they must stay valid
  // until the last line is handled.
  const std::string text = common::utf8::lossy(body);
  for_each_data_line(text, [&](const Json& event) {
    for (auto& chunk : translate_stream_event(state, event)) out.push_back(std::move(chunk));
  });
  return out;
}

std::vector<Json> chat_chunks_from_sse(const std::optional<std::string>& fallback_model,
                                       std::string_view body) {
  // A fresh state for each call means body has to hold the stream from its start; blocks opened in
  // an earlier body are unknown here.
  ChatStreamState state;
  state.model = fallback_model.value_or("");
  return translate_sse_text(state, body);
}

std::string chat_stream_body(const std::optional<std::string>& fallback_model,
                             std::string_view body) {
  std::string out;
  for (const auto& chunk : chat_chunks_from_sse(fallback_model, body)) {
    // Each chunk becomes one server-sent event: a data line closed by an empty line.
    out += "data: ";
    out += compact(chunk);
    out += "\n\n";
  }
  // Written whatever the input held, so an empty body gives just this marker and the client still
  // sees the stream end.
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace dorv::openai_ingress
