#pragma once
// Symbol helpers of crash records.
#include <cstddef>
#include <string_view>

namespace dorv::symbols {

// The lines of a backtrace that begin (after indentation) with "at " and carry a file and line
// location ("path:line" or "path:line:column").
std::size_t count_file_line_frames(std::string_view backtrace);

}  // namespace dorv::symbols
