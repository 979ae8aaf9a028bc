#pragma once
// Whether two GitHub steps of a command line are joined by `&&`.
#include <cstddef>
#include <string_view>

namespace dorv::block_bad_cmd_mutation_chain {

// True when the stretch of `command` from byte `start`, `length` bytes long, is exactly "&&" once
// white space is trimmed from both ends.
bool gap_is_and_and(std::string_view command, std::size_t start, std::size_t length);

}  // namespace dorv::block_bad_cmd_mutation_chain
