#pragma once
// The path language of payload rules over a JSON request body: dot-separated member names and
// array indices, and selectors `#(field==value)` (first match) or `#(field==value)#` (all).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "common/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include "strict_json/optional_json.hpp"

namespace dorv::payload_query {

using Json = nlohmann::ordered_json;

struct PathSegment {
  struct Key {
    std::string text;  // as written
  };
  struct Select {
    std::string field;
    strict_json::OptionalJson value;  // always holds the literal compared against
    bool all = false;
  };
  std::variant<Key, Select> v;
};

common::Result<PathSegment> parse_segment(std::string_view segment, std::string_view whole_path);
// Decimal digits with at most one leading "+", below `length`.
common::Result<std::size_t> array_index(std::string_view key, std::size_t length);

// Structural equality with number kinds kept apart: 1 and 1.0 differ.
bool json_equal(const Json& a, const Json& b);

// The first value the path reaches, or nothing.
const Json* get(const Json& root, const std::vector<PathSegment>& segments);
// The number of places written, or the message of the first failure.
common::Result<std::uint64_t> set(Json& root, const std::vector<PathSegment>& segments,
                                  const Json& value);
// The number of values removed; never fails.
std::uint64_t remove(Json& root, const std::vector<PathSegment>& segments);

}  // namespace dorv::payload_query
