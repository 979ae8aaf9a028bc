/*
 * Turns the text of one chat request into a Messages request object, or into an error kind that
 * may carry the name of the offending part. translate_chat_request parses the body and writes the
 * plain fields, then translate_chat_messages reads the history into two lists, system blocks and
 * role turns. Turns are merged while they are built, so tool results can be moved to the front of
 * a turn only after the whole history is read. Errors are returned as values through each level,
 * and the first one ends the translation. Output keys appear in the order they are assigned, so
 * moving an assignment changes the serialized request.
 */
#include "gateway/openai_ingress/chat_request.hpp"
#include "gateway/openai_ingress/json_access.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace dorv::openai_ingress {
namespace {

using Err = IngressError;
using K = IngressErrorKind;

// The name matters only for unsupported_part and unsupported_field, the two kinds whose message
// quotes it.
std::unexpected<Err> fail(K kind, std::string name = {}) {
  return std::unexpected(Err{kind, std::move(name)});
}

// Tests the pointer first, so the result of a member lookup can be passed in directly.
bool is_string(const Json* v) {
  return v && v->is_string();
}

Json text_block(std::string_view text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

// Selects what content a message may hold: user admits images, system rejects null content, and
// tool admits null but no images. Assistant messages are read as user.
enum class Reader { system, user, tool };

// Appends one image block to out, or fails without touching out. For "data:image/png;base64,AAAA"
// the header before the comma is "image/png;base64", which gives media_type "image/png" and data
// "AAAA". An http or https URL is passed on as it stands, and nothing is fetched here.
common::Result<void, Err> image_block(const Json& part, std::vector<Json>& out) {
  const Json* image = member(part, "image_url");
  const Json* url_v = image ? member(*image, "url") : nullptr;
  if (!image || !image->is_object() || !is_string(url_v))
    return fail(K::unsupported_part, "image_url");
  const std::string& url = url_v->get_ref<const std::string&>();
  if (url.size() < 5) return fail(K::unsupported_part, "image_url");
  Json block = Json::object();
  block["type"] = "image";
  Json source = Json::object();
  if (url.starts_with("data:")) {
    const std::string_view rest = std::string_view(url).substr(5);
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos) return fail(K::unsupported_part, "image_url");
    const std::string_view header = rest.substr(0, comma);
    // 7 is the length of ";base64"; data URLs in another encoding are refused because the block is
    // labelled base64.
    if (header.size() < 7 || !header.ends_with(";base64"))
      return fail(K::unsupported_part, "image_url");
    source["type"] = "base64";
    source["media_type"] = header.substr(0, header.find(";base64"));
    source["data"] = rest.substr(comma + 1);
  } else if (url.starts_with("http://") || url.starts_with("https://")) {
    source["type"] = "url";
    source["url"] = url;
  } else {
    return fail(K::unsupported_part, "image_url");
  }
  block["source"] = std::move(source);
  out.push_back(std::move(add_cache_control(block, part)));
  return {};
}

// Reads an array of parts in order. One bad part fails the whole array, so blocks already read are
// not returned.
common::Result<std::vector<Json>, Err> read_parts(const Json& parts, Reader reader) {
  std::vector<Json> out;
  for (const auto& part : parts) {
    const Json* type = member(part, "type");
    if (!part.is_object() || !is_string(type)) return fail(K::not_object);
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "text") {
      const Json* text = member(part, "text");
      // A blank text part yields no block, so its cache_control disappears with it. text_blocks
      // copies the text into the block, so the temporary string need not outlive the call.
      for (auto& b : text_blocks(is_string(text) ? text->get_ref<const std::string&>() : ""))
        out.push_back(std::move(add_cache_control(b, part)));
    } else if (t == "image_url" && reader == Reader::user) {
      if (auto r = image_block(part, out); !r) return std::unexpected(r.error());
    } else {
      // Also reached by an image_url part in a system or tool message; the part type goes into the
      // error text.
      return fail(K::unsupported_part, t);
    }
  }
  return out;
}

// Missing content counts as no blocks for each reader, while null content does so for user and
// tool but is an error for system.
common::Result<std::vector<Json>, Err> read_content(const Json& message, Reader reader) {
  const Json* content = member(message, "content");
  if (!content) return std::vector<Json>{};
  if (content->is_null()) {
    if (reader == Reader::system) return fail(K::not_object);
    return std::vector<Json>{};
  }
  if (content->is_string()) return text_blocks(content->get_ref<const std::string&>());
  if (content->is_array()) return read_parts(*content, reader);
  return fail(K::not_object);
}

