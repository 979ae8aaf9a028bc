#pragma once
#include <cstddef>
#include <string_view>

namespace dorv::symbols {

// Lines of a backtrace that begin, after indentation, with "at " and name a file with a line
// ("at src/x.cpp:12" or "at src/x.cpp:12:5").
std::size_t count_file_line_frames(std::string_view backtrace);

}  // namespace dorv::symbols
