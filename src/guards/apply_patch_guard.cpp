/*
 * Skips leading white space on one patch line, compares the rest with four fixed headers and
 * returns what follows as a view into the caller's text, which must outlive it.
 */
#include "guards/apply_patch_guard.hpp"

#include "common/utf8.hpp"

namespace dorv::apply_patch_guard {

std::optional<std::string_view> patch_target_of_line(std::string_view line) {
  std::size_t at = 0;
  while (std::size_t l = common::utf8::white_space_len(line, at)) at += l;
  const std::string_view rest = line.substr(at);
  for (std::string_view head :
       {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "})
    if (rest.starts_with(head)) return rest.substr(head.size());
  return std::nullopt;
}

}  // namespace dorv::apply_patch_guard
