#pragma once
#include <string_view>

namespace dorv::runner {
// A Markdown file in the loop folder that is neither of the two completion markers.
bool is_unrecognized_marker_file(std::string_view name);
}  // namespace dorv::runner
