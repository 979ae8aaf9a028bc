#pragma once
// Member access of the dialect translators: a member of an object, or none (also for a value
// that is not an object).
#include <nlohmann/json.hpp>

namespace dorv::openai_ingress {

inline const nlohmann::ordered_json* member(const nlohmann::ordered_json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

}  // namespace dorv::openai_ingress
