#include "gateway/codex_pipeline/repair.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <string>

namespace dorv::codex_pipeline {

using OJson = nlohmann::ordered_json;

std::string_view item_kind(const OJson& item) {
  if (!item.is_object()) return "other";
  auto t = item.find("type");
  if (t == item.end() || !t->is_string()) return "other";
  const auto& type = t->get_ref<const std::string&>();
  for (std::string_view k :
       {"message", "reasoning", "compaction", "function_call", "function_call_output"})
    if (type == k) return k;
  return "other";
}

std::size_t pair_function_call_outputs(std::vector<OJson>& items,
                                       const std::vector<OJson>& history) {
  std::set<std::string> calls;
  auto collect = [&](const std::vector<OJson>& list) {
    for (const auto& it : list)
      if (item_kind(it) == "function_call")
        if (auto id = it.find("call_id"); id != it.end() && id->is_string()) calls.insert(*id);
  };
  collect(history);
  collect(items);
  std::size_t rewritten = 0;
  for (auto& it : items) {
    if (item_kind(it) != "function_call_output") continue;
    auto id = it.find("call_id");
    const bool text_id = id != it.end() && id->is_string();
    if (text_id && !calls.empty() && calls.contains(id->get<std::string>())) continue;
    const std::string call = text_id ? id->get<std::string>() : "unknown";
    std::string output;
    if (auto o = it.find("output"); o != it.end())
      output = o->is_string() ? o->get<std::string>() : o->dump();
    OJson part = OJson::object();
    part["type"] = "input_text";
    part["text"] = "[tool result for call " + call +
                   "; the call itself was elided by history compaction]: " + output;
    OJson message = OJson::object();
    message["type"] = "message";
    message["role"] = "user";
    message["content"] = OJson::array({std::move(part)});
    it = std::move(message);
    ++rewritten;
  }
  return rewritten;
}

OJson summarize_request_fields(const messages_api::ResponsesRequest& request) {
  OJson out = OJson::object();
  OJson fields = OJson::array();
  for (const auto key : messages_api::responses_request_keys()) fields.push_back(key);
  out["top_level_fields"] = std::move(fields);
  out["input_count"] = request.input.size();
  OJson kinds = OJson::array();
  for (const auto& item : request.input) kinds.push_back(messages_api::input_item_type(item));
  out["input_kinds"] = std::move(kinds);
  out["tool_count"] = request.tools ? request.tools->size() : 0;
  out["has_instructions"] = request.instructions.has_value();
  out["has_tool_choice"] = request.tool_choice.has_value();
  out["has_reasoning"] = request.reasoning.has_value();
  out["has_prompt_cache_key"] = request.prompt_cache_key.has_value();
  out["has_service_tier"] = request.service_tier.has_value();
  return out;
}

}  // namespace dorv::codex_pipeline
