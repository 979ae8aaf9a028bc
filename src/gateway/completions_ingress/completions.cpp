#include "gateway/completions_ingress/completions.hpp"

#include <nlohmann/json.hpp>
#include "gateway/openai_ingress/json_access.hpp"

#include "common/utf8.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"

namespace dorv::completions_ingress {
namespace {

using K = openai_ingress::IngressErrorKind;

std::unexpected<IngressError> fail(K kind, std::string name = {}) {
  return std::unexpected(IngressError{kind, std::move(name)});
}

using openai_ingress::member;
Json choice_index(const Json& choice) {
  const Json* i = member(choice, "index");
  return i && i->is_number_unsigned() ? *i : Json(0);
}

Json finish_of(const Json& choice) {
  const Json* f = member(choice, "finish_reason");
  return f ? *f : Json(nullptr);
}

void copy_if(Json& to, const Json& from, const char* key) {
  if (const Json* v = member(from, key)) to[key] = *v;
}

}  // namespace

common::Result<Json, IngressError> translate_completions_request(std::string_view body) {
  auto req = Json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return fail(K::not_object);
  std::string prompt;
  if (const Json* p = member(req, "prompt"); p && !p->is_null()) {
    if (p->is_string()) {
      prompt = p->get<std::string>();
    } else if (p->is_array()) {
      for (std::size_t i = 0; i < p->size(); ++i) {
        if (!(*p)[i].is_string()) return fail(K::unsupported_field, "prompt:token_ids");
        if (i) prompt += '\n';
        prompt += (*p)[i].get<std::string>();
      }
    } else {
      return fail(K::unsupported_field, "prompt");
    }
  }
  if (common::utf8::trim_white_space(prompt).empty()) return fail(K::no_prompt);
  if (const Json* n = member(req, "n"); n && n->is_number_integer() && n->get<std::int64_t>() > 1)
    return fail(K::unsupported_field, "n");
  for (const char* key : {"echo", "logprobs"}) {
    if (const Json* v = member(req, key); v && v->is_boolean() && v->get<bool>())
      return fail(K::unsupported_field, key);
  }
  for (const char* key : {"suffix", "best_of", "top_logprobs"}) {
    if (const Json* v = member(req, key); v && !v->is_null())
      return fail(K::unsupported_field, key);
  }
  Json chat = Json::object();
  copy_if(chat, req, "model");
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = prompt;
  chat["messages"] = Json::array({std::move(message)});
  for (const char* key : {"max_tokens", "temperature", "top_p", "stop", "stream"})
    copy_if(chat, req, key);
  return openai_ingress::translate_chat_request(openai_ingress::compact(chat));
}

common::Result<Json, IngressError> text_completion_from_messages(
    std::string_view body, const std::optional<std::string>& fallback_model) {
  auto chat = openai_ingress::chat_completion_from_messages(body, fallback_model);
  if (!chat) return std::unexpected(chat.error());
  Json out = Json::object();
  for (const char* key : {"id", "created", "model", "usage"}) copy_if(out, *chat, key);
  out["object"] = "text_completion";
  Json choices = Json::array();
  if (const Json* list = member(*chat, "choices"); list && list->is_array()) {
    for (const auto& c : *list) {
      Json choice = Json::object();
      choice["index"] = choice_index(c);
      const Json* message = member(c, "message");
      const Json* content = message ? member(*message, "content") : nullptr;
      choice["text"] = content && content->is_string() ? *content : Json("");
      choice["logprobs"] = nullptr;
      choice["finish_reason"] = finish_of(c);
      choices.push_back(std::move(choice));
    }
  }
  out["choices"] = std::move(choices);
  return out;
}

void chunk_choice_to_completion(const Json& choices, Json& out) {
  if (!choices.is_array()) return;
  for (const auto& c : choices) {
    Json choice = Json::object();
    const Json* delta = member(c, "delta");
    const bool usable = c.is_object() && delta && delta->is_object();
    const Json* content = usable ? member(*delta, "content") : nullptr;
    choice["index"] = usable ? choice_index(c) : Json(0);
    choice["text"] = content && content->is_string() ? *content : Json("");
    choice["logprobs"] = nullptr;
    choice["finish_reason"] = usable ? finish_of(c) : Json(nullptr);
    out.push_back(std::move(choice));
  }
}

Json completion_chunk(const Json& chat_chunk) {
  Json out = Json::object();
  for (const char* key : {"id", "created", "model"}) copy_if(out, chat_chunk, key);
  out["object"] = "text_completion";
  copy_if(out, chat_chunk, "usage");
  Json choices = Json::array();
  if (const Json* list = member(chat_chunk, "choices")) chunk_choice_to_completion(*list, choices);
  out["choices"] = std::move(choices);
  return out;
}

std::string completion_stream_body(std::string_view body,
                                   const std::optional<std::string>& fallback_model) {
  std::string out;
  for (const auto& chunk : openai_ingress::chat_chunks_from_sse(fallback_model, body)) {
    out += "data: ";
    out += openai_ingress::compact(completion_chunk(chunk));
    out += "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace dorv::completions_ingress
