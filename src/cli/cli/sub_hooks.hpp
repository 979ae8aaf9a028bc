#pragma once
// Adapters from the records' and sets' own operations to the hooks of the subcommand table. The
// value handed to handlers is the record or set itself (std::any_cast to its type).
#include <any>
#include <string_view>

#include "cli/cli/records.hpp"

namespace dorv::cli {

template <class R>
RecordHooks record_hooks() {
  return {[](Command& cmd) -> Command& { return R::augment_args(cmd); },
          [](ArgMatches& m) -> std::expected<std::any, Error> {
            auto r = R::from_arg_matches(m);
            if (!r) return std::unexpected(std::move(r.error()));
            return std::any(std::move(*r));
          },
          nullptr};
}

// A nested set that its parent requires.
template <class S>
RecordHooks set_hooks() {
  return {[](Command& cmd) -> Command& { return S::augment_subcommands(cmd); },
          [](ArgMatches& m) -> std::expected<std::any, Error> {
            auto r = S::from_arg_matches(m);
            if (!r) return std::unexpected(std::move(r.error()));
            return std::any(std::move(*r));
          },
          nullptr};
}

// A nested set that its parent holds optionally: the table reads it only when its name test
// accepts the given nested name.
template <class S>
RecordHooks optional_set_hooks() {
  RecordHooks h = set_hooks<S>();
  h.has_name = [](std::string_view name) { return S::has_subcommand(name); };
  return h;
}

}  // namespace dorv::cli
