#include "common/env.hpp"

#include <cstdlib>
#include <string>

extern char** environ;

namespace common::env {

std::optional<std::string> get(std::string_view name) {
  const std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_nonempty(std::string_view name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool is_one(std::string_view name) {
  auto v = get(name);
  return v && *v == "1";
}

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

}  // namespace common::env
