#pragma once
// What the launch records' field lists share: their shape, their key matcher and how a finished
// text is checked.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "strict_json/fields.hpp"
#include "strict_json/writer.hpp"

namespace dorv::launch_plan {

// Launch records are objects only: their readers never take the positional array form.
inline constexpr strict_json::Shape kObjectOnly{false, false};

// The key's position in a field list, or none for a key the record does not name.
inline std::optional<std::size_t> match_field(std::span<const strict_json::Field> fields,
                                              std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return i;
  }
  return std::nullopt;
}

// The writer's text, refused when a path held as bytes is not Unicode text.
common::Result<std::string> finished_text(strict_json::Writer& w);

}  // namespace dorv::launch_plan
