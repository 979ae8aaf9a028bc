/*
 * Converts Gemini requests to Messages requests, and Messages answers to Gemini JSON, whole or in
 * chunks. translate_request reads settings, system text and tools itself and passes the
 * conversation to contents_to_messages, which runs part_block on the parts with one shared
 * Conversion, so that tool results find their calls. For streams, stream_route_body drives a
 * GeminiStreamState: translate_body splits lines, on_line takes the payload, on_event updates the
 * state or emits chunks, and finish writes the closing chunk at most once. A state serves a single
 * answer, because on_event and finish emit nothing once it has finished.
 */
#include "gateway/gemini_client_ingress/client.hpp"
#include "gateway/openai_ingress/json_access.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "core/provider_catalog.hpp"
#include "gateway/codex_sse/line_buffer.hpp"
#include "gateway/openai_ingress/chat_request.hpp"

namespace dorv::gemini_client_ingress {
namespace {

using K = GeminiClientErrorKind;
// Written over any `$schema` the client sent, on each tool schema that arrives as an object.
constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

// Returns the unexpected wrapper so that `return fail(...)` converts to whichever Result the
// caller declares. `text` is the fragment that message() places inside its sentence.
std::unexpected<GeminiClientError> fail(K kind, std::string text = {}) {
  return std::unexpected(GeminiClientError{kind, std::move(text)});
}

using openai_ingress::member;
// The first name when present, else the second.
const Json* either(const Json& o, const char* first, const char* second) {
  const Json* v = member(o, first);
  return v ? v : member(o, second);
}
// Accepts null so it can wrap member() directly: a missing key and a non-string value both give
// null. The result points into the JSON value and must not outlive it.
const std::string* text_of(const Json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
// Returns a view of the caller's text, so code that keeps the result copies it into a std::string
// first.
std::string_view trim(std::string_view s) {
  return common::utf8::trim_white_space(s);
}
// The replace handler substitutes invalid UTF-8 where dump would otherwise throw. Newlines inside
// strings are escaped, so the output is one line and fits a single `data:` line of a stream.
std::string compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
// Declarations, replayed calls and the forced tool choice all go through here, so one tool keeps
// the same name in all three places.
std::string clean_name(std::string_view name) {
  return openai_ingress::sanitize_tool_name(name);
}

// Gemini schemas may write types as "OBJECT" or "STRING" where JSON Schema needs lower case. The
// walk covers every nested object and array, so types under `properties` and `items` change as
// well.
void lowercase_schema_types(Json& v) {
  if (v.is_object()) {
    // Only a string is rewritten. A property that is itself named "type" holds an object under
    // `properties`, so it passes this test untouched and the loop below descends into it.
    if (auto t = v.find("type"); t != v.end() && t->is_string())
      *t = common::ascii::lower(t->get<std::string>());
    for (auto& [k, m] : v.items()) lowercase_schema_types(m);
  } else if (v.is_array()) {
    for (auto& e : v) lowercase_schema_types(e);
  }
}

// The first key with non-blank text wins, and a blank value counts as absent: {"id": " ",
// "call_id": "c1"} gives "c1".
std::optional<std::string> optional_trimmed(const Json& o, const char* first, const char* second) {
  for (const char* key : {first, second}) {
    if (const std::string* t = text_of(member(o, key)); t && !trim(*t).empty())
      return std::string(trim(*t));
  }
  return std::nullopt;
}

Json source_block(const char* type, Json source) {
  Json b = Json::object();
  b["type"] = type;
  b["source"] = std::move(source);
  return b;
}

enum class MediaClass { image, document, other };
// Matches on a lower-cased copy, so "Image/PNG" is an image, "application/pdf" a document and
// "audio/mp3" neither. Callers send on the media type in the client's own spelling.
MediaClass classify(std::string_view media) {
  const std::string lower = common::ascii::lower(media);
  if (lower.starts_with("image/")) return MediaClass::image;
  if (lower.starts_with("application/") || lower.starts_with("text/")) return MediaClass::document;
  return MediaClass::other;
}

// State for one whole conversation. `pending` holds the ids of calls not yet answered, oldest
// first; it has to outlive a single content because a result normally arrives in a later one than
// its call.
struct Conversion {
  std::vector<std::string> pending;
  std::uint64_t counter = 0;
  // Pads the counter to 16 digits, so the first id is toolu_gemini_0000000000000001. Even the
  // largest 64-bit value has 20 digits and fits the buffer.
  std::string made_up() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llu", static_cast<unsigned long long>(++counter));
    return std::string("toolu_gemini_") + buf;
  }
};

// Has three outcomes: a block, an empty optional for a part to be dropped, or an error that ends
// the translation. The tests run in order and the first match decides, so a part with both
// `thought: true` and `text` is dropped and its reasoning is not replayed as ordinary text.
common::Result<std::optional<Json>, GeminiClientError> part_block(const Json& part, bool assistant,
                                                                  Conversion& c) {
  if (const Json* thought = member(part, "thought"); thought && *thought == true)
    return std::optional<Json>();
  if (const std::string* t = text_of(member(part, "text")))
    return std::optional<Json>(text_block(*t));
  if (const Json* call = member(part, "functionCall")) {
    if (!assistant) return fail(K::untranslatable_content, "functionCall in a user turn");
    // A tool_use block needs an id for its result to refer to, so a call without one gets a
    // made-up id. Either kind is queued for the functionResponse that follows.
    std::string id = optional_trimmed(*call, "id", "call_id").value_or("");
    if (id.empty()) id = c.made_up();
    c.pending.push_back(id);
    Json b = Json::object();
    b["type"] = "tool_use";
    b["id"] = id;
    const std::string* name = text_of(member(*call, "name"));
    b["name"] = name ? clean_name(*name) : std::string();
    const Json* args = member(*call, "args");
    // `input` has to be an object, so missing or non-object args become {}.
    b["input"] = args && args->is_object() ? *args : Json::object();
    return std::optional<Json>(std::move(b));
  }
  if (const Json* response = member(part, "functionResponse")) {
    std::string id;
    // A given id is used as it is and leaves the queue, so a later response without an id cannot
    // claim that call again. Without an id the oldest open call is taken: after two calls numbered
    // 1 and 2, the first such response answers 1 and the next answers 2. With an empty queue a new
    // id is made up.
    if (auto given = optional_trimmed(*response, "id", "call_id")) {
      id = *given;
      std::erase(c.pending, id);
    } else if (!c.pending.empty()) {
      id = c.pending.front();
      c.pending.erase(c.pending.begin());
    } else {
      id = c.made_up();
    }
    std::string content;
    // A `result` member stands for the whole response: {"result": "ok"} gives the text ok, while
    // {"result": [1,2]} gives [1,2] as JSON text. With no `result` the full response object is
    // serialized, and with no `response` the content stays empty.
    if (const Json* r = member(*response, "response")) {
      if (const Json* result = member(*r, "result"))
        content = result->is_string() ? result->get<std::string>() : compact(*result);
      else
        content = compact(*r);
    }
    Json b = Json::object();
    b["type"] = "tool_result";
    b["tool_use_id"] = id;
    b["content"] = content;
    return std::optional<Json>(std::move(b));
  }
  if (const Json* inline_data = either(part, "inlineData", "inline_data")) {
    const auto media = optional_trimmed(*inline_data, "mimeType", "mime_type");
    const std::string* data = text_of(member(*inline_data, "data"));
    if (!media || !data || data->empty())
      return fail(K::untranslatable_content, "an inlineData part with no mimeType or data");
    const MediaClass cls = classify(*media);
    // Media such as audio has no block type here. In a model turn a short text note takes its
    // place and the conversation goes on; in a user turn the request fails, since the model would
    // otherwise answer without that input.
    if (cls == MediaClass::other) {
      if (!assistant) return fail(K::untranslatable_content, "inlineData with mimeType " + *media);
      return std::optional<Json>(text_block("Media content: inline data (Type: " + *media + ")"));
    }
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = *media;
    source["data"] = *data;
    return std::optional<Json>(
        source_block(cls == MediaClass::image ? "image" : "document", std::move(source)));
  }
  if (const Json* file = either(part, "fileData", "file_data")) {
    const std::string uri = optional_trimmed(*file, "fileUri", "file_uri").value_or("");
    const std::string media = optional_trimmed(*file, "mimeType", "mime_type").value_or("");
    const MediaClass cls = media.empty() ? MediaClass::other : classify(media);
    if (cls == MediaClass::other) {
      std::string text = "File: " + uri;
      if (!media.empty()) text += " (Type: " + media + ")";
      return std::optional<Json>(text_block(text));
    }
    Json source = Json::object();
    source["type"] = "url";
    source["url"] = uri;
    // Only documents carry the media type beside the url; an image source is just its type and
    // url.
    if (cls == MediaClass::document) source["media_type"] = media;
    return std::optional<Json>(
        source_block(cls == MediaClass::image ? "image" : "document", std::move(source)));
  }
  // An empty object holds nothing to lose and is dropped. This test must stay ahead of the next
  // one, which reads the first key and needs at least one member.
  if (part.is_object() && part.empty()) return std::optional<Json>();
  if (part.is_object())
    return fail(K::untranslatable_content, "content part " + part.begin().key());
  return fail(K::untranslatable_content, "content part an empty part");
}

}  // namespace

// `text` is used by the last three kinds only. For instance, untranslatable_content with "content
// role system" reads "cannot translate content role system to a Messages content block".
std::string GeminiClientError::message() const {
  switch (kind) {
    case K::not_json_object:
      return "the request body is not a JSON object";
    case K::missing_model:
      return "the request names no model";
    case K::missing_contents:
      return "the request carries no contents";
    case K::untranslatable_content:
      return "cannot translate " + text + " to a Messages content block";
    case K::unsupported_on_messages_route:
      return "cannot honour " + text + " on a Messages route";
    case K::untranslatable_part:
      return "cannot translate " + text + " to a Gemini part";
  }
  // Reached only by a value outside the enum. Leaving `default` out of the switch lets the
  // compiler warn when a new kind has no sentence.
  return "the request body is not a JSON object";
}

Json text_block(std::string_view text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

// Gives alternating user and assistant turns by folding neighbours of the same role together.
// Absent or empty `contents` is not an error here and gives an empty list, which translate_request
// fills; contents that are present but yield no block at all fail as missing_contents.
common::Result<std::vector<Json>, GeminiClientError> contents_to_messages(const Json& request) {
  std::vector<Json> turns;
  const Json* contents = member(request, "contents");
  if (!contents || !contents->is_array() || contents->empty()) return turns;
  Conversion c;
  for (const auto& content : *contents) {
    std::string role = "user";
    // Only "model" maps to assistant. The roles "tool" and "function" become user, because tool
    // results travel in user turns in the Messages dialect; a missing or empty role is user as
    // well.
    if (const std::string* r = text_of(member(content, "role")); r && !r->empty()) {
      if (*r == "model")
        role = "assistant";
      else if (*r != "user" && *r != "tool" && *r != "function")
        return fail(K::untranslatable_content, "content role " + *r);
    }
    std::vector<Json> blocks;
    if (const Json* parts = member(content, "parts"); parts && parts->is_array()) {
      for (const auto& part : *parts) {
        auto b = part_block(part, role == "assistant", c);
        if (!b) return std::unexpected(b.error());
        if (*b) blocks.push_back(std::move(**b));
      }
    }
    // A content left with no blocks, such as one made only of thoughts, adds no turn. The contents
    // on either side of it are then neighbours and merge if their roles agree.
    if (blocks.empty()) continue;
    // Two function contents answering parallel calls therefore end up as two tool_result blocks in
    // one user turn.
    if (turns.empty() || turns.back()["role"] != role) {
      Json turn = Json::object();
      turn["role"] = role;
      turn["content"] = Json::array();
      turns.push_back(std::move(turn));
    }
    for (auto& b : blocks) turns.back()["content"].push_back(std::move(b));
  }
  if (turns.empty()) return fail(K::missing_contents);
  return turns;
}

// Builds the request field by field and stops at the first thing it cannot carry over. Settings of
// the wrong type are mostly skipped, while those that would change the meaning of the answer are
// refused.
common::Result<Json, GeminiClientError> translate_request(std::string_view model_override,
                                                          bool stream, std::string_view body) {
  // With exceptions turned off, malformed input gives a discarded value, which is tested together
  // with valid JSON that is not an object.
  auto req = Json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return fail(K::not_json_object);
  // A non-blank override beats the model named in the body; the body is consulted only when the
  // override trims to nothing.
  std::string model(trim(model_override));
  if (model.empty()) {
    if (const std::string* m = text_of(member(req, "model"))) model = std::string(trim(*m));
  }
  if (model.empty()) return fail(K::missing_model);
  Json out = Json::object();
  out["model"] = model;
  // max_tokens is mandatory in a Messages request but optional in Gemini, so a default goes in
  // first and maxOutputTokens may replace it.
  out["max_tokens"] = 32000;
  // Reserves the key's place: ordered JSON keeps insertion order, so the later assignment fills
  // `messages` here, ahead of the optional settings.
  out["messages"] = Json::array();
  if (const Json* config = member(req, "generationConfig"); config && config->is_object()) {
    // JSON integers without a minus sign parse as unsigned, so 4096 replaces the default while 0,
    // -1 and 4096.5 leave it.
    if (const Json* m = member(*config, "maxOutputTokens");
        m && m->is_number_unsigned() && m->get<std::uint64_t>() > 0)
      out["max_tokens"] = m->get<std::uint64_t>();
    if (const Json* t = member(*config, "temperature"); t && t->is_number())
      out["temperature"] = t->get<double>();
    if (const Json* p = member(*config, "topP"); p && p->is_number())
      out["top_p"] = p->get<double>();
    if (const Json* k = member(*config, "topK");
        k && k->is_number_unsigned() && k->get<std::uint64_t>() > 0)
      out["top_k"] = k->get<std::uint64_t>();
    // A Messages answer holds one completion, so a count of 1 passes silently and a count of 2 is
    // refused.
    if (const Json* n = member(*config, "candidateCount");
        n && n->is_number_integer() && n->get<std::int64_t>() > 1)
      return fail(K::unsupported_on_messages_route, "generationConfig.candidateCount > 1");
    if (const Json* stops = member(*config, "stopSequences"); stops && stops->is_array()) {
      Json list = Json::array();
      for (const auto& s : *stops)
        if (s.is_string()) list.push_back(s);
      // Non-string entries were skipped above; if nothing remains, the key is left out altogether.
      if (!list.empty()) out["stop_sequences"] = std::move(list);
    }
    if (const Json* thinking = member(*config, "thinkingConfig");
        thinking && thinking->is_object()) {
      const std::string* level = text_of(either(*thinking, "thinkingLevel", "thinking_level"));
      // A non-blank level takes precedence over a budget, which is looked at only when there is no
      // such level.
      if (level && !trim(*level).empty()) {
        // Matching uses the lower-cased form, but errors quote the level as the client wrote it.
        const std::string written(trim(*level));
        const std::string lower = common::ascii::lower(written);
        Json t = Json::object();
        std::optional<std::string> effort;
        if (lower == "auto") {
          t["type"] = "enabled";
        } else if (lower == "none") {
          t["type"] = "disabled";
        } else if (lower == "minimal") {
          // Messages effort has no "minimal", so the nearest level, low, is sent.
          t["type"] = "enabled";
          effort = "low";
        } else if (lower == "low" || lower == "medium" || lower == "high" || lower == "xhigh" ||
                   lower == "max") {
          if (!provider_catalog::parse_effort(lower))
            return fail(K::unsupported_on_messages_route,
                        "generationConfig.thinkingConfig.thinkingLevel " + written);
          t["type"] = "enabled";
          effort = lower;
        } else {
          return fail(K::unsupported_on_messages_route,
                      "generationConfig.thinkingConfig.thinkingLevel " + written);
        }
        out["thinking"] = std::move(t);
        // "auto" and "none" set no effort, so they write no output_config.
        if (effort) out["output_config"] = Json::object({{"effort", *effort}});
      } else if (const Json* budget = either(*thinking, "thinkingBudget", "thinking_budget");
                 budget && budget->is_number_integer() &&
                 (budget->is_number_unsigned() ? budget->get<std::uint64_t>() <= INT64_MAX
                                               : true)) {
        // 0 gives disabled, 1024 gives enabled with budget_tokens 1024, and a negative such as -1
        // gives enabled without a budget. Unsigned values above INT64_MAX are filtered out before
        // this conversion, which could not represent them.
        const std::int64_t n = budget->get<std::int64_t>();
        Json t = Json::object();
        t["type"] = n == 0 ? "disabled" : "enabled";
        if (n > 0) t["budget_tokens"] = n;
        out["thinking"] = std::move(t);
      }
    }
  }
  if (const Json* system = either(req, "systemInstruction", "system_instruction")) {
    if (const Json* parts = member(*system, "parts"); parts && parts->is_array()) {
      std::vector<std::string> texts;
      for (const auto& p : *parts) {
        // Thoughts are left out of the system text just as part_block leaves them out of the
        // turns.
        const Json* thought = member(p, "thought");
        if (thought && *thought == true) continue;
        if (const std::string* t = text_of(member(p, "text"))) texts.push_back(*t);
      }
      if (!texts.empty()) {
        std::string joined;
        // Several text parts become one block with a newline between them, so "a" and "b" give
        // "a\nb".
        for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
        out["system"] = Json::array({text_block(joined)});
      }
    }
  }
  auto turns = contents_to_messages(req);
  if (!turns) return std::unexpected(turns.error());
  Json empty_user = Json::object();
  empty_user["role"] = "user";
  empty_user["content"] = Json::array({text_block("")});
  // A Messages conversation opens with a user turn, so a history that starts with the model, or
  // has no turns, gets a user turn with empty text in front.
  if (turns->empty() || (*turns)[0]["role"] == "assistant")
    turns->insert(turns->begin(), empty_user);
  Json messages = Json::array();
  for (auto& t : *turns) messages.push_back(std::move(t));
  out["messages"] = std::move(messages);

  // Declarations from all the tool entries are flattened into one list, in their original order.
  Json tools = Json::array();
  if (const Json* list = member(req, "tools"); list && list->is_array()) {
    for (const auto& tool : *list) {
      const Json* decls = member(tool, "functionDeclarations");
      if (!decls || !decls->is_array()) continue;
      for (const auto& d : *decls) {
        const std::string* name = text_of(member(d, "name"));
        if (!name || name->empty())
          return fail(K::untranslatable_content, "a functionDeclaration with no name");
        Json t = Json::object();
        t["name"] = clean_name(*name);
        const Json* schema = either(d, "parametersJsonSchema", "parameters");
        if (schema && schema->is_object()) {
          // Works on a copy because the parsed request is read through const pointers. The top
          // level always ends up with additionalProperties false, whatever the client set.
          Json s = *schema;
          if (auto a = s.find("additionalProperties"); a == s.end() || *a != false)
            s["additionalProperties"] = false;
          s["$schema"] = kDraft07;
          lowercase_schema_types(s);
          t["input_schema"] = std::move(s);
        } else {
          // input_schema is required, so a function without parameters gets an object schema with
          // no properties.
          t["input_schema"] = Json::object({{"type", "object"}, {"properties", Json::object()}});
        }
        if (const std::string* desc = text_of(member(d, "description"))) t["description"] = *desc;
        tools.push_back(std::move(t));
      }
    }
  }
  if (!tools.empty()) out["tools"] = std::move(tools);
  if (const Json* tc = either(req, "toolConfig", "tool_config")) {
    if (const Json* fc = either(*tc, "functionCallingConfig", "function_calling_config")) {
      if (const std::string* mode_v = text_of(member(*fc, "mode"))) {
        // The mode is compared in upper case, so "any" works like "ANY".
        const std::string mode = common::ascii::upper(*mode_v);
        Json choice;
        if (mode == "ANY") {
          const Json* allowed = either(*fc, "allowedFunctionNames", "allowed_function_names");
          // Messages can force one named tool or any tool. Exactly one allowed name gives the
          // first form; none or several give the second.
          if (allowed && allowed->is_array() && allowed->size() == 1) {
            choice = Json::object({{"type", "tool"}});
            const std::string* n = text_of(&(*allowed)[0]);
            choice["name"] = n ? clean_name(*n) : std::string();
          } else {
            choice = Json::object({{"type", "any"}});
          }
        } else if (mode == "AUTO") {
          choice = Json::object({{"type", "auto"}});
        } else if (mode == "NONE") {
          choice = Json::object({{"type", "none"}});
        }
        // A mode outside the three above leaves `choice` null, and no tool_choice is written.
        if (!choice.is_null()) out["tool_choice"] = std::move(choice);
      }
    }
  }
  out["stream"] = stream;
  return out;
}

std::optional<Json> usage_metadata(const Json* usage) {
  if (!usage) return std::nullopt;
  // Missing, negative or non-integer counts read as 0, so the sums below need no checks.
  const auto count = [&](const char* key) -> std::uint64_t {
    const Json* v = member(*usage, key);
    return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
  };
  const std::uint64_t input = count("input_tokens"), output = count("output_tokens"),
                      cached =
                          count("cache_creation_input_tokens") + count("cache_read_input_tokens");
  Json m = Json::object();
  // Messages counts cached input apart from input_tokens, whereas Gemini includes it in the
  // prompt. With input 10, cache creation 5, cache read 85 and output 20, the prompt is 100, the
  // total 120 and the cached count 90.
  m["promptTokenCount"] = input + cached;
  m["candidatesTokenCount"] = output;
  m["totalTokenCount"] = input + cached + output;
  if (cached != 0) m["cachedContentTokenCount"] = cached;
  return m;
}

// Everything else, including end_turn, tool_use and a missing reason, becomes STOP.
std::string finish_reason(const std::string* stop) {
  if (stop && *stop == "max_tokens") return "MAX_TOKENS";
  if (stop && *stop == "refusal") return "SAFETY";
  return "STOP";
}

Json invalid_argument_error(std::string_view message) {
  Json e = Json::object();
  e["code"] = 400;
  e["message"] = message;
  e["status"] = "INVALID_ARGUMENT";
  return Json::object({{"error", std::move(e)}});
}

// Translates a complete answer. Any block type it does not know fails the whole translation, so
// the client is not handed an answer with a gap; redacted_thinking is the exception and is
// dropped, as it has no readable text.
common::Result<Json, GeminiClientError> messages_response_to_gemini(std::string_view fallback_model,
                                                                    std::string_view body) {
  auto answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return fail(K::not_json_object);
  Json parts = Json::array();
  if (const Json* content = member(answer, "content"); content && content->is_array()) {
    for (const auto& block : *content) {
      const std::string* type_v = text_of(member(block, "type"));
      const std::string type = type_v ? *type_v : std::string();
      if (type == "text") {
        if (const std::string* t = text_of(member(block, "text")); t && !t->empty())
          parts.push_back(Json::object({{"text", *t}}));
      } else if (type == "thinking") {
        if (const std::string* t = text_of(member(block, "thinking")); t && !t->empty()) {
          Json p = Json::object();
          p["thought"] = true;
          p["text"] = *t;
          parts.push_back(std::move(p));
        }
      } else if (type == "redacted_thinking") {
      } else if (type == "tool_use") {
        const std::string* name_v = text_of(member(block, "name"));
        const std::string name(trim(name_v ? *name_v : std::string_view()));
        // A Gemini functionCall is identified by its name, so a blank one cannot be passed on.
        if (name.empty()) return fail(K::untranslatable_part, "a tool_use block with no name");
        Json call = Json::object();
        call["name"] = name;
        const Json* input = member(block, "input");
        call["args"] = input && input->is_object() ? *input : Json::object();
        if (const std::string* id = text_of(member(block, "id"))) call["id"] = *id;
        parts.push_back(Json::object({{"functionCall", std::move(call)}}));
      } else {
        return fail(K::untranslatable_part, "a `" + type + "` response block");
      }
    }
  }
  Json candidate = Json::object();
  candidate["content"] = Json::object({{"role", "model"}, {"parts", std::move(parts)}});
  candidate["finishReason"] = finish_reason(text_of(member(answer, "stop_reason")));
  Json out = Json::object();
  out["candidates"] = Json::array({std::move(candidate)});
  // The model reported in the answer is preferred, and the fallback is used only when that is
  // absent or blank.
  if (const std::string* m = text_of(member(answer, "model")); m && !trim(*m).empty())
    out["modelVersion"] = std::string(trim(*m));
  else if (!fallback_model.empty())
    out["modelVersion"] = fallback_model;
  if (const std::string* id = text_of(member(answer, "id"))) out["responseId"] = *id;
  if (auto usage = usage_metadata(member(answer, "usage")))
    out["usageMetadata"] = std::move(*usage);
  return out;
}

// Wraps parts in a chunk without a finishReason; only finish() adds one, which is how the client
// knows the answer is complete.
Json GeminiStreamState::content_chunk(Json parts) const {
  Json out = Json::object();
  Json content = Json::object({{"role", "model"}, {"parts", std::move(parts)}});
  out["candidates"] = Json::array({Json::object({{"content", std::move(content)}})});
  if (!model_.empty()) out["modelVersion"] = model_;
  if (!response_id_.empty()) out["responseId"] = response_id_;
  return out;
}

std::vector<Json> GeminiStreamState::finish() {
  // Several paths end a stream, so the flag makes every call after the first return nothing. A
  // stream that delivered no event gets no closing chunk either.
  if (finished_ || !started_) return {};
  finished_ = true;
  Json candidate = Json::object();
  candidate["content"] = Json::object({{"role", "model"}, {"parts", Json::array()}});
  candidate["finishReason"] = finish_reason(stop_reason_ ? &*stop_reason_ : nullptr);
  Json out = Json::object();
  out["candidates"] = Json::array({std::move(candidate)});
  if (!model_.empty()) out["modelVersion"] = model_;
  if (!response_id_.empty()) out["responseId"] = response_id_;
  if (usage_metadata_) out["usageMetadata"] = *usage_metadata_;
  return {std::move(out)};
}

// Takes one Messages event and returns the chunks it gives rise to, often none. Text and thinking
// are passed on at once, whereas a function call is held back until its block stops, because
// Gemini sends args as a complete object.
std::vector<Json> GeminiStreamState::on_event(const Json& ev) {
  if (finished_) return {};
  started_ = true;
  const std::string* type_v = text_of(member(ev, "type"));
  if (!type_v) return {};
  const std::string& type = *type_v;
  const Json* index_v = member(ev, "index");
  // Events without a usable index count as block 0.
  const std::uint64_t index =
      index_v && index_v->is_number_unsigned() ? index_v->get<std::uint64_t>() : 0;
  if (type == "error") {
    // Marking the stream finished here makes the error object the last output: finish() then adds
    // no STOP chunk that would make the answer look successful.
    finished_ = true;
    const Json* e = member(ev, "error");
    const std::string* m = e ? text_of(member(*e, "message")) : nullptr;
    return {invalid_argument_error(m ? *m : "the upstream reported an error")};
  }
  if (type == "message_start") {
    if (const Json* message = member(ev, "message")) {
      if (const std::string* id = text_of(member(*message, "id"))) response_id_ = *id;
      // Replaces the fallback model given at construction, so later chunks report the model that
      // answered.
      if (const std::string* m = text_of(member(*message, "model")); m && !trim(*m).empty())
        model_ = *m;
    }
    return {};
  }
  if (type == "message_delta") {
    if (const Json* d = member(ev, "delta"))
      if (const std::string* s = text_of(member(*d, "stop_reason"))) stop_reason_ = *s;
    if (const Json* u = member(ev, "usage")) usage_metadata_ = usage_metadata(u);
    // The stop reason and usage have to be stored before this call, since it builds the closing
    // chunk from them. The message_stop that follows then produces nothing.
    return finish();
  }
  if (type == "message_stop") return finish();
  if (type == "content_block_start") {
    const Json* block = member(ev, "content_block");
    const std::string* bt = block ? text_of(member(*block, "type")) : nullptr;
    if (bt && *bt == "tool_use") {
      PendingFunctionCall call;
      if (const std::string* n = text_of(member(*block, "name"))) call.name = *n;
      if (const std::string* id = text_of(member(*block, "id"))) call.id = *id;
      // Keyed by block index, so calls whose events interleave gather their arguments separately.
      pending_calls_[index] = std::move(call);
    }
    return {};
  }
  if (type == "content_block_delta") {
    const Json* d = member(ev, "delta");
    const std::string* dt = d ? text_of(member(*d, "type")) : nullptr;
    if (!dt) return {};
    if (*dt == "text_delta") {
      if (const std::string* t = text_of(member(*d, "text")); t && !t->empty())
        return {content_chunk(Json::array({Json::object({{"text", *t}})}))};
    } else if (*dt == "thinking_delta") {
      if (const std::string* t = text_of(member(*d, "thinking")); t && !t->empty()) {
        Json p = Json::object();
        p["thought"] = true;
        p["text"] = *t;
        return {content_chunk(Json::array({std::move(p)}))};
      }
    } else if (*dt == "input_json_delta") {
      // Fragments are not valid JSON by themselves and are only joined here: `{"city":` and
      // `"Oslo"}` become {"city":"Oslo"}. Fragments for an index with no open call are ignored.
      auto it = pending_calls_.find(index);
      if (const std::string* pj = text_of(member(*d, "partial_json"));
          pj && it != pending_calls_.end())
        it->second.arguments += *pj;
    }
    return {};
  }
  if (type == "content_block_stop") {
    auto it = pending_calls_.find(index);
    // Text and thinking blocks also send a stop event, but they never open an entry.
    if (it == pending_calls_.end()) return {};
    // Moved out before the erase, which destroys the map entry.
    PendingFunctionCall call = std::move(it->second);
    pending_calls_.erase(it);
    if (trim(call.name).empty()) return {};
    auto args = Json::parse(trim(call.arguments), nullptr, false);
    Json c = Json::object();
    c["name"] = call.name;
    // A call without arguments leaves an empty string, which does not parse and so gives {}.
    c["args"] = !args.is_discarded() && args.is_object() ? std::move(args) : Json::object();
    if (call.id) c["id"] = *call.id;
    return {content_chunk(Json::array({Json::object({{"functionCall", std::move(c)}})}))};
  }
  return {};
}

std::vector<Json> GeminiStreamState::on_line(std::string_view raw) {
  const std::string_view line = trim(raw);
  // Event names, comments and blank separators are skipped; the type is read from the JSON
  // payload, so the `event:` line is not needed.
  if (line.empty() || !line.starts_with("data:")) return {};
  const std::string_view payload = trim(line.substr(5));
  if (payload.empty()) return {};
  if (payload == "[DONE]") return finish();
  auto ev = Json::parse(payload, nullptr, false);
  // An unreadable payload is skipped without marking the stream as started.
  if (ev.is_discarded()) return {};
  return on_event(ev);
}

std::vector<Json> GeminiStreamState::translate_body(std::string_view body) {
  // The parser rejects invalid UTF-8 and on_line drops what does not parse, so the body goes
  // through lossy first to keep such events.
  const std::string text = common::utf8::lossy(body);
  std::vector<Json> out;
  for (const auto line : codex_sse::body_lines(text)) {
    for (auto& c : on_line(line)) out.push_back(std::move(c));
  }
  // Closes a body that broke off before message_delta or message_stop; after a normal end it adds
  // nothing.
  for (auto& c : finish()) out.push_back(std::move(c));
  return out;
}

std::string stream_route_body(std::string_view fallback_model, std::string_view body) {
  GeminiStreamState state{std::string(fallback_model)};
  std::string out;
  for (const auto& chunk : state.translate_body(body)) {
    out += "data: ";
    out += compact(chunk);
    out += "\n\n";
  }
  return out;
}

}  // namespace dorv::gemini_client_ingress
