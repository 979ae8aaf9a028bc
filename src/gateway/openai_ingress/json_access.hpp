#pragma once
// Member access of the dialect translators: a member of an object, or none (also for a value
// that is not an object).
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dorv::openai_ingress {

// The key's length is known where it is written, so the search compares sizes first.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& o, std::string_view key);

}  // namespace dorv::openai_ingress
