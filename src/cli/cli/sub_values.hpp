#pragma once
// Closed word sets taken by options of the subcommand records. The declaration order of each
// set is the order words are tried, listed in help and listed in errors; aliases are accepted but
// never listed. Words match exactly (case matters).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/cli/engine.hpp"
#include "cli/cli/sub_common.hpp"

namespace dorv::cli {

enum class OptimizeTarget { Rust };
enum class AuthProvider { Codex, Deepseek, Kimi, Openrouter, Claude };
enum class VaultProvider { Deepseek, Kimi, Openrouter };
enum class GateLane { Lint, Test, Both };
enum class TopSortKey { Cpu, Mem, Rss, Age };

struct EnumWord {
  std::string_view word;
  std::string_view alias;  // empty: none
};

// The words of E in declaration order (the enumerator with ordinal i has entry i).
template <class E>
std::span<const EnumWord> enum_words();
template <>
std::span<const EnumWord> enum_words<OptimizeTarget>();
template <>
std::span<const EnumWord> enum_words<AuthProvider>();
template <>
std::span<const EnumWord> enum_words<VaultProvider>();
template <>
std::span<const EnumWord> enum_words<GateLane>();
template <>
std::span<const EnumWord> enum_words<TopSortKey>();

template <class E>
std::string_view enum_word(E v) {
  return enum_words<E>()[static_cast<std::size_t>(v)].word;
}

// The canonical word (as the parser stores it) back to the value.
template <class E>
std::optional<E> enum_from_word(std::string_view word) {
  auto words = enum_words<E>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].word == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E>
ValueParser enum_parser() {
  std::vector<PossibleValue> values;
  for (const auto& w : enum_words<E>()) {
    PossibleValue pv{std::string(w.word)};
    if (!w.alias.empty()) pv.alias(std::string(w.alias));
    values.push_back(std::move(pv));
  }
  return ValueParser::one_of(std::move(values));
}

namespace rec {

template <class E>
Result<E> required_enum(const ArgMatches& m, std::string_view id) {
  auto word = m.get_one<std::string>(id);
  if (!word) return std::unexpected(Error::missing_required(id));
  auto v = enum_from_word<E>(*word);
  if (!v) access_mismatch(id, "the stored word is not one of the set's words");
  return *v;
}

template <class E>
std::optional<E> optional_enum(const ArgMatches& m, std::string_view id) {
  auto word = m.get_one<std::string>(id);
  if (!word) return std::nullopt;
  auto v = enum_from_word<E>(*word);
  if (!v) access_mismatch(id, "the stored word is not one of the set's words");
  return v;
}

}  // namespace rec

}  // namespace dorv::cli
