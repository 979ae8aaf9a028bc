#include "common/env.hpp"
#include "common/env_find.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace common::env {

std::optional<std::string> get(std::string_view name) {
  // In place: a hook decision reads some sixty variables, and a copy of each name cost as much as
  // the look-up.
  const auto v = find(name);
  if (!v) return std::nullopt;
  return std::string(*v);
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

namespace detail {
char** block() {
  return environ;
}
}  // namespace detail

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> out;
  visit([&](std::string_view k, std::string_view v) { out.emplace(std::string(k), std::string(v)); });
  return out;
}

std::optional<std::string_view> find(std::string_view name) {
  // A name with '=' or NUL in it is never a name snapshot() keeps.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos)
    return std::nullopt;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* kv = *e;
    // strncmp stops at the entry's end, so kv[name.size()] is inside the entry when it matched.
    if (kv[0] == name[0] && std::strncmp(kv, name.data(), name.size()) == 0 &&
        kv[name.size()] == '=')
      return std::string_view(kv + name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace common::env
