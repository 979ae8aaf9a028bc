#include "gateway/codex_pipeline/assembly.hpp"

#include <nlohmann/json.hpp>

namespace dorv::codex_pipeline {
namespace {

using Json = nlohmann::ordered_json;

std::string joined(std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  std::string out;
  out.reserve(n);
  for (const auto& p : pieces) out += p;
  pieces.clear();
  return out;
}

std::optional<std::uint64_t> count_at(const Json& v, const char* pointer) {
  const auto ptr = Json::json_pointer(pointer);
  if (!v.contains(ptr) || !v.at(ptr).is_number_unsigned()) return std::nullopt;
  return v.at(ptr).get<std::uint64_t>();
}

}  // namespace

std::string json_string_at(const Json& value, std::string_view pointer) {
  Json::json_pointer ptr;
  try {
    ptr = Json::json_pointer(std::string(pointer));
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  if (!value.contains(ptr) || !value.at(ptr).is_string()) return {};
  return value.at(ptr).get<std::string>();
}

std::string json_string_field(const Json& value, std::string_view name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

MessageAssembly new_turn_state() {
  return MessageAssembly{};
}

void normalize_input_items(MessageAssembly& a) {
  const std::string text = joined(a.text_pieces);
  const std::string input = joined(a.tool_input_pieces);
  if (a.blocks.empty()) return;
  Json& last = a.blocks.back();
  const std::string type = json_string_field(last, "type");
  if (type == "tool_use" && !input.empty()) {
    auto parsed = Json::parse(input, nullptr, false);
    last["input"] = parsed.is_discarded() ? Json::object() : std::move(parsed);
  } else if (type == "text" && !text.empty()) {
    last["text"] = text;
  }
}

Json build_codex_request(MessageAssembly& a) {
  normalize_input_items(a);
  Json out = Json::object();
  out["id"] = a.id;
  out["type"] = "message";
  out["role"] = "assistant";
  out["model"] = a.model;
  out["content"] = a.blocks;
  out["stop_reason"] = a.stop_reason;
  out["stop_sequence"] = nullptr;
  Json usage = Json::object();
  usage["input_tokens"] = a.input_tokens;
  usage["output_tokens"] = a.output_tokens;
  if (a.cache_read_input_tokens != 0) usage["cache_read_input_tokens"] = a.cache_read_input_tokens;
  out["usage"] = std::move(usage);
  return out;
}

void feed_messages_sse(MessageAssembly& a, std::string_view chunk) {
  std::string_view data;
  bool found = false;
  while (!chunk.empty() && !found) {
    const auto nl = chunk.find('\n');
    std::string_view line = chunk.substr(0, nl);
    chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 5 || !line.starts_with("data: ")) continue;
    data = line.substr(6);
    found = true;
  }
  if (!found) return;
  const auto ev = Json::parse(data, nullptr, false);
  if (ev.is_discarded()) return;
  const std::string type = json_string_field(ev, "type");
  if (type == "message_start") {
    auto m = ev.find("message");
    if (m == ev.end()) return;
    a.id = json_string_field(*m, "id");
    a.model = json_string_field(*m, "model");
    a.input_tokens = count_at(*m, "/usage/input_tokens").value_or(0);
  } else if (type == "message_delta") {
    const auto ptr = Json::json_pointer("/delta/stop_reason");
    if (ev.contains(ptr) && ev.at(ptr).is_string()) a.stop_reason = ev.at(ptr).get<std::string>();
    if (auto n = count_at(ev, "/usage/output_tokens")) a.output_tokens = *n;
    if (auto n = count_at(ev, "/usage/input_tokens")) a.input_tokens = *n;
    if (auto n = count_at(ev, "/usage/cache_read_input_tokens")) a.cache_read_input_tokens = *n;
  } else if (type == "content_block_start") {
    normalize_input_items(a);
    if (auto b = ev.find("content_block"); b != ev.end()) a.blocks.push_back(*b);
  } else if (type == "content_block_delta") {
    const std::string kind = json_string_at(ev, "/delta/type");
    if (kind == "input_json_delta")
      a.tool_input_pieces.push_back(json_string_at(ev, "/delta/partial_json"));
    if (kind == "text_delta") a.text_pieces.push_back(json_string_at(ev, "/delta/text"));
  } else if (type == "content_block_stop") {
    normalize_input_items(a);
  } else if (type == "error") {
    a.error_seen = true;
    if (auto e = ev.find("error"); e != ev.end()) {
      a.error = AssemblyError{json_string_field(*e, "type"), json_string_field(*e, "message"), {}};
    }
  }
}

}  // namespace dorv::codex_pipeline
