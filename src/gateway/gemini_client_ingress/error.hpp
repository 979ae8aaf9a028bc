#pragma once
// The Gemini-dialect error body that Gemini clients are answered with.
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv::gemini_client_ingress {

// "INVALID_ARGUMENT", "UNAUTHENTICATED", "PERMISSION_DENIED", "NOT_FOUND", "RESOURCE_EXHAUSTED",
// "UNIMPLEMENTED", "UNAVAILABLE", "DEADLINE_EXCEEDED"; "INTERNAL" for any other status.
std::string_view gemini_status_name(std::uint16_t status);
// {"error":{"code":<status>,"message":...,"status":...}}, compact.
std::string write_gemini_error(std::uint16_t status, std::string_view message);

}  // namespace dorv::gemini_client_ingress