// Converts an assistant message's calls to tool_use blocks. Entries of another type are skipped
// before their id and name are checked, so only function calls can fail on those.
common::Result<std::vector<Json>, Err> tool_use_blocks(const Json& message) {
  std::vector<Json> out;
  const Json* calls = member(message, "tool_calls");
  if (!calls) return out;
  if (!calls->is_array()) return fail(K::not_object);
  for (const auto& call : *calls) {
    if (!call.is_object()) return fail(K::not_object);
    const Json* type = member(call, "type");
    if (!is_string(type) || *type != "function") continue;
    const Json* function = member(call, "function");
    if (!function || !function->is_object()) return fail(K::not_object);
    const Json* id = member(call, "id");
    if (!is_string(id) || id->get_ref<const std::string&>().empty())
      return fail(K::unsupported_part, "tool_calls.id");
    const Json* name = member(*function, "name");
    if (!is_string(name)) return fail(K::not_object);
    Json input = arguments_input(member(*function, "arguments"));
    Json block = Json::object();
    block["type"] = "tool_use";
    // The id is copied unchanged, as is tool_call_id in a tool message, so that the result still
    // matches its call. The name goes through the same mapping as the declared tools, for the same
    // reason.
    block["id"] = *id;
    block["name"] = sanitize_tool_name(name->get_ref<const std::string&>());
    block["input"] = std::move(input);
    out.push_back(std::move(add_cache_control(block, call)));
  }
  return out;
}

// String content stays a plain string and bypasses text_blocks, so blank output of a tool is kept.
// Array content goes through read_parts, where blank parts drop out and the array may end up with
// no elements.
common::Result<Json, Err> tool_result_content(const Json& message) {
  const Json* content = member(message, "content");
  if (!content || content->is_null()) return Json("");
  if (content->is_string()) return *content;
  if (content->is_array()) {
    auto parts = read_parts(*content, Reader::tool);
    if (!parts) return std::unexpected(parts.error());
    Json out = Json::array();
    for (auto& b : *parts) out.push_back(std::move(b));
    return out;
  }
  return fail(K::not_object);
}

// True for signed and unsigned integers alike, so a caller that needs a non-negative value must
// test for that as well.
bool json_integer(const Json& v) {
  return v.is_number_integer();
}

}  // namespace

std::string IngressError::message() const {
  switch (kind) {
    case K::not_object:
      return "request body is not a JSON object";
    case K::missing_model:
      return "request is missing a model";
    case K::no_messages:
      return "request contains no messages";
    case K::unsupported_part:
      return "content part `" + name + "` has no Anthropic equivalent on this gateway";
    case K::unsupported_field:
      return "request field `" + name + "` cannot be honoured on this gateway";
    case K::no_prompt:
      return "request contains no prompt";
  }
  // Reached only when kind matches none of the cases above.
  return "request body is not a JSON object";
}

// Leaves the target's own value alone when the source has none. Returns the target itself, so
// callers can wrap the call in std::move and move their local block into a list instead of copying
// it.
Json& add_cache_control(Json& target, const Json& source) {
  if (const Json* cc = member(source, "cache_control")) target["cache_control"] = *cc;
  return target;
}

