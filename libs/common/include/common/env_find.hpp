#pragma once
// In-place reads of the environment (common/env.hpp copies): for a caller that looks up a few
// names and should not pay for a copy of the whole environment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::env {

// The value of the variable named exactly `name` as snapshot() keeps it (the first of a repeated
// name), read in place: no copy of the name, of the value or of the environment. Valid while the
// environment is not changed (nothing here changes it).
std::optional<std::string_view> find(std::string_view name);

namespace detail {
char** block();
}

// While one is alive, find() (and get() with it) on its thread answers from an index of the
// environment made when it was made: for a span of work that reads many variables and changes none,
// such as a hook decision, which asks some eighty times. Nothing may change the environment
// meanwhile. One made inside another leaves the outer index in use.
class FrozenLookups {
 public:
  FrozenLookups();
  ~FrozenLookups();
  FrozenLookups(const FrozenLookups&) = delete;
  FrozenLookups& operator=(const FrozenLookups&) = delete;

  // find() of a checked name (not empty, no '=' or NUL).
  std::optional<std::string_view> find(std::string_view name) const;

  struct Entry {
    std::string_view name;
    const char* value;
  };

 private:
  std::vector<Entry> entries_;  // in the environment's order, so a repeated name finds its first
  std::string firsts_;          // each entry's first byte, searched with memchr
  bool owner_ = false;
};

// Calls f(name, value) for every variable in the environment's own order; a repeated name comes
// once for each time it is there (snapshot and find keep the first). Entries without a name are
// left out as snapshot leaves them.
template <class F>
void visit(F&& f) {
  for (char** e = detail::block(); e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    f(kv.substr(0, eq), kv.substr(eq + 1));
  }
}

}  // namespace common::env
