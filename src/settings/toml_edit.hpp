#pragma once
// Line-preserving edits of a TOML document (the Codex CLI's `config.toml`): one key's value is
// set, copied or removed and every other byte of the text stays as the user wrote it, comments,
// blank lines, order and quoting included. Each edit is checked by parsing the result; an edit
// that cannot be made in place (a key inside an inline table, a table written as an inline value)
// is an error, never a rewrite of the whole file.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace dorv::toml_edit {

// A key path: the table's names, then the key (`{"projects", "/repo", "trust_level"}`).
using KeyPath = std::vector<std::string>;

// The error text names the reason; the TOML parser's own message when the text does not parse.
using EditResult = common::Result<std::string>;

// The text with `path` set to the string `value`; the table is added at the end when it is
// missing, the key after the table's last key when it is missing, else its value is replaced.
EditResult set_string(std::string_view text, const KeyPath& path, std::string_view value);
// The same with a value given as TOML text (`true`, `[1, 2]`), written as it is.
EditResult set_raw(std::string_view text, const KeyPath& path, std::string_view value_text);
// The text without the line of `path`; unchanged when the key is absent.
EditResult remove_key(std::string_view text, const KeyPath& path);
// The value of `path` exactly as written (for copying it under another key); none when absent or
// not written on a line of its own.
std::optional<std::string> raw_value(std::string_view text, const KeyPath& path);

// A key as TOML writes it: bare when it can be, else a basic string with escapes.
std::string render_key(std::string_view key);
std::string render_string(std::string_view value);
// Whether the text parses as TOML; the parser's message when it does not.
std::optional<std::string> parse_error(std::string_view text);

}  // namespace dorv::toml_edit
