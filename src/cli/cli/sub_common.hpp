#pragma once
// Shared pieces of the argument records of the subcommands: reading fields back out of a parse
// result by id, with the fixed reading messages, and small builders for the recurring argument
// shapes. Every record offers `augment_args` (add its group and arguments to a command) and
// `from_arg_matches` (build itself from that command's parse result); every nested subcommand set
// offers `augment_subcommands`, `from_arg_matches` and, where its parent holds it optionally,
// `has_subcommand` (true exactly for its own names).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli/engine.hpp"
#include "common/error.hpp"

namespace dorv::cli::rec {

// A flag always has a value after a parse (false when not given); one missing from the result
// means the definition and the reader disagree, reported with the missing-argument text.
inline Result<bool> flag(const ArgMatches& m, std::string_view id) {
  if (!m.contains(id)) return std::unexpected(Error::missing_required(id));
  return m.get_flag(id);
}

// A single value that must be there (required, or supplied by a default).
template <class T>
Result<T> required(const ArgMatches& m, std::string_view id) {
  auto v = m.get_one<T>(id);
  if (!v) return std::unexpected(Error::missing_required(id));
  return std::move(*v);
}

template <class T>
std::optional<T> optional(const ArgMatches& m, std::string_view id) {
  return m.get_one<T>(id);
}

template <class T>
std::vector<T> list(const ArgMatches& m, std::string_view id) {
  return m.get_many<T>(id);
}

// Adds the argument group named after a record (any number of members, none required); the
// arguments added afterwards with `member` join it.
inline Command& group(Command& cmd, std::string id, std::vector<std::string> members) {
  return cmd.group(ArgGroup(std::move(id)).args(std::move(members)).multiple(true));
}

inline Arg flag_arg(std::string id, std::string help) {
  Arg a = Arg::flag(std::move(id));
  if (!help.empty()) a.help(std::move(help));
  return a;
}

inline Arg opt_arg(std::string id, std::string help) {
  Arg a = Arg::option(std::move(id));
  if (!help.empty()) a.help(std::move(help));
  return a;
}

inline Arg pos_arg(std::string id, std::string help) {
  Arg a = Arg::positional(std::move(id));
  if (!help.empty()) a.help(std::move(help));
  return a;
}

// The nested subcommand of a parse result, or the missing-subcommand reading error.
inline Result<std::pair<std::string, const ArgMatches*>> nested(const ArgMatches& m) {
  const std::string* name = m.subcommand_name();
  const ArgMatches* sub = m.subcommand_matches();
  if (!name || !sub) return std::unexpected(Error::missing_subcommand());
  return std::pair<std::string, const ArgMatches*>{*name, sub};
}

}  // namespace dorv::cli::rec
