#include "common/ascii.hpp"
#include "common/clock.hpp"

#include <nlohmann/json.hpp>
#include "common/utf8.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"
#include "gateway/openai_ingress/json_access.hpp"
#include "gateway/responses_ingress/responses.hpp"

namespace dorv::responses_ingress {
namespace {

using openai_ingress::member;
std::string str(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::uint64_t index_of(const Json& event) {
  const Json* i = member(event, "index");
  return i && i->is_number_unsigned() ? i->get<std::uint64_t>() : 0;
}

Json failed_snapshot(const ResponsesStreamState& s, std::string_view message) {
  Json r = response_object(s.shell, "failed", nullptr, usage_object(s.usage));
  Json error = Json::object();
  error["code"] = "server_error";
  error["message"] = message;
  r["error"] = std::move(error);
  return r;
}

Json event(ResponsesStreamState& s, Json payload, std::string_view type) {
  payload["type"] = type;
  payload["sequence_number"] = s.next_sequence_number++;
  return payload;
}

Json with_response(Json response) {
  Json p = Json::object();
  p["response"] = std::move(response);
  return p;
}

std::uint32_t output_index(const ResponsesStreamState& s, const std::string& id) {
  auto it = s.output_indices.find(id);
  return it == s.output_indices.end() ? 0 : it->second;
}

void open_item(ResponsesStreamState& s, const Json& ev, std::vector<Json>& out) {
  const std::uint64_t index = index_of(ev);
  const Json* block_v = member(ev, "content_block");
  const Json block = block_v && block_v->is_object() ? *block_v : Json::object();
  const std::string type = str(block, "type");
  const std::uint32_t at = s.item_count;
  OpenOutputItem item;
  Json announced = Json::object();
  if (type == "text") {
    item.kind = OpenOutputItem::Kind::text;
    item.id = s.ids.next("msg", block);
    announced["id"] = item.id;
    announced["type"] = "message";
    announced["status"] = "in_progress";
    announced["role"] = "assistant";
    announced["content"] = Json::array();
  } else if (type == "thinking") {
    item.kind = OpenOutputItem::Kind::reasoning;
    item.id = s.ids.next("rs", block);
    announced["id"] = item.id;
    announced["type"] = "reasoning";
    announced["status"] = "in_progress";
    announced["summary"] = Json::array();
  } else if (type == "redacted_thinking") {
    item.kind = OpenOutputItem::Kind::reasoning;
    item.id = s.ids.next("rs", block);
    item.signature = "claude-redacted-thinking:" + str(block, "data");
    announced = nullptr;
  } else if (type == "tool_use") {
    item.kind = OpenOutputItem::Kind::function_call;
    item.id = s.ids.next("fc", block);
    item.call_id = str(block, "id");
    item.name = str(block, "name");
    announced["id"] = item.id;
    announced["type"] = "function_call";
    announced["status"] = "in_progress";
    announced["call_id"] = item.call_id;
    announced["name"] = item.name;
    announced["arguments"] = "";
  } else {
    return;
  }
  s.output_indices[item.id] = at;
  const std::string id = item.id;
  const bool text = item.kind == OpenOutputItem::Kind::text;
  s.open_items[index] = std::move(item);
  ++s.item_count;
  if (announced.is_null()) return;
  Json added = Json::object();
  added["output_index"] = at;
  added["item"] = std::move(announced);
  out.push_back(event(s, std::move(added), "response.output_item.added"));
  if (text) {
    Json part = Json::object();
    part["item_id"] = id;
    part["output_index"] = at;
    part["content_index"] = 0;
    part["part"] = output_text_part("");
    out.push_back(event(s, std::move(part), "response.content_part.added"));
  }
}

void grow_item(ResponsesStreamState& s, const Json& ev, std::vector<Json>& out) {
  const Json* delta_v = member(ev, "delta");
  const Json delta = delta_v && delta_v->is_object() ? *delta_v : Json::object();
  const std::string type = str(delta, "type");
  const std::string piece = str(delta, type == "input_json_delta" ? "partial_json"
                                       : type == "thinking_delta" ? "thinking"
                                                                  : "text");
  auto it = s.open_items.find(index_of(ev));
  if (it == s.open_items.end()) return;
  auto& item = it->second;
  Json p = Json::object();
  p["item_id"] = item.id;
  p["output_index"] = output_index(s, item.id);
  using Kind = OpenOutputItem::Kind;
  if (item.kind == Kind::text && type == "text_delta") {
    item.text += piece;
    p["delta"] = piece;
    p["content_index"] = 0;
    out.push_back(event(s, std::move(p), "response.output_text.delta"));
  } else if (item.kind == Kind::reasoning && type == "thinking_delta") {
    item.text += piece;
    p["delta"] = piece;
    p["summary_index"] = 0;
    out.push_back(event(s, std::move(p), "response.reasoning_summary_text.delta"));
  } else if (item.kind == Kind::reasoning && type == "signature_delta") {
    item.signature += str(delta, "signature");
  } else if (item.kind == Kind::function_call && type == "input_json_delta") {
    item.text += piece;
    p["delta"] = piece;
    out.push_back(event(s, std::move(p), "response.function_call_arguments.delta"));
  }
}

void close_item(ResponsesStreamState& s, const Json& ev, std::vector<Json>& out) {
  auto it = s.open_items.find(index_of(ev));
  if (it == s.open_items.end()) return;
  OpenOutputItem item = std::move(it->second);
  s.open_items.erase(it);
  const std::uint32_t at = output_index(s, item.id);
  const auto head = [&] {
    Json p = Json::object();
    p["item_id"] = item.id;
    p["output_index"] = at;
    return p;
  };
  Json finished;
  using Kind = OpenOutputItem::Kind;
  if (item.kind == Kind::text) {
    Json done = head();
    done["content_index"] = 0;
    done["text"] = item.text;
    done["logprobs"] = Json::array();
    out.push_back(event(s, std::move(done), "response.output_text.done"));
    Json part = head();
    part["content_index"] = 0;
    part["part"] = output_text_part(item.text);
    out.push_back(event(s, std::move(part), "response.content_part.done"));
    finished = message_item(item.id, item.text);
  } else if (item.kind == Kind::reasoning) {
    Json done = head();
    done["summary_index"] = 0;
    done["text"] = item.text;
    out.push_back(event(s, std::move(done), "response.reasoning_summary_text.done"));
    Json part = head();
    part["summary_index"] = 0;
    Json summary = Json::object();
    summary["type"] = "summary_text";
    summary["text"] = item.text;
    part["part"] = std::move(summary);
    out.push_back(event(s, std::move(part), "response.reasoning_summary_part.done"));
    finished = reasoning_item(item.id, item.text, item.signature);
  } else {
    Json done = head();
    done["arguments"] = item.text;
    out.push_back(event(s, std::move(done), "response.function_call_arguments.done"));
    finished = function_call_item(item.id, item.call_id, item.name, item.text);
  }
  s.shell.output.push_back(finished);
  Json p = Json::object();
  p["output_index"] = at;
  p["item"] = std::move(finished);
  out.push_back(event(s, std::move(p), "response.output_item.done"));
}

}  // namespace

std::string ItemIds::next(std::string_view prefix, const Json& block) {
  std::string id = str(block, "id");
  if (id.empty()) {
    const std::string base = std::string(prefix) + "_" + std::to_string(common::unix_seconds_now());
    id = base;
    for (std::uint64_t n = 1; used_.contains(id); ++n) id = base + "_" + std::to_string(n);
  }
  used_.insert(id);
  return id;
}

ResponseEnvelope new_response_envelope(std::string model) {
  ResponseEnvelope e;
  e.created_at = static_cast<std::uint64_t>(common::unix_seconds_now());
  e.id = "resp_" + std::to_string(e.created_at);
  e.model = std::move(model);
  return e;
}

Json response_object(const ResponseEnvelope& e, std::string_view status,
                     const Json& incomplete_details, const Json& usage) {
  Json r = Json::object();
  r["id"] = e.id;
  r["object"] = "response";
  r["created_at"] = e.created_at;
  r["status"] = status;
  r["background"] = false;
  r["error"] = nullptr;
  r["incomplete_details"] = incomplete_details;
  r["model"] = e.model;
  Json output = Json::array();
  for (const auto& item : e.output) output.push_back(item);
  r["output"] = std::move(output);
  r["parallel_tool_calls"] = true;
  r["store"] = false;
  r["truncation"] = "disabled";
  r["usage"] = usage;
  return r;
}

void read_usage(Usage& u, const Json* value) {
  if (!value || !value->is_object()) return;
  const auto read = [&](const char* key, std::uint64_t& into) {
    const Json* v = member(*value, key);
    if (v && v->is_number_unsigned()) into = v->get<std::uint64_t>();
  };
  read("input_tokens", u.input_tokens);
  read("output_tokens", u.output_tokens);
  read("cache_creation_input_tokens", u.cache_creation_input_tokens);
  read("cache_read_input_tokens", u.cache_read_input_tokens);
}

Json usage_object(const Usage& u) {
  const std::uint64_t prompt =
      u.input_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens;
  Json out = Json::object();
  out["input_tokens"] = prompt;
  out["input_tokens_details"] = Json::object({{"cached_tokens", u.cache_read_input_tokens}});
  out["output_tokens"] = u.output_tokens;
  out["output_tokens_details"] = Json::object({{"reasoning_tokens", 0}});
  out["total_tokens"] = prompt + u.output_tokens;
  return out;
}

Json incomplete_details_for_stop_reason(std::string_view stop_reason) {
  const std::string s = common::ascii::lower(common::utf8::trim_white_space(stop_reason));
  if (s == "max_tokens" || s == "model_context_window_exceeded")
    return Json::object({{"reason", "max_output_tokens"}});
  if (s == "refusal") return Json::object({{"reason", "content_filter"}});
  return nullptr;
}

Json output_text_part(std::string_view text) {
  Json p = Json::object();
  p["type"] = "output_text";
  p["annotations"] = Json::array();
  p["logprobs"] = Json::array();
  p["text"] = text;
  return p;
}

Json message_item(std::string_view id, std::string_view text) {
  Json m = Json::object();
  m["id"] = id;
  m["type"] = "message";
  m["status"] = "completed";
  m["role"] = "assistant";
  m["content"] = Json::array({output_text_part(text)});
  return m;
}

Json reasoning_item(std::string_view id, std::string_view summary, std::string_view encrypted) {
  Json r = Json::object();
  r["id"] = id;
  r["type"] = "reasoning";
  r["status"] = "completed";
  r["encrypted_content"] = encrypted;
  Json part = Json::object();
  part["type"] = "summary_text";
  part["text"] = summary;
  r["summary"] = Json::array({std::move(part)});
  return r;
}

Json function_call_item(std::string_view id, std::string_view call_id, std::string_view name,
                        std::string_view arguments) {
  Json f = Json::object();
  f["id"] = id;
  f["type"] = "function_call";
  f["status"] = "completed";
  f["call_id"] = call_id;
  f["name"] = name;
  f["arguments"] = arguments;
  return f;
}

common::Result<Json, IngressError> messages_response_to_responses(
    std::string_view body, const std::optional<std::string>& fallback_model) {
  auto answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    return std::unexpected(IngressError{openai_ingress::IngressErrorKind::not_object, {}});
  const std::string stop = str(answer, "stop_reason");
  std::string model = str(answer, "model");
  if (model.empty()) model = fallback_model.value_or("");
  ResponseEnvelope shell = new_response_envelope(std::move(model));
  if (const Json* id = member(answer, "id"); id && id->is_string())
    shell.id = id->get<std::string>();
  Usage usage;
  read_usage(usage, member(answer, "usage"));
  ItemIds ids;
  if (const Json* content = member(answer, "content"); content && content->is_array()) {
    for (const auto& block : *content) {
      const Json* type_v = member(block, "type");
      if (!type_v || !type_v->is_string()) continue;
      const std::string& type = type_v->get_ref<const std::string&>();
      if (type == "text") {
        shell.output.push_back(message_item(ids.next("msg", block), str(block, "text")));
      } else if (type == "thinking") {
        shell.output.push_back(
            reasoning_item(ids.next("rs", block), str(block, "thinking"), str(block, "signature")));
      } else if (type == "redacted_thinking") {
        shell.output.push_back(reasoning_item(ids.next("rs", block), "",
                                              "claude-redacted-thinking:" + str(block, "data")));
      } else if (type == "tool_use") {
        const Json* input = member(block, "input");
        shell.output.push_back(function_call_item(ids.next("fc", block), str(block, "id"),
                                                  str(block, "name"),
                                                  input ? openai_ingress::compact(*input) : "{}"));
      }
    }
  }
  Json details = incomplete_details_for_stop_reason(stop);
  return response_object(shell, details.is_null() ? "completed" : "incomplete", details,
                         usage_object(usage));
}

common::Result<std::string, IngressError> responses_body_from_messages(
    const std::optional<std::string>& fallback_model, std::string_view body) {
  auto r = messages_response_to_responses(body, fallback_model);
  if (!r) return std::unexpected(r.error());
  return openai_ingress::compact(*r);
}

std::vector<Json> translate_stream_line(ResponsesStreamState& s, std::string_view line) {
  std::vector<Json> out;
  const auto ev_v = openai_ingress::data_line_event(line);
  if (!ev_v) return out;
  const Json& ev = *ev_v;
  const Json* type_v = member(ev, "type");
  if (!type_v || !type_v->is_string()) return out;
  const std::string& type = type_v->get_ref<const std::string&>();
  if (type == "message_start") {
    if (const Json* message = member(ev, "message")) {
      if (const Json* id = member(*message, "id"); id && id->is_string()) s.shell.id = *id;
      if (const std::string m = str(*message, "model"); !m.empty()) s.shell.model = m;
      read_usage(s.usage, member(*message, "usage"));
    }
    for (const char* t : {"response.created", "response.in_progress"})
      out.push_back(
          event(s, with_response(response_object(s.shell, "in_progress", nullptr, nullptr)), t));
  } else if (type == "content_block_start") {
    open_item(s, ev, out);
  } else if (type == "content_block_delta") {
    grow_item(s, ev, out);
  } else if (type == "content_block_stop") {
    close_item(s, ev, out);
  } else if (type == "message_delta") {
    if (const Json* delta = member(ev, "delta")) {
      if (const Json* r = member(*delta, "stop_reason"); r && r->is_string()) s.stop_reason = *r;
    }
    read_usage(s.usage, member(ev, "usage"));
  } else if (type == "message_stop") {
    s.finished = true;
    Json details = incomplete_details_for_stop_reason(s.stop_reason);
    const bool incomplete = !details.is_null();
    out.push_back(
        event(s,
              with_response(response_object(s.shell, incomplete ? "incomplete" : "completed",
                                            details, usage_object(s.usage))),
              incomplete ? "response.incomplete" : "response.completed"));
  } else if (type == "error") {
    s.finished = true;
    std::string message = "the upstream stream failed";
    if (const Json* e = member(ev, "error"))
      if (const Json* m = member(*e, "message"); m && m->is_string()) message = *m;
    out.push_back(event(s, with_response(failed_snapshot(s, message)), "response.failed"));
  }
  return out;
}

std::vector<Json> finish_stream(ResponsesStreamState& s) {
  if (s.finished) return {};
  s.finished = true;
  std::vector<Json> out;
  out.push_back(event(s,
                      with_response(failed_snapshot(
                          s, "the upstream stream ended before the response was complete")),
                      "response.failed"));
  return out;
}

std::vector<Json> responses_events_from_messages_sse(
    const std::optional<std::string>& fallback_model, std::string_view body) {
  ResponsesStreamState state;
  state.shell = new_response_envelope(fallback_model.value_or(""));
  const std::string text = common::utf8::lossy(body);
  std::vector<Json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(
        start, nl == std::string::npos ? std::string_view::npos : nl - start);
    for (auto& e : translate_stream_line(state, line)) out.push_back(std::move(e));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  for (auto& e : finish_stream(state)) out.push_back(std::move(e));
  return out;
}

std::string responses_sse_from_messages(const std::optional<std::string>& fallback_model,
                                        std::string_view body) {
  std::string out;
  for (const auto& e : responses_events_from_messages_sse(fallback_model, body)) {
    const Json* type = member(e, "type");
    out += "event: ";
    out += type && type->is_string() ? type->get<std::string>() : std::string("message");
    out += "\ndata: ";
    out += openai_ingress::compact(e);
    out += "\n\n";
  }
  return out;
}

}  // namespace dorv::responses_ingress
