#include "common/env.hpp"
#include "common/env_find.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace common::env {

namespace {
// The index of the outermost FrozenLookups of this thread; other threads read the environment
// itself.
thread_local const FrozenLookups* frozen = nullptr;
}  // namespace

FrozenLookups::FrozenLookups() {
  if (frozen != nullptr) return;
  // The entries visit() gives are the ones find() can match: each has a name and a '='; a value
  // ends at its entry's NUL, so its view's data serves as the C string.
  visit([&](std::string_view name, std::string_view value) {
    entries_.push_back({name, value.data()});
    firsts_.push_back(name[0]);
  });
  frozen = this;
  owner_ = true;
}

std::optional<std::string_view> FrozenLookups::find(std::string_view name) const {
  const char* base = firsts_.data();
  const std::size_t n = firsts_.size();
  for (std::size_t at = 0; at < n;) {
    const void* hit = std::memchr(base + at, name[0], n - at);
    if (hit == nullptr) break;
    const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (entries_[i].name == name) return std::string_view(entries_[i].value);
    at = i + 1;
  }
  return std::nullopt;
}

FrozenLookups::~FrozenLookups() {
  if (owner_) frozen = nullptr;
}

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
  visit(
      [&](std::string_view k, std::string_view v) { out.emplace(std::string(k), std::string(v)); });
  return out;
}

std::optional<std::string_view> find(std::string_view name) {
  // A name with '=' or NUL in it is never a name snapshot() keeps.
  if (name.empty()) return std::nullopt;
  // The index's names hold no '=' and no NUL, so such a name finds nothing there either.
  if (frozen != nullptr) return frozen->find(name);
  for (const char c : name)
    if (c == '=' || c == '\0') return std::nullopt;
  const std::size_t n = name.size();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* kv = *e;
    if (kv[0] != name[0]) continue;
    // The entry's NUL differs from every byte of the name, so the loop stops inside the entry.
    std::size_t i = 1;
    while (i < n && kv[i] == name[i]) ++i;
    if (i == n && kv[n] == '=') return std::string_view(kv + n + 1);
  }
  return std::nullopt;
}

}  // namespace common::env
