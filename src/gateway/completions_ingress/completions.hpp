#pragma once
// Legacy Completions clients ride on the Chat Completions translation: a prompt becomes one user
// message, and chat answers and chunks are reshaped into text_completion objects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/openai_ingress/chat_request.hpp"

namespace dorv::completions_ingress {

using openai_ingress::IngressError;
using openai_ingress::Json;

common::Result<Json, IngressError> translate_completions_request(std::string_view body);
common::Result<Json, IngressError> text_completion_from_messages(
    std::string_view body, const std::optional<std::string>& fallback_model);
// One text-completion choice per chat chunk choice, appended to `out`.
void chunk_choice_to_completion(const Json& choices, Json& out);
Json completion_chunk(const Json& chat_chunk);
std::string completion_stream_body(std::string_view body,
                                   const std::optional<std::string>& fallback_model);

}  // namespace dorv::completions_ingress
