#pragma once
// Writes every byte to a descriptor, retrying interrupted and partial writes.
#include <string_view>

namespace common {

// False when the descriptor refused the rest: errno is the write's, or EIO when it took nothing.
bool write_all(int fd, std::string_view bytes);

}  // namespace common
