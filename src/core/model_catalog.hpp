#pragma once
// Keys of a routed-model catalog row.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace dorv::model_catalog {

// The sixteen keys of a `Model` row, in field order.
inline constexpr std::array<std::string_view, 16> kModelEntryKeys = {
    "id",
    "name",
    "provider",
    "context_length",
    "input_price_per_token",
    "output_price_per_token",
    "cached_input_price_per_token",
    "supports_tools",
    "supports_text_input",
    "supports_text_output",
    "supports_reasoning",
    "supports_reasoning_effort",
    "reasoning",
    "supports_vision",
    "eligible_for_coding",
    "ineligibility_reasons",
};

// The field number (0 to 15) a key names, compared byte for byte; none for any other key.
constexpr std::optional<std::size_t> match_model_entry_field(std::string_view key) {
  for (std::size_t i = 0; i < kModelEntryKeys.size(); ++i) {
    if (kModelEntryKeys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace dorv::model_catalog
