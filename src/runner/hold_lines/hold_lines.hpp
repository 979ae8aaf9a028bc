#pragma once
// Diagnostic lines of the whole program go to standard error, except while a full-screen view
// owns the terminal: then they are held and written when the view ends.
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace dorv::hold_lines {

void eprint_or_hold_line(std::string_view line);
// A user message with the common prefix and level word, written or held like any other line.
void eprint_or_hold(common::log::Level level, std::string_view text);
// Starts or ends holding; ending returns the held lines after writing them to standard error.
void begin_holding_lines();
std::vector<std::string> end_holding_lines();

}  // namespace dorv::hold_lines
