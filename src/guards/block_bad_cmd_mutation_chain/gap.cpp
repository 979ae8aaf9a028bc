/*
 * Tells whether the text between two steps is a lone `&&`.
 */
#include "guards/block_bad_cmd_mutation_chain/gap.hpp"

#include "common/utf8.hpp"

namespace dorv::block_bad_cmd_mutation_chain {

bool gap_is_and_and(std::string_view command, std::size_t start, std::size_t length) {
  // substr throws for a start past the end; a start exactly at the end gives empty text, hence
  // false.
  if (start > command.size()) return false;
  return common::utf8::trim_white_space(command.substr(start, length)) == "&&";
}

}  // namespace dorv::block_bad_cmd_mutation_chain
