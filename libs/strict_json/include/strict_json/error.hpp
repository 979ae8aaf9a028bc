#pragma once
// Error values of the JSON layer. Texts and positions follow the serde_json wording that stored
// files, peers and users already see: "missing field `id` at line 1 column 2".
#include <cstddef>
#include <expected>
#include <string>

#include "common/error.hpp"

namespace strict_json {

enum class ErrorKind {
  // Syntax.
  eof_while_parsing_value,       // "EOF while parsing a value"
  eof_while_parsing_object,      // "EOF while parsing an object"
  eof_while_parsing_list,        // "EOF while parsing a list"
  eof_while_parsing_string,      // "EOF while parsing a string"
  expected_value,                // "expected value"
  expected_ident,                // "expected ident" (a broken `true`, `false` or `null`)
  expected_colon,                // "expected `:`"
  expected_object_comma_or_end,  // "expected `,` or `}`"
  expected_list_comma_or_end,    // "expected `,` or `]`"
  key_must_be_a_string,          // "key must be a string"
  invalid_number,                // "invalid number"
  number_out_of_range,           // "number out of range"
  control_character,             // "control character (\u0000-\u001F) found while parsing a string"
  invalid_escape,                // "invalid escape"
  invalid_unicode_code_point,    // "invalid unicode code point" (also invalid UTF-8)
  lone_leading_surrogate,        // "lone leading surrogate in hex escape"
  unexpected_end_of_hex_escape,  // "unexpected end of hex escape"
  trailing_comma,                // "trailing comma"
  trailing_characters,           // "trailing characters"
  recursion_limit_exceeded,      // "recursion limit exceeded"
  // Typed reading.
  invalid_type,     // "invalid type: string \"a\", expected u16"
  invalid_value,    // "invalid value: integer `300`, expected u8"
  invalid_length,   // "invalid length 1, expected struct X with 2 elements"
  unknown_variant,  // "unknown variant `x`, expected one of `a`, `b`, `c`"
  unknown_field,    // "unknown field `x`, expected `a` or `b`"
  missing_field,    // "missing field `x`"
  duplicate_field,  // "duplicate field `x`"
  custom,           // any text a record reader raises itself
};

// The fixed text of a syntax kind ("EOF while parsing a value"); empty for the typed kinds, whose
// text depends on the value met.
std::string_view syntax_text(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string text, std::size_t line = 0, std::size_t column = 0)
      : kind_(kind), text_(std::move(text)), line_(line), column_(column) {}

  ErrorKind kind() const { return kind_; }
  // The text without position: "missing field `id`".
  const std::string& text() const { return text_; }
  // 1-based line; 0 when the error has no position (read from an already parsed document).
  std::size_t line() const { return line_; }
  // Bytes consumed on that line (0 at a line start or on empty input).
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // The full text: "missing field `id` at line 1 column 2", or the bare text without position.
  std::string message() const;

  // The same error under another wording, for callers whose format words a kind differently.
  Error with_text(std::string text) const { return Error(kind_, std::move(text), line_, column_); }
  Error without_position() const { return Error(kind_, text_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string text_;
  std::size_t line_;
  std::size_t column_;
};

template <class T>
using Result = common::Result<T, Error>;
using Status = common::Result<void, Error>;

}  // namespace strict_json
