#pragma once
// Member access of the dialect translators: a member of an object, or none (also for a value
// that is not an object).
#include <nlohmann/json_fwd.hpp>

namespace dorv::openai_ingress {

const nlohmann::ordered_json* member(const nlohmann::ordered_json& o, const char* key);

}  // namespace dorv::openai_ingress
