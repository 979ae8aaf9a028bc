/*
 * Turns the JSON body of a Messages request into a Gemini request. translate_gemini_request parses
 * the body, settles the model and passes the messages to messages_to_gemini_contents, which walks
 * them in order and converts block after block through block_parts. A ToolUseIndex travels with
 * that walk: tool_use blocks write names and pending ids into it and later tool_result blocks read
 * them, so messages must be handled front to back. A block with no Gemini counterpart fails the
 * whole request; system text, tools, calling mode and generation settings are added once the
 * contents have succeeded.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "gateway/gemini_ingress/translate.hpp"
#include "gateway/openai_ingress/chat_request.hpp"
#include "gateway/openai_ingress/json_access.hpp"

namespace dorv::gemini_ingress {
namespace {

using openai_ingress::member;
using K = GeminiRequestErrorKind;

// Borrows the string inside the value instead of copying it, so the pointer is good only while
// that JSON value stays alive and unchanged. A null pointer and a non-string both give null, which
// lets callers chain it onto member() without a check in between.
const std::string* text_of(const Json* v) {
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
// Trimming serves the test only; callers pass on the original text, so its surrounding white space
// survives.
bool non_blank(std::string_view s) {
  return !common::utf8::trim_white_space(s).empty();
}
Json text_part(std::string_view text) {
  Json p = Json::object();
  p["text"] = text;
  return p;
}
// The data string is carried over as it stands, neither decoded nor checked to be base64.
Json inline_data_part(const std::string& media_type, const std::string& data) {
  Json d = Json::object();
  d["mime_type"] = media_type;
  d["data"] = data;
  Json p = Json::object();
  p["inline_data"] = std::move(d);
  return p;
}
// The block's type, or none for an untyped block.
std::optional<std::string> block_type(const Json& block) {
  const std::string* t = text_of(member(block, "type"));
  if (!t || t->empty()) return std::nullopt;
  return *t;
}
// Looks at the two type members only. A block that passes may still lack media_type or data, which
// result_image checks afterwards.
bool base64_image(const Json& block) {
  const std::string* type = text_of(member(block, "type"));
  if (!type || *type != "image") return false;
  const Json* source = member(block, "source");
  const std::string* st = source ? text_of(member(*source, "type")) : nullptr;
  return st && *st == "base64";
}
bool has_key(const Json& part, const char* key) {
  return part.is_object() && part.contains(key);
}

// Texts first when the parts answer a call, each group in its order.
void texts_before_results(std::vector<Json>& parts) {
  // Without a function response nothing moves, so texts and images of an ordinary user message
  // stay interleaved as sent.
  if (std::none_of(parts.begin(), parts.end(),
                   [](const Json& p) { return has_key(p, "functionResponse"); }))
    return;
  // The partition has to be stable: [result 1, text A, image, result 2, text B] becomes [text A,
  // text B, result 1, image, result 2]. Images count as non-text, so each stays behind the result
  // it was taken from.
  std::stable_partition(parts.begin(), parts.end(),
                        [](const Json& p) { return has_key(p, "text"); });
}

// The results of a user message in the order of the calls they answer, when they pair up.
Json results_in_call_order(const Json& content, const std::vector<std::string>& pending) {
  // Positions of the tool_result blocks within the content; `order` below lists the same positions
  // arranged by pending call.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (block_type(content[i]) == "tool_result") at.push_back(i);
  }
  // A missing or surplus result means no one-to-one pairing, and the content is returned in the
  // order sent.
  if (at.size() != pending.size()) return content;
  std::vector<bool> taken(at.size(), false);
  std::vector<std::size_t> order;
  for (const auto& id : pending) {
    bool found = false;
    for (std::size_t k = 0; k < at.size(); ++k) {
      const std::string* use = text_of(member(content[at[k]], "tool_use_id"));
      // The `taken` flags let a repeated id match a different block each time, instead of the
      // first block twice.
      if (taken[k] || !use || *use != id) continue;
      taken[k] = true;
      order.push_back(at[k]);
      found = true;
      break;
    }
    // One call without a result gives up the whole reordering, so the output is never half sorted.
    if (!found) return content;
  }
  Json out = content;
  // Only the slots that held results are refilled; other blocks keep their index. With pending [a,
  // b] and content [result b, text, result a], `at` is [0, 2] and `order` is [2, 0], giving
  // [result a, text, result b]. Reading from `content` matters because `out` is being overwritten.
  for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = content[order[k]];
  return out;
}

std::string unsupported(std::string_view type, const Json& block) {
  const Json* source = member(block, "source");
  // Naming the source type shows which kind of source came with the refused block.
  if (source && source->is_object()) {
    if (const std::string* st = text_of(member(*source, "type")))
      return "a " + std::string(type) + " content part whose source is `" + *st + "`";
  }
  return "a " + std::string(type) + " content part";
}

// The inline-data part of a base64 image inside a tool result, when both members are strings.
std::optional<Json> result_image(const Json& block) {
  const Json* source = member(block, "source");
  const std::string* media = source ? text_of(member(*source, "media_type")) : nullptr;
  const std::string* data = source ? text_of(member(*source, "data")) : nullptr;
  if (!media || !data) return std::nullopt;
  return inline_data_part(*media, *data);
}

// Writes one functionResponse part, followed by the images found in the result. A tool_result
// carries only the id of its call, while the Gemini part also wants the function name, so the name
// is looked up in the index, then derived from the id, and as a last resort is the id itself.
void tool_result_parts(const Json& block, const std::string& id, const ToolUseIndex& index,
                       std::vector<Json>& out) {
  std::string name = id;
  if (auto known = index.names_by_id.find(id); known != index.names_by_id.end()) {
    name = known->second;
  } else if (const auto dash = id.rfind('-'); dash != std::string::npos && dash != 0) {
    name = id.substr(0, dash);
  }
  std::vector<Json> images;
  // Stays an empty string when the content is absent or null, is an empty array, or held nothing
  // but images.
  Json result = "";
  const Json* content = member(block, "content");
  if (!content || content->is_null()) {
    result = "";
  } else if (content->is_array()) {
    Json kept = Json::array();
    for (const auto& e : *content) {
      // Images are lifted out of the result to become parts of their own; one whose media type or
      // data is not a string is dropped without an error.
      if (base64_image(e)) {
        if (auto img = result_image(e)) images.push_back(std::move(*img));
      } else {
        kept.push_back(e);
      }
    }
    // A single remaining entry is unwrapped: one text block plus an image gives that block itself
    // as the result, two text blocks give an array of both.
    if (kept.size() == 1) {
      result = kept[0];
    } else if (!kept.empty()) {
      result = std::move(kept);
    }
  } else if (content->is_object() && base64_image(*content)) {
    if (auto img = result_image(*content)) images.push_back(std::move(*img));
  } else {
    // Strings, and objects that are not base64 images, go through unchanged.
    result = *content;
  }
  Json response = Json::object();
  response["result"] = std::move(result);
  Json fr = Json::object();
  // The id goes out as received, like the id of the functionCall in block_parts, so the two still
  // match; only the name is cleaned.
  fr["id"] = id;
  fr["name"] = clean_function_name(name);
  fr["response"] = std::move(response);
  Json part = Json::object();
  part["functionResponse"] = std::move(fr);
  out.push_back(std::move(part));
  for (auto& img : images) out.push_back(std::move(img));
}

// Appends what the block yields to `out`, which may be nothing: success with no part means the
// block was dropped on purpose. On failure the error holds a description that
// translate_gemini_request puts into its message.
common::Result<void> block_parts(const Json& block, bool assistant, ToolUseIndex& index,
                                 std::vector<Json>& out) {
  const auto type = block_type(block);
  if (!type) return common::fail(unsupported("an untyped", block));
  if (*type == "text") {
    if (const std::string* t = text_of(member(block, "text")); t && non_blank(*t))
      out.push_back(text_part(*t));
    return {};
  }
  if (*type == "image" || *type == "document" || *type == "container_upload") {
    const Json* source = member(block, "source");
    const std::string* st = source ? text_of(member(*source, "type")) : nullptr;
    const std::string* media = source ? text_of(member(*source, "media_type")) : nullptr;
    const std::string* data = source ? text_of(member(*source, "data")) : nullptr;
    // Anything but a base64 source with a non-empty media type and data, a URL source for
    // instance, fails the request rather than losing the attachment silently.
    if (st && *st == "base64" && media && !media->empty() && data && !data->empty()) {
      out.push_back(inline_data_part(*media, *data));
      return {};
    }
    return common::fail(unsupported(*type, block));
  }
  // Thinking from earlier turns is left out without failing the request.
  if (*type == "thinking") return {};
  if (*type == "tool_use") {
    const std::string* n = text_of(member(block, "name"));
    const std::string* i = text_of(member(block, "id"));
    const std::string name = n ? *n : std::string();
    const std::string id = i ? *i : std::string();
    Json args = Json::object();
    if (const Json* input = member(block, "input"); input && !input->is_null()) {
      // Absent or null input counts as a call without arguments and becomes an empty object; an
      // array or a string is an error.
      if (!input->is_object()) return common::fail("a tool_use whose input is not a JSON object");
      args = *input;
    }
    // Stored uncleaned because tool_result_parts cleans the name itself. If an id repeats, the
    // later name wins.
    if (!name.empty() && !id.empty()) index.names_by_id[id] = name;
    Json call = Json::object();
    call["name"] = clean_function_name(name);
    call["args"] = std::move(args);
    if (!id.empty()) call["id"] = id;
    Json part = Json::object();
    part["functionCall"] = std::move(call);
    out.push_back(std::move(part));
    // Only calls made by the assistant wait for an answer; the next user message takes these ids
    // to sort its results.
    if (assistant && !id.empty()) index.pending_ids.push_back(id);
    return {};
  }
  if (*type == "tool_result") {
    // A result that names no call cannot be tied to one and is skipped.
    if (const std::string* id = text_of(member(block, "tool_use_id")))
      tool_result_parts(block, *id, index, out);
    return {};
  }
  return common::fail(unsupported(*type, block));
}

Json entry(std::string_view role, std::vector<Json> parts) {
  Json e = Json::object();
  e["role"] = role;
  e["parts"] = Json(std::move(parts));
  return e;
}

// Takes a plain string or the text blocks of an array, ignoring other blocks. Empty texts add no
// line break: "a", "" and "b" give "a\nb".
std::string system_reminder(const Json* content) {
  std::vector<std::string> texts;
  if (const std::string* s = text_of(content)) {
    texts.push_back(*s);
  } else if (content && content->is_array()) {
    for (const auto& b : *content) {
      const std::string* t = text_of(member(b, "type"));
      const std::string* text = text_of(member(b, "text"));
      if (t && *t == "text" && text) texts.push_back(*text);
    }
  }
  std::string joined;
  for (const auto& t : texts) {
    if (t.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += t;
  }
  return joined;
}

// Gives the content reference in messages_to_gemini_contents something to bind to when a message
// has no content; being null, it yields no parts.
const Json kNull;

// Integers become doubles too, so a max_tokens of 1024 is written as 1024.0.
Json generation_number(const Json& v) {
  return Json(v.get<double>());
}

// The thinking configuration of the request, when it asks for one.
std::optional<Json> thinking_config(const Json& request) {
  const Json* thinking = member(request, "thinking");
  const std::string* type = thinking ? text_of(member(*thinking, "type")) : nullptr;
  if (!type) return std::nullopt;
  Json config = Json::object();
  if (*type == "enabled") {
    const Json* budget = member(*thinking, "budget_tokens");
    // Enabled thinking without a non-negative integer budget yields no configuration at all, not a
    // default one.
    if (!budget || !budget->is_number_unsigned()) return std::nullopt;
    config["thinkingBudget"] = budget->get<std::uint64_t>();
    return config;
  }
  // The level comes from the effort in output_config, trimmed and lowercased, so " High " becomes
  // "high"; a missing or blank effort also means "high".
  if (*type == "adaptive" || *type == "auto") {
    std::string level;
    const Json* output = member(request, "output_config");
    if (const std::string* effort = output ? text_of(member(*output, "effort")) : nullptr)
      level = common::ascii::lower(common::utf8::trim_white_space(*effort));
    config["thinkingLevel"] = level.empty() ? std::string("high") : level;
    return config;
  }
  // Other types, such as "disabled", send no thinking configuration.
  return std::nullopt;
}

Json safety_settings() {
  Json out = Json::array();
  // Spelling out std::pair on the first entry fixes the element type for the bare brace lists that
  // follow.
  for (const auto& [category, threshold] : {std::pair{"HARM_CATEGORY_HARASSMENT", "OFF"},
                                            {"HARM_CATEGORY_HATE_SPEECH", "OFF"},
                                            {"HARM_CATEGORY_SEXUALLY_EXPLICIT", "OFF"},
                                            {"HARM_CATEGORY_DANGEROUS_CONTENT", "OFF"},
                                            {"HARM_CATEGORY_CIVIC_INTEGRITY", "BLOCK_NONE"}}) {
    Json s = Json::object();
    s["category"] = category;
    s["threshold"] = threshold;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Declarations, calls, results and the allowed name all pass through here, as do the names in
// answers, so one tool name comes out the same wherever it appears.
std::string clean_function_name(std::string_view name) {
  return openai_ingress::sanitize_tool_name(name);
}

std::vector<Json> text_parts_of(std::string_view text) {
  if (!non_blank(text)) return {};
  return {text_part(text)};
}

// Works in two passes: each message first becomes at most one entry, then neighbouring user
// entries are joined. The trailing-call check sits between them and sees the entries before
// joining.
common::Result<std::vector<Json>> messages_to_gemini_contents(ToolUseIndex& index,
                                                              const Json& messages) {
  std::vector<Json> entries;
  for (const auto& message : messages) {
    const std::string* role = text_of(member(message, "role"));
    if (!role) continue;
    const Json* found = member(message, "content");
    const Json& content = found ? *found : kNull;
    // An instruction in the middle of the conversation keeps its place as a tagged user entry. It
    // leaves the pending ids alone, so a user message after it can still answer the calls before
    // it.
    if (*role == "system" || *role == "developer") {
      const std::string joined = system_reminder(&content);
      if (non_blank(joined))
        entries.push_back(
            entry("user", {text_part("<system-reminder>\n" + joined + "\n</system-reminder>")}));
      continue;
    }
    Json ordered;
    const Json* blocks = &content;
    if (*role == "user") {
      // Each user message uses up the pending ids, whether or not it answers them, so they never
      // reach a later one. The explicit clear is needed because a moved-from vector has no
      // guaranteed content.
      const std::vector<std::string> pending = std::move(index.pending_ids);
      index.pending_ids.clear();
      if (!pending.empty() && content.is_array()) {
        // Declared outside this branch because `blocks` points at it for the rest of the
        // iteration.
        ordered = results_in_call_order(content, pending);
        blocks = &ordered;
      }
    }
    std::vector<Json> parts;
    if (const std::string* s = text_of(blocks)) {
      parts = text_parts_of(*s);
    } else if (blocks->is_array()) {
      for (const auto& block : *blocks) {
        DORV_TRY(block_parts(block, *role == "assistant", index, parts));
      }
    }
    if (*role == "user") texts_before_results(parts);
    // Any role other than assistant is sent as "user". A message with no parts left makes no
    // entry, which can bring two user entries side by side.
    if (!parts.empty()) entries.push_back(entry(*role == "assistant" ? "model" : "user", parts));
  }
  // A trailing unanswered call is left out; Gemini refuses a conversation that ends in one.
  if (!entries.empty() && entries.back()["role"] == "model") {
    const auto& parts = entries.back()["parts"];
    // The whole entry goes, including any text next to the call.
    if (std::any_of(parts.begin(), parts.end(),
                    [](const Json& p) { return has_key(p, "functionCall"); }))
      entries.pop_back();
  }
  std::vector<Json> out;
  for (auto& e : entries) {
    if (!e["parts"].is_array() || e["parts"].empty()) continue;
    // Joins runs of user entries only; consecutive model entries stay separate.
    if (e["role"] == "user" && !out.empty() && out.back()["role"] == "user") {
      std::vector<Json> joined = out.back()["parts"].get<std::vector<Json>>();
      for (auto& p : e["parts"]) joined.push_back(std::move(p));
      // Sorted again because joining can put a text behind a result: [result] followed by
      // [reminder] becomes [reminder, result].
      texts_before_results(joined);
      out.back()["parts"] = Json(std::move(joined));
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string GeminiRequestError::message() const {
  switch (kind) {
    case K::NotAnObject:
      return "the request body is not a JSON object";
    case K::NoModel:
      return "the request names no model";
    case K::NoMessages:
      return "the request carries no messages";
    case K::UnsupportedPart:
      return "cannot translate " + part + " to a Gemini part";
  }
  return {};
}

// Checks run in a fixed order, body, model, messages, then blocks, and the first failure is
// reported: a body with neither model nor messages gives NoModel.
common::Result<Json, GeminiRequestError> translate_gemini_request(std::string_view model_override,
                                                                  std::string_view body) {
  const auto fail = [](K kind, std::string part = {}) {
    return std::unexpected(GeminiRequestError{kind, std::move(part)});
  };
  // With exceptions turned off, malformed JSON comes back as a discarded value, tested on the next
  // line.
  const Json request = Json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return fail(K::NotAnObject);
  std::string model(model_override);
  if (model.empty()) {
    if (const std::string* m = text_of(member(request, "model"))) model = *m;
  }
  if (model.empty()) return fail(K::NoModel);
  const Json* messages = member(request, "messages");
  if (!messages || !messages->is_array() || messages->empty()) return fail(K::NoMessages);
  ToolUseIndex index;
  auto contents = messages_to_gemini_contents(index, *messages);
  if (!contents) return fail(K::UnsupportedPart, contents.error().message());

  Json out = Json::object();
  out["model"] = model;
  out["contents"] = Json(std::move(*contents));

  // Unlike message content, system blocks that are not text are skipped instead of failing the
  // request.
  std::vector<Json> system;
  const Json* sys = member(request, "system");
  if (const std::string* s = text_of(sys)) {
    system = text_parts_of(*s);
  } else if (sys && sys->is_array()) {
    for (const auto& b : *sys) {
      const std::string* t = text_of(member(b, "type"));
      const std::string* text = text_of(member(b, "text"));
      if (t && *t == "text" && text && non_blank(*text)) system.push_back(text_part(*text));
    }
  }
  if (!system.empty()) {
    Json instruction = Json::object();
    instruction["role"] = "user";
    instruction["parts"] = Json(std::move(system));
    out["systemInstruction"] = std::move(instruction);
  }

  bool any_strict = false;
  Json declarations = Json::array();
  if (const Json* tools = member(request, "tools"); tools && tools->is_array()) {
    for (const auto& tool : *tools) {
      const Json* strict = member(tool, "strict");
      if (strict && strict->is_boolean() && strict->get<bool>()) any_strict = true;
      const Json* schema = member(tool, "input_schema");
      // A tool without an object schema is not declared, though its strict flag has already been
      // counted.
      if (!schema || !schema->is_object()) continue;
      Json d = Json::object();
      const std::string* name = text_of(member(tool, "name"));
      d["name"] = clean_function_name(name ? *name : std::string());
      if (const std::string* description = text_of(member(tool, "description")))
        d["description"] = *description;
      d["parametersJsonSchema"] = *schema;
      declarations.push_back(std::move(d));
    }
  }
  // Must be computed before the declarations are moved into their group below. Strictness counts
  // only if at least one tool was declared.
  const bool strict_calling = any_strict && !declarations.empty();
  if (!declarations.empty()) {
    Json group = Json::object();
    group["functionDeclarations"] = std::move(declarations);
    out["tools"] = Json::array({std::move(group)});
  }

  // No value means no usable tool_choice. An object without a string type gives an empty string
  // instead, which matches no branch below and leaves the mode unset even with strict tools.
  std::optional<std::string> choice;
  std::string choice_name;
  if (const Json* tc = member(request, "tool_choice")) {
    if (const std::string* s = text_of(tc)) {
      choice = *s;
    } else if (tc->is_object()) {
      const std::string* t = text_of(member(*tc, "type"));
      choice = t ? *t : std::string();
      if (const std::string* n = text_of(member(*tc, "name"))) choice_name = *n;
    }
  }
  std::optional<std::string> mode;
  bool allowed_names = false;
  if (!choice) {
    if (strict_calling) mode = "VALIDATED";
  } else if (*choice == "auto") {
    // One strict tool raises the mode for all of them, as Gemini takes a single mode per request.
    mode = strict_calling ? "VALIDATED" : "AUTO";
  } else if (*choice == "any") {
    mode = "ANY";
  } else if (*choice == "tool") {
    mode = "ANY";
    // A "tool" choice without a name acts like "any".
    allowed_names = !choice_name.empty();
  } else if (*choice == "none") {
    mode = "NONE";
  } else if (*choice == "strict") {
    mode = "VALIDATED";
  }
  if (mode) {
    Json calling = Json::object();
    calling["mode"] = *mode;
    // The name is cleaned just like the declared one, otherwise the two could differ.
    if (allowed_names)
      calling["allowedFunctionNames"] = Json::array({clean_function_name(choice_name)});
    Json config = Json::object();
    config["functionCallingConfig"] = std::move(calling);
    out["toolConfig"] = std::move(config);
  }

  Json generation = Json::object();
  for (const auto& [from, to] : {std::pair{"max_tokens", "maxOutputTokens"},
                                 {"temperature", "temperature"},
                                 {"top_p", "topP"},
                                 {"top_k", "topK"}}) {
    // Members that are absent or not numbers are left out, not reported.
    if (const Json* v = member(request, from); v && v->is_number())
      generation[to] = generation_number(*v);
  }
  if (auto thinking = thinking_config(request)) generation["thinkingConfig"] = std::move(*thinking);
  if (!generation.empty()) out["generationConfig"] = std::move(generation);
  out["safetySettings"] = safety_settings();
  return out;
}

}  // namespace dorv::gemini_ingress
