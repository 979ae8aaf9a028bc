#pragma once
// The OpenAI-dialect error body that OpenAI and image clients are answered with.
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::openai_ingress {

// "invalid_request_error" (400, 422), "authentication_error" (401), "permission_error" (403),
// "not_found_error" (404), "rate_limit_error" (429), "service_unavailable_error" (501, 503),
// "api_error" otherwise.
std::string_view error_type(std::uint16_t status);
// {"error":{"message":...,"type":...,"param":null,"code":null}}, compact.
std::string error_body(std::uint16_t status, std::string_view message);

}  // namespace dorv::openai_ingress
