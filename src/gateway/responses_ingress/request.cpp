#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"
#include "gateway/openai_ingress/json_access.hpp"
#include "gateway/responses_ingress/responses.hpp"

namespace dorv::responses_ingress {
namespace {

using K = openai_ingress::IngressErrorKind;
using openai_ingress::add_cache_control;
using openai_ingress::push_turn;

std::unexpected<IngressError> fail(K kind, std::string name = {}) {
  return std::unexpected(IngressError{kind, std::move(name)});
}

using openai_ingress::member;
const std::string* string_member(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool blank(std::string_view s) {
  return common::utf8::trim_white_space(s).empty();
}

void push_text(std::vector<Json>& out, const std::string* text, const Json& part) {
  if (!text || blank(*text)) return;
  Json b = text_block(*text);
  out.push_back(std::move(add_cache_control(b, part)));
}

Json base64_source(const char* type, std::string media_type, std::string data) {
  Json block = Json::object();
  block["type"] = type;
  Json source = Json::object();
  source["type"] = "base64";
  source["media_type"] = std::move(media_type);
  source["data"] = std::move(data);
  block["source"] = std::move(source);
  return block;
}

common::Result<void, IngressError> system_item(const Json& item, bool leading,
                                               std::vector<Json>& system,
                                               std::vector<IngressTurn>& turns) {
  std::vector<Json> blocks;
  const Json* content = member(item, "content");
  if (content && content->is_string()) {
    if (!blank(content->get_ref<const std::string&>()))
      blocks.push_back(text_block(content->get_ref<const std::string&>()));
  } else if (content && content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object()) return fail(K::not_object);
      const std::string* type = string_member(part, "type");
      if (!type || (*type != "text" && *type != "input_text" && *type != "output_text"))
        return fail(K::unsupported_part, "system-part:" + (type ? *type : std::string()));
      push_text(blocks, string_member(part, "text"), part);
    }
  } else if (content && !content->is_null()) {
    return fail(K::not_object);
  }
  openai_ingress::place_system_blocks(leading, std::move(blocks), system, turns);
  return {};
}

common::Result<void, IngressError> message_item(const Json& item, std::vector<IngressTurn>& turns) {
  const Json* content = member(item, "content");
  if (!content || content->is_null()) return {};
  if (content->is_string()) {
    const std::string& text = content->get_ref<const std::string&>();
    if (blank(text)) return {};
    const std::string* role = string_member(item, "role");
    push_turn(turns, role && *role == "assistant" ? "assistant" : "user", {text_block(text)});
    return {};
  }
  if (!content->is_array()) return fail(K::not_object);
  std::vector<Json> blocks;
  std::string role;
  for (const auto& part : *content) {
    if (!part.is_object()) return fail(K::not_object);
    const std::string* type = string_member(part, "type");
    if (!type) return fail(K::unsupported_part, "item-part:");
    const std::size_t before = blocks.size();
    std::string implied = "user";
    if (*type == "text" || *type == "output_text") {
      push_text(blocks, string_member(part, "text"), part);
      implied = "assistant";
    } else if (*type == "refusal") {
      push_text(blocks, string_member(part, "refusal"), part);
      implied = "assistant";
    } else if (*type == "input_text") {
      push_text(blocks, string_member(part, "text"), part);
    } else if (*type == "input_image") {
      Json b = image_part_to_block(part);
      if (!b.is_null()) blocks.push_back(std::move(add_cache_control(b, part)));
    } else if (*type == "input_file") {
      const std::string* data = string_member(part, "file_data");
      if (data && !data->empty()) {
        auto url = parse_data_url(*data);
        Json b = url ? base64_source("document", url->media_type, url->data)
                     : base64_source("document", "application/octet-stream", *data);
        blocks.push_back(std::move(add_cache_control(b, part)));
      }
    } else {
      return fail(K::unsupported_part, "item-part:" + *type);
    }
    if (role.empty() && blocks.size() > before) role = implied;
  }
  if (!blocks.empty()) push_turn(turns, role, std::move(blocks));
  return {};
}

void reasoning_item(const Json& item, std::vector<IngressTurn>& turns) {
  std::string text;
  if (const Json* summary = member(item, "summary"); summary && summary->is_array())
    text = concat_text_fields(*summary);
  if (blank(text)) {
    text.clear();
    if (const Json* content = member(item, "content"); content && content->is_array())
      text = concat_text_fields(*content);
  }
  if (blank(text)) return;
  const std::string* encrypted = string_member(item, "encrypted_content");
  Json block;
  if (encrypted && !encrypted->empty()) {
    block = Json::object();
    block["type"] = "thinking";
    block["thinking"] = text;
    block["signature"] = *encrypted;
  } else {
    block = text_block(text);
  }
  push_turn(turns, "assistant", {std::move(block)});
}

common::Result<void, IngressError> call_item(const Json& item, bool custom,
                                             std::set<std::string>& call_ids,
                                             std::vector<IngressTurn>& turns) {
  const std::string* name = string_member(item, "name");
  if (!name) return fail(K::unsupported_part, "call-without-name");
  std::string id;
  if (const Json* v = member(item, "call_id")) {
    id = v->is_string() ? v->get<std::string>() : "";
  } else if (const Json* v2 = member(item, "id")) {
    id = v2->is_string() ? v2->get<std::string>() : "";
  }
  id = id.empty() ? std::string("call_unknown") : openai_ingress::map_tool_characters(id);
  Json input = Json::object();
  if (custom) {
    const std::string* text = string_member(item, "input");
    input["input"] = text ? *text : std::string();
  } else {
    input = openai_ingress::arguments_input(member(item, "arguments"));
  }
  Json block = Json::object();
  block["type"] = "tool_use";
  block["id"] = id;
  block["name"] = openai_ingress::sanitize_tool_name(*name);
  block["input"] = std::move(input);
  add_cache_control(block, item);
  call_ids.insert(id);
  push_turn(turns, "assistant", {std::move(block)});
  return {};
}

common::Result<void, IngressError> output_item(const Json& item,
                                               const std::set<std::string>& call_ids,
                                               std::vector<IngressTurn>& turns) {
  std::string call_id;
  if (const std::string* c = string_member(item, "call_id"))
    call_id = std::string(common::utf8::trim_white_space(*c));
  auto content = tool_output_content(member(item, "output"));
  if (!content) return std::unexpected(content.error());
  const std::string mapped = openai_ingress::map_tool_characters(call_id);
  if (!call_id.empty() && call_ids.contains(mapped)) {
    Json block = Json::object();
    block["type"] = "tool_result";
    block["tool_use_id"] = mapped;
    const std::string* status = string_member(item, "status");
    if (status && common::ascii::iequals(common::utf8::trim_white_space(*status), "incomplete"))
      block["is_error"] = true;
    block["content"] = std::move(*content);
    add_cache_control(block, item);
    push_turn(turns, "user", {std::move(block)});
    return {};
  }
  std::vector<Json> blocks;
  if (content->is_string()) {
    if (!blank(content->get_ref<const std::string&>()))
      blocks.push_back(text_block(content->get_ref<const std::string&>()));
  } else {
    for (auto& b : *content) blocks.push_back(std::move(b));
  }
  push_turn(turns, "user", std::move(blocks));
  return {};
}

}  // namespace

