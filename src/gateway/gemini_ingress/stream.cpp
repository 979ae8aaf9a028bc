/*
 * Turns a streamed Gemini answer into the events of a Messages stream. Each data line goes through
 * translate_sse_line to translate_chunk, which emits message_start for the first chunk and then
 * opens, extends and closes content blocks as the kind of part changes. The object carries the
 * open block, its index, the latest usage and the finish reason from chunk to chunk. finish()
 * writes the closing events once, on a finish reason, on [DONE] or at the end of the body, and
 * later chunks produce nothing.
 */
#include "common/utf8.hpp"

#include <nlohmann/json.hpp>
#include "gateway/codex_sse/line_buffer.hpp"
#include "gateway/gemini_ingress/candidate.hpp"
#include "gateway/openai_ingress/json_access.hpp"

namespace dorv::gemini_ingress {
namespace {

using openai_ingress::member;

const std::string* text_of(const Json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
std::string compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
Json typed(const char* type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}
Json empty_block(const char* type, const char* key) {
  Json b = typed(type);
  b[key] = "";
  return b;
}
Json delta_body(const char* type, const char* key, std::string text) {
  Json d = typed(type);
  d[key] = std::move(text);
  return d;
}

}  // namespace

// The index moves on at closing, so the stop event still carries the number of the block it ends
// and the next block gets a new one. Does nothing when no block is open.
void GeminiUpstreamStreamState::close_block(std::vector<Json>& out) {
  if (open_ == OpenBlock::none) return;
  Json e = typed("content_block_stop");
  e["index"] = block_index_;
  out.push_back(std::move(e));
  ++block_index_;
  open_ = OpenBlock::none;
}

void GeminiUpstreamStreamState::start_block(OpenBlock kind, Json block, std::vector<Json>& out) {
  // Closing comes first, as it advances the index: with text open at 0, this emits stop 0 and then
  // start 1. It also ensures that no two blocks are open together.
  close_block(out);
  Json e = typed("content_block_start");
  e["index"] = block_index_;
  e["content_block"] = std::move(block);
  out.push_back(std::move(e));
  open_ = kind;
}

// Takes the current index, so it must be called while the block it extends is open.
Json GeminiUpstreamStreamState::delta(Json body) const {
  Json e = typed("content_block_delta");
  e["index"] = block_index_;
  e["delta"] = std::move(body);
  return e;
}

std::vector<Json> GeminiUpstreamStreamState::translate_chunk(const Json& chunk) {
  std::vector<Json> out;
  if (finished_) return out;
  if (!started_) {
    // The id and model of the message come from the first chunk alone.
    if (const std::string* id = text_of(member(chunk, "responseId")); id && !id->empty()) id_ = *id;
    if (const std::string* v = text_of(member(chunk, "modelVersion")); v && !v->empty())
      model_ = *v;
    // The counts are placeholders; the real ones follow in message_delta.
    Json usage = Json::object();
    usage["input_tokens"] = 0;
    usage["output_tokens"] = 0;
    Json message = Json::object();
    message["id"] = id_;
    message["type"] = "message";
    message["role"] = "assistant";
    message["content"] = Json::array();
    message["model"] = model_;
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    message["usage"] = std::move(usage);
    Json e = typed("message_start");
    e["message"] = std::move(message);
    out.push_back(std::move(e));
    started_ = true;
  }
  // Later metadata replaces the earlier rather than adding to it. It is read before the finish
  // reason because finish() reports it.
  if (auto usage = gemini_usage_from_metadata(chunk)) usage_ = *usage;
  if (const Json* parts = first_candidate_parts(chunk)) {
    for (const auto& part : *parts) {
      const Json* call = member(part, "functionCall");
      const std::string* t = text_of(member(part, "text"));
      if (is_thought(part)) {
        // Consecutive thought parts share one block; a new one starts only after another kind of
        // part.
        if (open_ != OpenBlock::thinking)
          start_block(OpenBlock::thinking, empty_block("thinking", "thinking"), out);
        if (t && !t->empty()) out.push_back(delta(delta_body("thinking_delta", "thinking", *t)));
      } else if (call && call->is_object()) {
        saw_tool_use_ = true;
        Json block = gemini_tool_use_block(*call, ++tool_calls_);
        // Serialized before the block is moved into its start event. A call without arguments
        // gives an empty string and no delta.
        const std::string input = block["input"].empty() ? std::string() : compact(block["input"]);
        // Opened without testing what is open, unlike text and thinking, because each call needs a
        // block of its own.
        start_block(OpenBlock::tool_use, std::move(block), out);
        if (!input.empty())
          out.push_back(delta(delta_body("input_json_delta", "partial_json", input)));
      } else if (t && !t->empty()) {
        if (open_ != OpenBlock::text)
          start_block(OpenBlock::text, empty_block("text", "text"), out);
        out.push_back(delta(delta_body("text_delta", "text", *t)));
      }
    }
  }
  // Handled after the parts, so content arriving in the same chunk as the reason is still sent
  // before the closing events.
  if (std::string reason = first_finish_reason(chunk); !reason.empty()) {
    finish_reason_ = std::move(reason);
    for (auto& e : finish()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<Json> GeminiUpstreamStreamState::finish() {
  std::vector<Json> out;
  // Safe to repeat: a second call yields nothing, and neither does a stream that never sent
  // message_start.
  if (finished_ || !started_) return out;
  finished_ = true;
  // The error object takes the place of message_delta and message_stop. As in the whole-body
  // translation, an earlier call in the answer prevents it.
  if (finish_reason_ == "MALFORMED_FUNCTION_CALL" && !saw_tool_use_) {
    out.push_back(gemini_error_object({GeminiResponseErrorKind::MalformedFunctionCall}));
    return out;
  }
  // The open block has to be stopped before message_delta.
  close_block(out);
  Json d = Json::object();
  d["stop_reason"] = gemini_stop_reason(finish_reason_, saw_tool_use_);
  d["stop_sequence"] = nullptr;
  Json e = typed("message_delta");
  e["delta"] = std::move(d);
  e["usage"] = gemini_usage_json(usage_);
  out.push_back(std::move(e));
  out.push_back(typed("message_stop"));
  return out;
}

std::vector<Json> GeminiUpstreamStreamState::translate_sse_line(std::string_view raw) {
  const std::string_view line = common::utf8::trim_white_space(raw);
  // Blank lines and other fields of the event stream carry no chunk and are passed over.
  if (line.empty() || !line.starts_with("data:")) return {};
  const std::string_view payload = common::utf8::trim_white_space(line.substr(5));
  if (payload.empty()) return {};
  if (payload == "[DONE]") return finish();
  const Json chunk = Json::parse(payload, nullptr, false);
  // A payload that is not JSON is skipped and the stream goes on with the next line.
  if (chunk.is_discarded()) return {};
  return translate_chunk(chunk);
}

std::vector<Json> GeminiUpstreamStreamState::translate_body(std::string_view body) {
  // Kept in a named local so that it outlives the lines taken from it.
  const std::string text = common::utf8::lossy(body);
  std::vector<Json> out;
  for (const auto line : codex_sse::body_lines(text)) {
    for (auto& e : translate_sse_line(line)) out.push_back(std::move(e));
  }
  // Closes a body that broke off without a finish reason or [DONE]; the stop reason is then
  // "tool_use" after a call, else "end_turn". Adds nothing if the stream has already finished.
  for (auto& e : finish()) out.push_back(std::move(e));
  return out;
}

std::string gemini_stream_wire_body(std::string_view fallback_model, std::string_view body) {
  GeminiUpstreamStreamState state{std::string(fallback_model)};
  std::string out;
  for (const auto& e : state.translate_body(body)) {
    // The type member of the event also serves as its SSE event name.
    const std::string* type = text_of(member(e, "type"));
    out += "event: ";
    out += type ? *type : std::string("message");
    out += "\ndata: ";
    out += compact(e);
    out += "\n\n";
  }
  return out;
}

}  // namespace dorv::gemini_ingress
