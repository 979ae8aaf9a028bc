#pragma once
// Terminal colour and cursor codes removed from captured program output.
#include <string>
#include <string_view>

namespace dorv::ansi_strip {

// Every ESC "[" ... final-letter sequence dropped, the letter with it; a lone ESC is dropped.
std::string strip_ansi_escapes(std::string_view text);

}  // namespace dorv::ansi_strip