Json text_block(std::string_view text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

std::optional<DataUrl> parse_data_url(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("data:")) return std::nullopt;
  const std::string_view rest = text.substr(5);
  const auto at = rest.find(";base64,");
  if (at == std::string_view::npos) return std::nullopt;
  DataUrl out{std::string(rest.substr(0, at)), std::string(rest.substr(at + 8))};
  if (out.media_type.empty()) out.media_type = "application/octet-stream";
  if (out.data.empty()) return std::nullopt;
  return out;
}

Json image_part_to_block(const Json& part) {
  const std::string* address = string_member(part, "image_url");
  if (!address) address = string_member(part, "url");
  if (!address || address->empty()) return nullptr;
  if (auto url = parse_data_url(*address))
    return base64_source("image", std::move(url->media_type), std::move(url->data));
  Json block = Json::object();
  block["type"] = "image";
  Json source = Json::object();
  source["type"] = "url";
  source["url"] = *address;
  block["source"] = std::move(source);
  return block;
}

std::string concat_text_fields(const Json& list) {
  std::string out;
  for (const auto& e : list)
    if (const std::string* t = string_member(e, "text")) out += *t;
  return out;
}

common::Result<Json, IngressError> tool_output_content(const Json* output) {
  if (!output || output->is_null() || output->is_boolean() || output->is_number()) return Json("");
  if (output->is_string()) return *output;
  if (output->is_object()) return Json(openai_ingress::compact(*output));
  Json blocks = Json::array();
  for (const auto& e : *output) {
    if (!e.is_object()) return fail(K::not_object);
    const std::string* type = string_member(e, "type");
    Json block;
    if (type && (*type == "text" || *type == "input_text" || *type == "output_text")) {
      if (const std::string* t = string_member(e, "text")) block = text_block(*t);
    } else if (type && *type == "input_image") {
      block = image_part_to_block(e);
    } else {
      return fail(K::unsupported_part, "tool-output:" + (type ? *type : std::string()));
    }
    if (!block.is_null()) blocks.push_back(std::move(add_cache_control(block, e)));
  }
  return blocks;
}

