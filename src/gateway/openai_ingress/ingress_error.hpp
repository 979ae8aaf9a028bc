#pragma once
// The error of the OpenAI-dialect request translators: its text is what the gateway's OpenAI
// routes answer with and what the translate commands print.
#include <cstdint>
#include <string>

namespace dorv::openai_ingress {

enum class IngressErrorKind : std::uint8_t {
  not_object = 0,  // also every structural fault inside the body
  missing_model = 1,
  no_messages = 2,
  unsupported_part = 3,   // carries the part name
  unsupported_field = 4,  // carries the field name
  no_prompt = 5,
};

struct IngressError {
  IngressErrorKind kind = IngressErrorKind::not_object;
  std::string name;
  std::string message() const;
};

}  // namespace dorv::openai_ingress
