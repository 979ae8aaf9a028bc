/*
 * Turns reader failures into the texts callers see. The reader takes the fixed wording of a
 * grammar error from syntax_text when it has no text of its own, and stores it in an Error with or
 * without a position. message() joins the two only when asked.
 */
#include "strict_json/error.hpp"

#include <fmt/format.h>

namespace strict_json {

std::string_view syntax_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::eof_while_parsing_value:
      return "EOF while parsing a value";
    case ErrorKind::eof_while_parsing_object:
      return "EOF while parsing an object";
    case ErrorKind::eof_while_parsing_list:
      return "EOF while parsing a list";
    case ErrorKind::eof_while_parsing_string:
      return "EOF while parsing a string";
    case ErrorKind::expected_value:
      return "expected value";
    case ErrorKind::expected_ident:
      return "expected ident";
    case ErrorKind::expected_colon:
      return "expected `:`";
    case ErrorKind::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case ErrorKind::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case ErrorKind::key_must_be_a_string:
      return "key must be a string";
    case ErrorKind::invalid_number:
      return "invalid number";
    case ErrorKind::number_out_of_range:
      return "number out of range";
    case ErrorKind::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorKind::invalid_escape:
      return "invalid escape";
    case ErrorKind::invalid_unicode_code_point:
      return "invalid unicode code point";
    case ErrorKind::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case ErrorKind::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case ErrorKind::trailing_comma:
      return "trailing comma";
    case ErrorKind::trailing_characters:
      return "trailing characters";
    case ErrorKind::recursion_limit_exceeded:
      return "recursion limit exceeded";
    // Kinds whose text is built from names or values, such as a missing field, have no fixed
    // wording and give an empty view.
    default:
      return {};
  }
}

std::string Error::message() const {
  if (line_ == 0) return text_;
  return fmt::format("{} at line {} column {}", text_, line_, column_);
}

}  // namespace strict_json