common::Result<void, IngressError> translate_input_items(const Json& items,
                                                         std::vector<Json>& system,
                                                         std::vector<IngressTurn>& turns) {
  bool leading = true;
  std::set<std::string> call_ids;
  for (const auto& item : items) {
    if (!item.is_object()) return fail(K::not_object);
    const std::string* role = string_member(item, "role");
    if (role && (*role == "system" || *role == "developer")) {
      if (auto r = system_item(item, leading, system, turns); !r) return r;
      continue;
    }
    leading = false;
    const std::string* type_v = string_member(item, "type");
    const std::string kind = type_v && !type_v->empty() ? *type_v : "message";
    common::Result<void, IngressError> r{};
    if (kind == "message") {
      r = message_item(item, turns);
    } else if (kind == "reasoning") {
      reasoning_item(item, turns);
    } else if (kind == "function_call" || kind == "custom_tool_call") {
      r = call_item(item, kind == "custom_tool_call", call_ids, turns);
    } else if (kind == "function_call_output" || kind == "custom_tool_call_output") {
      r = output_item(item, call_ids, turns);
    } else if (kind != "additional_tools") {
      const std::string line =
          "resolves->claude: dropped input item of unmapped type `" + kind + "`\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (!r) return r;
  }
  return {};
}

common::Result<Json, IngressError> responses_request_to_messages(std::string_view body) {
  auto req = Json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return fail(K::not_object);
  const std::string* model_v = string_member(req, "model");
  const std::string_view model =
      model_v ? common::utf8::trim_white_space(*model_v) : std::string_view();
  if (model.empty()) return fail(K::missing_model);
  Json out = Json::object();
  out["model"] = model;
  std::uint64_t max_tokens = 32000;
  if (const Json* m = member(req, "max_output_tokens");
      m && m->is_number_unsigned() && m->get<std::uint64_t>() > 0)
    max_tokens = m->get<std::uint64_t>();
  out["max_tokens"] = max_tokens;
  const Json* stream = member(req, "stream");
  out["stream"] = stream && stream->is_boolean() && stream->get<bool>();
  for (const char* key : {"temperature", "top_p"}) {
    if (const Json* v = member(req, key); v && v->is_number()) out[key] = v->get<double>();
  }
  if (const Json* reasoning = member(req, "reasoning")) {
    if (const std::string* effort = string_member(*reasoning, "effort")) {
      const std::string e = common::ascii::lower(common::utf8::trim_white_space(*effort));
      if (!e.empty() && e != "none") {
        Json config = Json::object();
        config["effort"] = e;
        out["output_config"] = std::move(config);
      }
    }
  }
  std::vector<Json> system;
  std::vector<IngressTurn> turns;
  if (const std::string* instructions = string_member(req, "instructions");
      instructions && !blank(*instructions))
    system.push_back(text_block(*instructions));
  if (const Json* input = member(req, "input")) {
    if (input->is_array()) {
      if (auto r = translate_input_items(*input, system, turns); !r)
        return std::unexpected(r.error());
    } else if (input->is_string()) {
      if (!blank(input->get_ref<const std::string&>()))
        push_turn(turns, "user", {text_block(input->get_ref<const std::string&>())});
    } else if (!input->is_null()) {
      return fail(K::not_object);
    }
  }
  // A call whose result was never recorded gets an error result, so the upstream sees each
  // call answered.
  std::set<std::string> answered;
  for (const auto& t : turns)
    for (const auto& b : t.content)
      if (const std::string* type = string_member(b, "type"); type && *type == "tool_result")
        if (const std::string* id = string_member(b, "tool_use_id")) answered.insert(*id);
  std::vector<Json> repairs;
  for (const auto& t : turns)
    for (const auto& b : t.content)
      if (const std::string* type = string_member(b, "type"); type && *type == "tool_use")
        if (const std::string* id = string_member(b, "id"); id && !answered.contains(*id)) {
          Json r = Json::object();
          r["type"] = "tool_result";
          r["tool_use_id"] = *id;
          r["is_error"] = true;
          r["content"] = "the tool call was interrupted before a result was recorded";
          repairs.push_back(std::move(r));
        }
  if (!repairs.empty()) turns.push_back(IngressTurn{"user", std::move(repairs)});
  openai_ingress::tool_results_first(turns);
  if (turns.empty()) {
    if (system.empty()) return fail(K::no_messages);
    turns.push_back(IngressTurn{"user", {text_block("")}});
  }
  if (!system.empty()) {
    Json s = Json::array();
    for (auto& b : system) s.push_back(std::move(b));
    out["system"] = std::move(s);
  }
  out["messages"] = openai_ingress::turns_to_json(turns);

  Json tools = Json::array();
  std::set<std::string> names;
  if (const Json* list = member(req, "tools"); list && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_object()) return fail(K::not_object);
      const std::string* kind_v = string_member(entry, "type");
      const std::string kind = kind_v ? *kind_v : "function";
      Json tool = Json::object();
      if (kind == "function") {
        const Json* nested = member(entry, "function");
        const Json& def = nested && nested->is_object() ? *nested : entry;
        const std::string* name = string_member(def, "name");
        if (!name) continue;
        tool["name"] = openai_ingress::sanitize_tool_name(*name);
        const std::string* description = string_member(def, "description");
        tool["description"] = description ? *description : std::string();
        const Json* params = member(def, "parameters");
        if (params && params->is_object()) {
          tool["input_schema"] = *params;
        } else {
          Json schema = Json::object();
          schema["type"] = "object";
          schema["properties"] = Json::object();
          tool["input_schema"] = std::move(schema);
        }
        add_cache_control(tool, def);
        add_cache_control(tool, entry);
      } else if (kind == "custom") {
        const std::string* name = string_member(entry, "name");
        if (!name) return fail(K::unsupported_part, "custom-tool-without-name");
        tool["name"] = openai_ingress::sanitize_tool_name(*name);
        const std::string* description = string_member(entry, "description");
        tool["description"] = description ? *description : std::string();
        tool["input_schema"] = Json::parse(
            R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"]})");
        add_cache_control(tool, entry);
      } else {
        return fail(K::unsupported_part, "tool:" + kind);
      }
      names.insert(tool["name"].get<std::string>());
      tools.push_back(std::move(tool));
    }
  }
  if (tools.empty()) return out;
  out["tools"] = std::move(tools);
  Json choice;
  if (const Json* c = member(req, "tool_choice")) {
    if (c->is_string()) {
      if (*c == "auto") choice = Json::parse(R"({"type":"auto"})");
      if (*c == "required") choice = Json::parse(R"({"type":"any"})");
    } else if (c->is_object()) {
      const std::string* type = string_member(*c, "type");
      if (!type || *type != "none") {
        const std::string* name = string_member(*c, "name");
        for (const char* inner : {"function", "custom"}) {
          if (name) break;
          if (const Json* o = member(*c, inner)) name = string_member(*o, "name");
        }
        if (name) {
          const std::string clean = openai_ingress::sanitize_tool_name(*name);
          if (names.contains(clean)) {
            choice = Json::object();
            choice["type"] = "tool";
            choice["name"] = clean;
          }
        }
      }
    }
  }
  if (const Json* p = member(req, "parallel_tool_calls"); p && p->is_boolean() && !p->get<bool>()) {
    if (choice.is_null()) choice = Json::parse(R"({"type":"auto"})");
    choice["disable_parallel_tool_use"] = true;
  }
  if (!choice.is_null()) out["tool_choice"] = std::move(choice);
  return out;
}

}  // namespace dorv::responses_ingress
