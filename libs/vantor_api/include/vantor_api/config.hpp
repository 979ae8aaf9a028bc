#pragma once
// Bounded splitting of argument sources (shell-like quoting) and bounded TOML parsing, plus the
// reverse quoting of one word.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include "common/error.hpp"

namespace vantor_api::config {

struct ArgumentSourceError {
  enum class Case { TooLong, NulPresent, QuoteLeftOpen, TooManyWords } which;
  std::string message() const;
  friend bool operator==(const ArgumentSourceError&, const ArgumentSourceError&) = default;
};

struct ConfigurationError {
  enum class Case { TooLong, NotToml, TooManyValues, TooDeep } which;
  std::string message() const;
  friend bool operator==(const ConfigurationError&, const ConfigurationError&) = default;
};

struct ConfigDatetime {
  std::string text;  // as TOML writes it
  friend bool operator==(const ConfigDatetime&, const ConfigDatetime&) = default;
};

struct ConfigValue {
  using Array = std::vector<ConfigValue>;
  using Table = std::vector<std::pair<std::string, ConfigValue>>;  // in key order
  std::variant<std::string, int64_t, double, bool, ConfigDatetime, Array, Table> value;

  const ConfigValue* get(std::string_view key) const;  // table member, or null
};

common::Result<std::vector<std::string>, ArgumentSourceError> parse_argument_source(
    std::string_view text);
// The words, and whether a quote was left open at the end.
std::pair<std::vector<std::string>, bool> split_arguments(std::string_view text);
std::string quote_argument(std::string_view word);
common::Result<ConfigValue, ConfigurationError> parse_configuration(std::string_view text);

}  // namespace vantor_api::config

namespace vantor_api::toml_reader {
// A TOML document of at most 1048576 bytes, or nothing when it is larger or not TOML.
std::optional<config::ConfigValue> parse_document(std::string_view text);
}  // namespace vantor_api::toml_reader
