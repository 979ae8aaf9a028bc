#pragma once
// Transcript text cleaning.
#include <string>
#include <string_view>

namespace dorv::transcript {
// Every Unicode White_Space character becomes one space; other control characters (below 32,
// 127 to 159) are dropped; runs are not collapsed. Invalid UTF-8 bytes are kept as they are.
std::string clean_text(std::string_view text);
}  // namespace dorv::transcript
