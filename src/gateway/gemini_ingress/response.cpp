/*
 * Turns a complete Gemini answer into a Messages response, and provides the readers and builders
 * that the streaming translation shares. translate_gemini_response takes the first candidate,
 * collects runs of text and of thought in two buffers, and flushes a buffer into a content block
 * when the kind of part changes. Stop reason and usage are then derived from the finish reason and
 * the metadata. gemini_response_wire_body serializes either that response or an error object, so
 * its caller gets a JSON body both ways.
 */
#include "gateway/gemini_ingress/candidate.hpp"

#include <nlohmann/json.hpp>
#include "gateway/openai_ingress/json_access.hpp"

namespace dorv::gemini_ingress {
namespace {

using openai_ingress::member;

const std::string* text_of(const Json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
// A missing, negative or fractional count reads as 0, so usage arithmetic needs no further checks.
std::uint64_t count_of(const Json& metadata, const char* key) {
  const Json* v = member(metadata, key);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}
Json block_of(const char* type, const char* key, std::string text) {
  Json b = Json::object();
  b["type"] = type;
  b[key] = std::move(text);
  return b;
}

}  // namespace

// The result points into `answer` and must not outlive it. An empty parts array is returned as
// such; null means there is no array to walk.
const Json* first_candidate_parts(const Json& answer) {
  const Json* candidates = member(answer, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return nullptr;
  const Json* content = member((*candidates)[0], "content");
  const Json* parts = content ? member(*content, "parts") : nullptr;
  return parts && parts->is_array() ? parts : nullptr;
}

// Empty when no reason is given, which the stream translation takes to mean that the answer goes
// on.
std::string first_finish_reason(const Json& answer) {
  const Json* candidates = member(answer, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return {};
  const std::string* reason = text_of(member((*candidates)[0], "finishReason"));
  return reason ? *reason : std::string();
}

bool is_thought(const Json& part) {
  const Json* t = member(part, "thought");
  return t && t->is_boolean() && t->get<bool>();
}

std::string GeminiResponseError::message() const {
  return kind == GeminiResponseErrorKind::NotAnObject
             ? "the response body is not a JSON object"
             : "Gemini response finished with MALFORMED_FUNCTION_CALL";
}

// Gemini's own call id is not used. The id joins the cleaned name and the number, "get_time" and 2
// giving "get_time-2", from which tool_result_parts can recover the name in a later request.
// Callers count up from 1 within an answer, which tells two calls of the same tool apart.
Json gemini_tool_use_block(const Json& function_call, std::uint64_t call_number) {
  const std::string* n = text_of(member(function_call, "name"));
  const std::string name = clean_function_name(n ? *n : std::string());
  Json b = Json::object();
  b["type"] = "tool_use";
  b["id"] = clean_function_name(name + "-" + std::to_string(call_number));
  b["name"] = name;
  const Json* args = member(function_call, "args");
  // The input is an object in every case: missing or non-object args become an empty one.
  b["input"] = args && args->is_object() ? *args : Json::object();
  return b;
}

std::string gemini_stop_reason(std::string_view finish_reason, bool saw_function_call) {
  // Tested first because a call outweighs the finish reason: an answer with a call that ends in
  // STOP still has to report "tool_use".
  if (saw_function_call) return "tool_use";
  if (finish_reason == "MAX_TOKENS") return "max_tokens";
  for (std::string_view refusal : {"SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT",
                                   "SPII", "IMAGE_SAFETY", "MALFORMED_RESPONSE"}) {
    if (finish_reason == refusal) return "refusal";
  }
  // Covers STOP, an empty reason and values not listed above.
  return "end_turn";
}

std::optional<GeminiUsage> gemini_usage_from_metadata(const Json& value) {
  const Json* metadata = member(value, "usageMetadata");
  if (!metadata) return std::nullopt;
  const std::uint64_t cached = count_of(*metadata, "cachedContentTokenCount");
  const std::uint64_t prompt = count_of(*metadata, "promptTokenCount");
  const std::uint64_t candidates = count_of(*metadata, "candidatesTokenCount");
  const std::uint64_t thoughts = count_of(*metadata, "thoughtsTokenCount");
  const std::uint64_t total = count_of(*metadata, "totalTokenCount");
  GeminiUsage u;
  // The cached tokens are part of the prompt count, so they are taken out here and reported
  // separately: prompt 100 with 30 cached gives 70 input and 30 cache read. The comparison keeps
  // the unsigned subtraction from wrapping.
  u.input_tokens = cached > prompt ? 0 : prompt - cached;
  u.output_tokens = candidates + thoughts;
  // Without candidate and thought counts the output is inferred from the total: total 150 and
  // prompt 100 give 50, and a total below the prompt gives 0.
  if (u.output_tokens == 0) u.output_tokens = total < prompt ? 0 : total - prompt;
  u.cache_read_input_tokens = cached;
  return u;
}

Json gemini_usage_json(const GeminiUsage& usage) {
  Json u = Json::object();
  u["input_tokens"] = usage.input_tokens;
  u["output_tokens"] = usage.output_tokens;
  if (usage.cache_read_input_tokens != 0)
    u["cache_read_input_tokens"] = usage.cache_read_input_tokens;
  return u;
}

Json gemini_error_object(const GeminiResponseError& error) {
  Json e = Json::object();
  e["type"] = "api_error";
  e["message"] = error.message();
  Json o = Json::object();
  o["type"] = "error";
  o["error"] = std::move(e);
  return o;
}

common::Result<Json, GeminiResponseError> translate_gemini_response(
    std::string_view body, std::string_view fallback_model) {
  const Json answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    return std::unexpected(GeminiResponseError{GeminiResponseErrorKind::NotAnObject});
  const std::string* id = text_of(member(answer, "responseId"));
  const std::string* version = text_of(member(answer, "modelVersion"));

  Json content = Json::array();
  std::string text, thinking;
  std::uint64_t calls = 0;
  bool saw_tool_use = false;
  // The clear after the move puts the buffer into a known empty state for the next run.
  const auto flush_text = [&] {
    if (!text.empty()) content.push_back(block_of("text", "text", std::move(text)));
    text.clear();
  };
  const auto flush_thinking = [&] {
    if (!thinking.empty()) content.push_back(block_of("thinking", "thinking", std::move(thinking)));
    thinking.clear();
  };
  if (const Json* parts = first_candidate_parts(answer)) {
    for (const auto& part : *parts) {
      const Json* call = member(part, "functionCall");
      const std::string* t = text_of(member(part, "text"));
      // The thought flag is tested before the call, so a part carrying both counts as thinking.
      if (is_thought(part)) {
        flush_text();
        if (t) thinking += *t;
      } else if (call && call->is_object()) {
        // At most one buffer is filled at any time, since adding to one first flushes the other;
        // the order of these two flushes therefore does not matter. Parts "a", "b", call, "c" give
        // a text block "ab", the tool_use block and a text block "c".
        flush_thinking();
        flush_text();
        content.push_back(gemini_tool_use_block(*call, ++calls));
        saw_tool_use = true;
      } else if (t && !t->empty()) {
        flush_thinking();
        text += *t;
      }
    }
  }
  // The last run has no following part to flush it.
  flush_thinking();
  flush_text();
  const std::string finish = first_finish_reason(answer);
  // A malformed call is an error only if no other call came through; otherwise the response is
  // kept and stops with "tool_use".
  if (finish == "MALFORMED_FUNCTION_CALL" && !saw_tool_use)
    return std::unexpected(GeminiResponseError{GeminiResponseErrorKind::MalformedFunctionCall});

  Json out = Json::object();
  out["id"] = id && !id->empty() ? *id : std::string("msg_gemini");
  out["type"] = "message";
  out["role"] = "assistant";
  out["model"] = version && !version->empty() ? *version : std::string(fallback_model);
  out["content"] = std::move(content);
  out["stop_reason"] = gemini_stop_reason(finish, saw_tool_use);
  out["stop_sequence"] = nullptr;
  if (auto usage = gemini_usage_from_metadata(answer)) out["usage"] = gemini_usage_json(*usage);
  return out;
}

std::string gemini_response_wire_body(std::string_view body, std::string_view fallback_model) {
  auto r = translate_gemini_response(body, fallback_model);
  // By default dump throws on invalid UTF-8; the replace handler writes a replacement character
  // instead.
  return (r ? *r : gemini_error_object(r.error()))
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dorv::gemini_ingress
