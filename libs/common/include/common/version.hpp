#pragma once
#include <string_view>

namespace common {
// The one place the program's version lives (CMakeLists.txt reads it from here).
inline constexpr std::string_view kVersion = "2.8.78";
}  // namespace common