// Works per character, not per byte: "é" takes two bytes in UTF-8 but becomes a single "_", and
// "get weather" becomes "get_weather". Each step reads at least one byte and writes exactly one,
// so the result is no longer than the input.
std::string map_tool_characters(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (common::ascii::is_alnum(static_cast<char>(c)) || c == '_' || c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    const std::size_t len = common::utf8::sequence_length(name, i);
    // A reported length of 0 still advances one byte; without that the loop would not end.
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string sanitize_tool_name(std::string_view name) {
  std::string out = map_tool_characters(name);
  // The mapped name is plain ASCII by now, so cutting at 64 bytes cannot split a character.
  if (out.size() > 64) out.resize(64);
  return out;
}

Json arguments_input(const Json* args) {
  if (args && args->is_string()) {
    // The false argument makes the parser return a discarded value instead of throwing. Text that
    // parses to something other than an object, such as "[1]", falls through to the empty object
    // too.
    auto parsed = Json::parse(args->get_ref<const std::string&>(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  } else if (args && args->is_object()) {
    return *args;
  }
  return Json::object();
}

// Trimming only decides whether the text is blank; the block keeps the original text with its
// outer white space.
std::vector<Json> text_blocks(std::string_view text) {
  if (common::utf8::trim_white_space(text).empty()) return {};
  return {text_block(text)};
}

// Keeps two rules for the turn list: no turn is added without blocks, and neighbouring turns
// differ in role. Two tool messages followed by a user message therefore become one user turn
// holding two tool_result blocks and the text. A message that yields no blocks leaves no trace, so
// the turns around it can merge.
void push_turn(std::vector<IngressTurn>& turns, std::string_view role, std::vector<Json> blocks) {
  if (blocks.empty()) return;
  if (!turns.empty() && turns.back().role == role) {
    for (auto& b : blocks) turns.back().content.push_back(std::move(b));
    return;
  }
  turns.push_back(IngressTurn{std::string(role), std::move(blocks)});
}

// Blocks ahead of the conversation go to the system list. Later ones must keep their place in the
// history, so they join it as user content, with tags marking them off from what the user wrote:
// "Be brief" becomes "<system-reminder>Be brief</system-reminder>".
void place_system_blocks(bool leading, std::vector<Json> blocks, std::vector<Json>& system,
                         std::vector<IngressTurn>& turns) {
  if (leading) {
    for (auto& b : blocks) system.push_back(std::move(b));
    return;
  }
  for (auto& b : blocks) {
    if (const Json* t = member(b, "text"); is_string(t)) {
      b["text"] = "<system-reminder>" + t->get<std::string>() + "</system-reminder>";
    }
  }
  push_turn(turns, "user", std::move(blocks));
}

// A text detail needs a non-empty signature, while its text may be empty. Details of another type,
// or lacking a required member, give null.
Json block_from_reasoning_detail(const Json& detail) {
  const Json* type = member(detail, "type");
  if (!is_string(type)) return nullptr;
  if (*type == "reasoning.text") {
    const Json* sig = member(detail, "signature");
    const Json* text = member(detail, "text");
    if (!is_string(sig) || sig->get_ref<const std::string&>().empty() || !is_string(text))
      return nullptr;
    Json b = Json::object();
    b["type"] = "thinking";
    b["thinking"] = *text;
    b["signature"] = *sig;
    return b;
  }
  if (*type == "reasoning.encrypted") {
    const Json* data = member(detail, "data");
    if (!is_string(data)) return nullptr;
    Json b = Json::object();
    b["type"] = "redacted_thinking";
    b["data"] = *data;
    return b;
  }
  return nullptr;
}

// Unusable details are dropped without an error, and the rest keep their order.
std::vector<Json> collect_reasoning_blocks(const Json* details) {
  std::vector<Json> out;
  if (!details || !details->is_array()) return out;
  for (const auto& d : *details) {
    Json b = block_from_reasoning_detail(d);
    if (!b.is_null()) out.push_back(std::move(b));
  }
  return out;
}

// Appends to system and turns as it goes, so after an error both may hold blocks from earlier
// messages and should be discarded. With the roles system, user, system, the first message lands
// in system and the last is appended to the user turn as a reminder.
common::Result<void, IngressError> translate_chat_messages(const Json& messages,
                                                           std::vector<Json>& system,
                                                           std::vector<IngressTurn>& turns) {
  bool leading = true;
  for (const auto& message : messages) {
    const Json* role_v = member(message, "role");
    if (!message.is_object() || !is_string(role_v)) return fail(K::not_object);
    const std::string& role = role_v->get_ref<const std::string&>();
    if (role == "system" || role == "developer") {
      auto blocks = read_content(message, Reader::system);
      if (!blocks) return std::unexpected(blocks.error());
      place_system_blocks(leading, std::move(*blocks), system, turns);
    } else if (role == "user") {
      auto blocks = read_content(message, Reader::user);
      if (!blocks) return std::unexpected(blocks.error());
      push_turn(turns, "user", std::move(*blocks));
      // Cleared even if the message gave no blocks: its position, not its content, ends the
      // leading system section.
      leading = false;
    } else if (role == "assistant") {
      // The blocks of an assistant turn are laid down as reasoning, then text, then tool calls.
      std::vector<Json> blocks = collect_reasoning_blocks(member(message, "reasoning_details"));
      // The user reader accepts null content, which is common in messages that carry only tool
      // calls.
      auto text = read_content(message, Reader::user);
      if (!text) return std::unexpected(text.error());
      for (auto& b : *text) blocks.push_back(std::move(b));
      auto calls = tool_use_blocks(message);
      if (!calls) return std::unexpected(calls.error());
      for (auto& b : *calls) blocks.push_back(std::move(b));
      push_turn(turns, "assistant", std::move(blocks));
      leading = false;
    } else if (role == "tool") {
      const Json* id = member(message, "tool_call_id");
      if (!is_string(id) || id->get_ref<const std::string&>().empty())
        return fail(K::unsupported_part, "tool_call_id");
      auto content = tool_result_content(message);
      if (!content) return std::unexpected(content.error());
      Json block = Json::object();
      block["type"] = "tool_result";
      block["tool_use_id"] = *id;
      block["content"] = std::move(*content);
      // Filled with push_back because an initializer list would copy the block.
      std::vector<Json> one;
      one.push_back(std::move(add_cache_control(block, message)));
      push_turn(turns, "user", std::move(one));
      leading = false;
    } else {
      return fail(K::unsupported_part, "role:" + role);
    }
  }
  return {};
}

Json turns_to_json(const std::vector<IngressTurn>& turns) {
  Json out = Json::array();
  for (const auto& t : turns) {
    Json turn = Json::object();
    turn["role"] = t.role;
    Json content = Json::array();
    for (const auto& b : t.content) content.push_back(b);
    turn["content"] = std::move(content);
    out.push_back(std::move(turn));
  }
  return out;
}

// Messages expects tool results at the start of a user turn, but merging can put text ahead of
// them: [text, result A, result B] becomes [result A, result B, text]. The partition has to be
// stable to keep the order within both groups.
void tool_results_first(std::vector<IngressTurn>& turns) {
  for (auto& t : turns) {
    if (t.role != "user" || t.content.size() < 2) continue;
    std::stable_partition(t.content.begin(), t.content.end(), [](const Json& b) {
      const Json* type = member(b, "type");
      return is_string(type) && *type == "tool_result";
    });
  }
}

// Null means that no choice is sent, which is also the outcome for unknown words and malformed
// objects. A named function becomes {"type":"tool","name":...}, and "required" becomes "any", the
// Messages word for having to call some tool.
Json translate_tool_choice(const Json* choice) {
  const auto typed = [](const char* type) {
    Json c = Json::object();
    c["type"] = type;
    return c;
  };
  if (!choice) return nullptr;
  if (choice->is_string()) {
    if (*choice == "auto") return typed("auto");
    if (*choice == "none") return typed("none");
    if (*choice == "required") return typed("any");
    return nullptr;
  }
  if (!choice->is_object()) return nullptr;
  const Json* type = member(*choice, "type");
  if (!is_string(type)) return nullptr;
  if (*type == "auto") return typed("auto");
  if (*type == "none") return typed("none");
  if (*type == "any" || *type == "required") return typed("any");
  if (*type == "function") {
    const Json* function = member(*choice, "function");
    const Json* name = function ? member(*function, "name") : nullptr;
    // The name may also sit directly on the choice object instead of under "function".
    if (!is_string(name)) name = member(*choice, "name");
    if (!is_string(name)) return nullptr;
    Json c = typed("tool");
    c["name"] = sanitize_tool_name(name->get_ref<const std::string&>());
    return c;
  }
  return nullptr;
}

// Parses without exceptions, so malformed JSON ends as not_object. Optional fields with an
// unusable type are mostly left out or given a default, while a bad model, history or tool list
// fails the request.
common::Result<Json, IngressError> translate_chat_request(std::string_view body) {
  auto req = Json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return fail(K::not_object);
  const Json* model_v = member(req, "model");
  if (!is_string(model_v)) return fail(K::missing_model);
  const std::string_view model =
      common::utf8::trim_white_space(model_v->get_ref<const std::string&>());
  if (model.empty()) return fail(K::missing_model);

  Json out = Json::object();
  out["model"] = model;
  // max_completion_tokens wins by being present, even if its value is unusable. Only a positive
  // integer replaces the default, so 0, -5 and 1.5 all give 32000.
  const Json* max = member(req, "max_completion_tokens");
  if (!max) max = member(req, "max_tokens");
  std::uint64_t max_tokens = 32000;
  if (max && json_integer(*max)) {
    if (max->is_number_unsigned() && max->get<std::uint64_t>() > 0)
      max_tokens = max->get<std::uint64_t>();
  }
  out["max_tokens"] = max_tokens;
  for (const char* key : {"top_p", "temperature"}) {
    // Read as a double, so an integer 1 is written out as 1.0.
    if (const Json* v = member(req, key); v && v->is_number()) out[key] = v->get<double>();
  }
  // A single string becomes a one-element list. Non-string entries are dropped, and the field is
  // omitted if none remain: ["a", 3] gives ["a"].
  if (const Json* stop = member(req, "stop")) {
    if (stop->is_string()) {
      out["stop_sequences"] = Json::array({*stop});
    } else if (stop->is_array()) {
      Json seqs = Json::array();
      for (const auto& s : *stop)
        if (s.is_string()) seqs.push_back(s);
      if (!seqs.empty()) out["stop_sequences"] = std::move(seqs);
    }
  }
  const Json* stream = member(req, "stream");
  out["stream"] = stream && stream->is_boolean() && stream->get<bool>();
  if (const Json* effort = member(req, "reasoning_effort"); is_string(effort)) {
    // " High " becomes "high". Words other than "none" are passed on without being checked against
    // a list.
    const std::string e =
        common::ascii::lower(common::utf8::trim_white_space(effort->get_ref<const std::string&>()));
    if (!e.empty() && e != "none") {
      Json config = Json::object();
      config["effort"] = e;
      out["output_config"] = std::move(config);
    }
  }
  const Json* messages = member(req, "messages");
  if (!messages || !messages->is_array()) return fail(K::no_messages);
  std::vector<Json> system;
  std::vector<IngressTurn> turns;
  if (auto r = translate_chat_messages(*messages, system, turns); !r)
    return std::unexpected(r.error());
  // Has to follow the whole history, because a later message can still add a tool result to an
  // existing turn.
  tool_results_first(turns);
  // With system blocks but no turns, one user turn is added so that messages is not an empty
  // array. With neither, there is nothing to send.
  if (turns.empty()) {
    if (system.empty()) return fail(K::no_messages);
    turns.push_back(IngressTurn{"user", {text_block("")}});
  }
  if (!system.empty()) {
    Json s = Json::array();
    for (auto& b : system) s.push_back(std::move(b));
    out["system"] = std::move(s);
  }
  out["messages"] = turns_to_json(turns);

  const Json* tools = member(req, "tools");
  // tool_choice and parallel_tool_calls are handled further down, so a request without tools
  // leaves both out. The same holds when no function tool is left after the loop.
  if (!tools) return out;
  if (!tools->is_array()) return fail(K::not_object);
  Json declared = Json::array();
  for (const auto& tool : *tools) {
    if (!tool.is_object()) return fail(K::not_object);
    const Json* type = member(tool, "type");
    if (!is_string(type) || *type != "function") continue;
    const Json* function = member(tool, "function");
    if (!function || !function->is_object()) return fail(K::not_object);
    const Json* name = member(*function, "name");
    if (!is_string(name)) return fail(K::not_object);
    Json d = Json::object();
    d["name"] = sanitize_tool_name(name->get_ref<const std::string&>());
    const Json* description = member(*function, "description");
    d["description"] = is_string(description) ? *description : Json("");
    if (const Json* params = member(*function, "parameters")) {
      d["input_schema"] = *params;
    } else {
      // Messages requires an input schema, so a function without parameters gets an object schema
      // with no properties.
      Json schema = Json::object();
      schema["type"] = "object";
      schema["properties"] = Json::object();
      d["input_schema"] = std::move(schema);
    }
    // A strict on the function hides the one on the tool even when it is not a boolean; in that
    // case neither is written.
    if (const Json* strict = member(*function, "strict")) {
      if (strict->is_boolean()) d["strict"] = *strict;
    } else if (const Json* own = member(tool, "strict"); own && own->is_boolean()) {
      d["strict"] = *own;
    }
    // The order sets precedence: the second call overwrites the first, so the tool's cache_control
    // wins over the function's.
    add_cache_control(d, *function);
    add_cache_control(d, tool);
    declared.push_back(std::move(d));
  }
  if (declared.empty()) return out;
  out["tools"] = std::move(declared);
  Json choice = translate_tool_choice(member(req, "tool_choice"));
  // Only an explicit false matters. The flag lives inside the choice object, so a missing choice
  // is first made "auto"; "none" is left alone because it permits no calls. "required" with false
  // gives {"type":"any","disable_parallel_tool_use":true}.
  if (const Json* parallel = member(req, "parallel_tool_calls");
      parallel && parallel->is_boolean() && !parallel->get<bool>()) {
    if (choice.is_null()) {
      choice = Json::object();
      choice["type"] = "auto";
    }
    if (choice["type"] != "none") choice["disable_parallel_tool_use"] = true;
  }
  if (!choice.is_null()) out["tool_choice"] = std::move(choice);
  return out;
}

}  // namespace dorv::openai_ingress
