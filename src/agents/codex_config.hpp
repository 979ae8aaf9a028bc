#pragma once
// TOML values of Codex configuration files and `-c key=value` overrides, read with TOML's own
// rules (the shared reader, which refuses documents over 1 MiB).
#include <optional>
#include <string_view>

#include "vantor_api/config.hpp"

namespace dorv::codex_config {

using TomlValue = vantor_api::config::ConfigValue;

std::optional<TomlValue> parse_toml_document(std::string_view text);
// The text read as one TOML value ("value = <text>"); failure gives none.
std::optional<TomlValue> parse_toml_value_literal(std::string_view text);
// The string inside a value, when it is one.
const std::string* as_string(const TomlValue& v);

}  // namespace dorv::codex_config
