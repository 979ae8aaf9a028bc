/*
 * Declares a guardrail refusal as a reason with an optional settings URL, and the function that
 * reads it from parsed JSON.
 */
#pragma once
// The OpenRouter guardrail error reader.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dorv::openrouter_catalog {
struct GuardrailError {
  std::string reason;
  std::optional<std::string> configure_url;
  friend bool operator==(const GuardrailError&, const GuardrailError&) = default;
};
std::optional<GuardrailError> read_guardrail_error(const nlohmann::json& value);
}  // namespace dorv::openrouter_catalog
