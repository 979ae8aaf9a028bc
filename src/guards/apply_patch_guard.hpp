#pragma once
// The files an `apply_patch` text names, one header line at a time: the settings-write guard
// tests each of them against the protected user settings file.
#include <optional>
#include <string_view>

namespace dorv::apply_patch_guard {

// The path behind an "*** Add File: ", "*** Update File: ", "*** Delete File: " or
// "*** Move to: " header (leading Unicode white space skipped, the path left exactly as written),
// or none for every other line.
std::optional<std::string_view> patch_target_of_line(std::string_view line);

}  // namespace dorv::apply_patch_guard
