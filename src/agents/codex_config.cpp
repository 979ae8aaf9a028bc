/*
 * Wraps the shared TOML reader for whole documents and for single values, which it parses under a
 * made-up key.
 */
#include "agents/codex_config.hpp"

#include <string>

namespace dorv::codex_config {

std::optional<TomlValue> parse_toml_document(std::string_view text) {
  return vantor_api::toml_reader::parse_document(text);
}

std::optional<TomlValue> parse_toml_value_literal(std::string_view text) {
  auto doc = parse_toml_document("value = " + std::string(text));
  if (!doc) return std::nullopt;
  const auto* v = doc->get("value");
  if (!v) return std::nullopt;
  return *v;
}

// The pointer reaches into v and lasts only as long as v does.
const std::string* as_string(const TomlValue& v) {
  return std::get_if<std::string>(&v.value);
}

}  // namespace dorv::codex_config
