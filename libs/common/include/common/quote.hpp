#pragma once
// The quoted form that error messages show a value in: double quotes, with quote, backslash,
// \n, \r, \t and \0 escaped and every other control byte as \u{hex}.
#include <string>
#include <string_view>

namespace common {

std::string debug_quoted(std::string_view text);

}  // namespace common
