// Client request bodies through each dialect's request reader (Chat Completions, legacy
// Completions, Responses, Gemini, and Messages requests bound for a Gemini upstream; the first byte
// picks one) and answer bodies through the answer and stream translators. A reader either refuses
// with a text or gives a Messages request with a model and at least one turn, whose every turn has
// a role and content blocks; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_support.hpp"
#include "gateway/completions_ingress/completions.hpp"
#include "gateway/gemini_client_ingress/client.hpp"
#include "gateway/gemini_ingress/translate.hpp"
#include "gateway/openai_ingress/chat_answer.hpp"
#include "gateway/openai_ingress/chat_request.hpp"
#include "gateway/responses_ingress/responses.hpp"

using dorv::fuzz::broken;
using dorv::openai_ingress::Json;

namespace {

void check_messages(const Json& r) {
  if (!r.is_object() || !r["model"].is_string() || r["model"].get<std::string>().empty())
    broken("a translated request without a model");
  const Json& turns = r["messages"];
  if (!turns.is_array() || turns.empty()) broken("a translated request without turns");
  for (const auto& t : turns)
    if (!t["role"].is_string() || !t["content"].is_array()) broken("a turn without role or blocks");
  (void)dorv::openai_ingress::compact(r);
}

void check_request(const common::Result<Json, dorv::openai_ingress::IngressError>& r) {
  if (!r) {
    if (r.error().message().empty()) broken("a refusal without a text");
    return;
  }
  check_messages(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      check_request(dorv::openai_ingress::translate_chat_request(body));
      break;
    case 1:
      check_request(dorv::completions_ingress::translate_completions_request(body));
      break;
    case 2:
      check_request(dorv::responses_ingress::responses_request_to_messages(body));
      break;
    case 5: {
      auto g = dorv::gemini_client_ingress::translate_request("", true, body);
      if (g)
        check_messages(*g);
      else if (g.error().message().empty())
        broken("a refusal without a text");
      (void)dorv::gemini_client_ingress::messages_response_to_gemini("m", body);
      (void)dorv::gemini_client_ingress::stream_route_body("m", body);
      break;
    }
    case 6: {
      auto g = dorv::gemini_ingress::translate_gemini_request("", body);
      if (g && (!(*g)["contents"].is_array() || !(*g)["safetySettings"].is_array()))
        broken("a Gemini request without contents or safety settings");
      if (!g && g.error().message().empty()) broken("a refusal without a text");
      (void)dorv::gemini_ingress::gemini_response_wire_body(body, "m");
      (void)dorv::gemini_ingress::gemini_stream_wire_body("m", body);
      break;
    }
    case 3:
      (void)dorv::openai_ingress::chat_completion_body("m", body);
      (void)dorv::responses_ingress::responses_body_from_messages("m", body);
      (void)dorv::completions_ingress::text_completion_from_messages(body, "m");
      break;
    default: {
      const std::string chat = dorv::openai_ingress::chat_stream_body("m", body);
      if (!chat.ends_with("data: [DONE]\n\n")) broken("a chunk stream without its closing frame");
      (void)dorv::completions_ingress::completion_stream_body(body, "m");
      const auto events = dorv::responses_ingress::responses_events_from_messages_sse("m", body);
      if (events.empty()) broken("a Responses stream without a terminal event");
      break;
    }
  }
  return 0;
}
